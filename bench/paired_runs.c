/* Times two commands run in turn, one of each per pair, the order swapped every pair, so that
 * both meet the same moments of a machine whose speed drifts. Prints each one's median wall
 * time, the ratio of the medians, and the range of that ratio over ten blocks of the pairs.
 * Standard output goes to /dev/null; a command that fails stops the run.
 * Usage: paired_runs PAIRS NAME_A COMMAND_A... -- NAME_B COMMAND_B... */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { warmup_pairs = 20, blocks = 10 };

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static double run(char **argv) {
  const double start = now_us();
  const pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    exit(1);
  }
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0) _exit(126);
    execv(argv[0], argv);
    _exit(127);
  }
  int status;
  if (waitpid(pid, &status, 0) < 0) {
    perror("waitpid");
    exit(1);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "paired_runs: %s failed (status %d)\n", argv[0], status);
    exit(1);
  }
  return now_us() - start;
}

static int by_value(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double median(double *v, int n) {
  qsort(v, n, sizeof *v, by_value);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char **argv) {
  int split = 0;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) split = i;
  }
  const int pairs = argc > 1 ? atoi(argv[1]) : 0;
  if (pairs < blocks || split < 4 || split + 2 >= argc) {
    fprintf(stderr, "usage: paired_runs PAIRS(>=%d) NAME_A COMMAND_A... -- NAME_B COMMAND_B...\n",
            blocks);
    return 2;
  }
  argv[split] = NULL;
  const char *name_a = argv[2], *name_b = argv[split + 1];
  char **a = argv + 3, **b = argv + split + 2;

  double *ta = malloc(sizeof *ta * pairs), *tb = malloc(sizeof *tb * pairs);
  if (!ta || !tb) return 1;
  for (int i = 0; i < warmup_pairs; ++i) {
    run(a);
    run(b);
  }
  for (int i = 0; i < pairs; ++i) {
    if (i % 2) {
      ta[i] = run(a);
      tb[i] = run(b);
    } else {
      tb[i] = run(b);
      ta[i] = run(a);
    }
  }
  /* Block ratios first: median() sorts in place. */
  double low = 0, high = 0;
  const int per_block = pairs / blocks;
  for (int k = 0; k < blocks; ++k) {
    const double r = median(ta + k * per_block, per_block) / median(tb + k * per_block, per_block);
    if (k == 0 || r < low) low = r;
    if (k == 0 || r > high) high = r;
  }
  const double ma = median(ta, pairs), mb = median(tb, pairs);
  printf("%-18s median %8.2f ms\n", name_a, ma / 1000);
  printf("%-18s median %8.2f ms\n", name_b, mb / 1000);
  printf("%s / %s: %.2fx (blocks of %d pairs %.2fx to %.2fx)\n", name_a, name_b, ma / mb,
         per_block, low, high);
  return 0;
}
