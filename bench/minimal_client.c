/* The least a --start or --stop can do, for comparison: the same connections to the
 * supervisor with blocking calls, bodies of the program's size, no runtime.
 * Usage: minimal_client start|stop SOCKET_PATH */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

static int run(const char* mode);

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s start|stop SOCKET_PATH\n", argv[0]);
    return 2;
  }
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[2]);
  return run(argv[1]);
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
