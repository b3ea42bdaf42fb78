/* A fast stand-in supervisor for timing whole runs of the program: one thread, blocking
 * calls, one request per connection. Every service is "running" until it is stopped; the
 * first status after a stop says "exited" and the service counts as running again, so every
 * --start and every --stop takes its full path however often it is repeated.
 * Usage: standin_supervisor SOCKET_PATH */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int stopped = 0;

static const char* result_for(const char* method) {
  if (strcmp(method, "service.restart") == 0) {
    stopped = 0;
    return "{\"job_id\":1,\"ok\":true}";
  }
  if (strcmp(method, "service.stop") == 0) {
    stopped = 1;
    return "{\"cancelled\":0,\"ok\":true}";
  }
  if (strcmp(method, "service.status") == 0) {
    if (stopped) {
      stopped = 0;
      return "{\"name\":\"jorv_biz\",\"state\":\"exited\"}";
    }
    return "{\"name\":\"jorv_biz\",\"pid\":4242,\"state\":\"running\"}";
  }
  return "{\"ok\":true}";
}

/* Reads one request into buf; returns its length, or -1 when the peer sent none. */
static long read_request(int fd, char* buf, size_t cap) {
  size_t got = 0;
  for (;;) {
    ssize_t n = read(fd, buf + got, cap - 1 - got);
    if (n <= 0) return -1;
    got += (size_t)n;
    buf[got] = '\0';
    char* end = strstr(buf, "\r\n\r\n");
    if (end != NULL) {
      const char* length = strstr(buf, "content-length:");
      size_t want = length ? strtoul(length + 15, NULL, 10) : 0;
      if (got >= (size_t)(end + 4 - buf) + want) return (long)got;
    }
    if (got == cap - 1) return (long)got;
  }
}

static void answer(int fd) {
  static char buf[1 << 16];
  if (read_request(fd, buf, sizeof buf) < 0) return;
  char method[64] = "";
  const char* m = strstr(buf, "\"method\":\"");
  if (m != NULL) sscanf(m + 10, "%63[^\"]", method);
  const char* id = strstr(buf, "\"id\":");
  long id_value = id ? strtol(id + 5, NULL, 10) : 0;
  char body[256];
  int body_len = snprintf(body, sizeof body, "{\"jsonrpc\":\"2.0\",\"result\":%s,\"id\":%ld}",
                          result_for(method), id_value);
  char out[512];
  int out_len = snprintf(out, sizeof out,
                         "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                         "content-length: %d\r\n\r\n%s",
                         body_len, body);
  (void)!write(fd, out, (size_t)out_len);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
  unlink(argv[1]);
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener < 0 || bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 ||
      listen(listener, 64) != 0) {
    perror("standin_supervisor");
    return 1;
  }
  for (;;) {
    int fd = accept(listener, NULL, NULL);
    if (fd < 0) continue;
    answer(fd);
    close(fd);
  }
}
