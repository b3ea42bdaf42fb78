// A stand-in for the separately shipped jorv_biz_admin, for the demo and tests only: it
// announces itself, waits for SIGTERM or SIGINT and exits 0. Not part of the product.
#include <signal.h>

#include <cstdio>

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  std::printf("jorv_biz_admin stand-in: running, waiting for SIGTERM\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  std::printf("jorv_biz_admin stand-in: got signal %d, exiting\n", sig);
  return 0;
}
