/* The least a --start or --stop can do, for comparison: the same connections to the
 * supervisor with blocking calls, bodies of the program's size, no runtime. With WORKERS,
 * it also starts that many idle threads first and joins them at the end, as the program's
 * runtime must (one worker per processor): the least a program keeping that contract pays.
 * Usage: minimal_client start|stop SOCKET_PATH [WORKERS] */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static struct sockaddr_un addr = {.sun_family = AF_UNIX};

static int connect_once(void) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    perror("connect");
    exit(1);
  }
  return fd;
}

/* One POST; returns whether the answer's body mentions `want` (NULL: anything). */
static int call(int id, const char* method, const char* params, const char* want) {
  char body[4096];
  int body_len = snprintf(body, sizeof body,
                          "{\"jsonrpc\":\"2.0\",\"method\":\"%s\",\"params\":%s,\"id\":%d}",
                          method, params, id);
  char req[8192];
  int req_len = snprintf(req, sizeof req,
                         "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\n"
                         "host: localhost\r\ncontent-length: %d\r\n\r\n%s",
                         body_len, body);
  int fd = connect_once();
  if (write(fd, req, (size_t)req_len) != req_len) exit(1);
  char resp[8192];
  size_t got = 0;
  ssize_t n;
  while (got < sizeof resp - 1 && (n = read(fd, resp + got, sizeof resp - 1 - got)) > 0) {
    got += (size_t)n;
    resp[got] = '\0';
    char* end = strstr(resp, "\r\n\r\n");
    const char* length = strstr(resp, "content-length:");
    if (end && length && got >= (size_t)(end + 4 - resp) + strtoul(length + 15, NULL, 10)) break;
  }
  close(fd);
  resp[got] = '\0';
  return want == NULL || strstr(resp, want) != NULL;
}

static pthread_mutex_t idle_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t idle_wake = PTHREAD_COND_INITIALIZER;
static int idle_stop;

static void* idle_worker(void* unused) {
  (void)unused;
  pthread_mutex_lock(&idle_lock);
  while (!idle_stop) pthread_cond_wait(&idle_wake, &idle_lock);
  pthread_mutex_unlock(&idle_lock);
  return NULL;
}

static int run(const char* mode);

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: %s start|stop SOCKET_PATH [WORKERS]\n", argv[0]);
    return 2;
  }
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[2]);
  int workers = argc == 4 ? atoi(argv[3]) : 0;
  if (workers > 256) workers = 256;
  pthread_t threads[256];
  /* Stacks from one mapping, as the program's runtime does: no per-thread mapping, and no
   * release work when a thread ends. */
  const size_t stack_size = 256 * 1024;
  char* stacks = NULL;
  if (workers > 0) {
    stacks = mmap(NULL, stack_size * (size_t)workers, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (stacks == MAP_FAILED) return 1;
  }
  for (int i = 0; i < workers; ++i) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stacks + stack_size * (size_t)i, stack_size);
    if (pthread_create(&threads[i], &attr, idle_worker, NULL) != 0) return 1;
    pthread_attr_destroy(&attr);
  }
  int status = run(argv[1]);
  pthread_mutex_lock(&idle_lock);
  idle_stop = 1;
  pthread_cond_broadcast(&idle_wake);
  pthread_mutex_unlock(&idle_lock);
  for (int i = 0; i < workers; ++i) pthread_join(threads[i], NULL);
  return status;
}

static int run(const char* mode) {
  close(connect_once()); /* the factory's probe */
  const char* name = "{\"name\":\"jorv_biz\"}";
  if (strcmp(mode, "start") == 0) {
    /* Registration bodies of about the program's size (about 560 bytes each). */
    char spec[1024];
    memset(spec, 'x', 500);
    spec[500] = '\0';
    char params[1200];
    snprintf(params, sizeof params, "{\"spec\":{\"name\":\"jorv_biz\",\"script\":\"%s\"}}", spec);
    call(1, "action.set", params, NULL);
    call(2, "action.set", params, NULL);
    call(3, "service.set", params, NULL);
    call(4, "service.restart", name, NULL);
    if (!call(5, "service.status", name, "\"running\"")) return 1;
    puts("jorv_biz started successfully");
  } else {
    call(1, "service.status", name, NULL);
    call(2, "service.stop", name, NULL);
    if (!call(3, "service.status", name, "\"exited\"")) return 1;
    puts("jorv_biz stopped");
  }
  return 0;
}
