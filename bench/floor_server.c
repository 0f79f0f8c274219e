/* The least an HTTP server on this machine can spend per kept-alive request:
 * one thread, one level-triggered epoll set, and per request one recv of the
 * request and one send of a canned answer of a given body size. It parses
 * nothing beyond finding the end of a header, so the CPU it spends per request
 * is nearly all the kernel's: the floor under any real server measured beside
 * it with the same client.
 *
 *   bench_floor_server PORT BODY_BYTES
 *
 * Prints "listening" once it accepts connections; runs until killed. */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kMaxEvents = 128, kReadBytes = 4096 };

static char* answer;
static size_t answerLen;

/* The analyzer's advice to use the C11 bounds-checked variants is moot: the
 * C library has none, and no length here can outgrow its buffer. */
static void build_answer(size_t body) {
  char head[256];
  int n = snprintf(  // NOLINT(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling)
      head, sizeof head,
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\n"
      "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\nContent-Length: %zu\r\n\r\n",
      body);
  answerLen = (size_t)n + body;
  answer = malloc(answerLen);
  if (answer == NULL) exit(1);
  memcpy(answer, head, (size_t)n);  // NOLINT(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling)
  memset(answer + n, 'x', body);    // NOLINT(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling)
}

/* Answers every whole request in what one recv brought; a request split over
 * reads is not worth handling here, as the client's requests are tiny. */
static void serve(int epfd, int fd) {
  char buf[kReadBytes];
  ssize_t got = recv(fd, buf, sizeof buf, 0);
  if (got <= 0) {
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    epoll_ctl(epfd, EPOLL_CTL_DEL, fd, NULL);
    close(fd);
    return;
  }
  for (ssize_t i = 3; i < got; ++i) {
    if (buf[i] == '\n' && buf[i - 1] == '\r' && buf[i - 2] == '\n' && buf[i - 3] == '\r') {
      if (send(fd, answer, answerLen, MSG_NOSIGNAL) != (ssize_t)answerLen) {
        epoll_ctl(epfd, EPOLL_CTL_DEL, fd, NULL);
        close(fd);
        return;
      }
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PORT BODY_BYTES\n", argv[0]);
    return 2;
  }
  build_answer((size_t)strtoul(argv[2], NULL, 10));
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {.sin_family = AF_INET,
                             .sin_port = htons((unsigned short)atoi(argv[1])),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (bind(lfd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(lfd, 1024) != 0) {
    perror("listen");
    return 1;
  }
  int epfd = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = lfd};
  epoll_ctl(epfd, EPOLL_CTL_ADD, lfd, &ev);
  printf("listening\n");
  fflush(stdout);
  struct epoll_event events[kMaxEvents];
  for (;;) {
    int n = epoll_wait(epfd, events, kMaxEvents, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd != lfd) {
        serve(epfd, fd);
        continue;
      }
      int c;
      while ((c = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        struct epoll_event cev = {.events = EPOLLIN, .data.fd = c};
        epoll_ctl(epfd, EPOLL_CTL_ADD, c, &cev);
      }
    }
  }
}
