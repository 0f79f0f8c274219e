/* The least a TLS server on this machine can spend per new connection, with
 * OpenSSL alone: one thread, one level-triggered epoll set over non-blocking
 * sockets (so that it could serve many connections at once, as any real
 * server must), and per connection the accept, OpenSSL's handshake over the
 * socket itself, the request read to the end of its header, one canned answer
 * of a given body size, the close alert and the close, without waiting for
 * the client's own alert. Its context is made the way the exporter makes its
 * own from a web configuration with only a certificate and key: TLS 1.2 and
 * up, the library's default groups and ciphers (as this machine's OpenSSL
 * configuration sets them), no compression, no renegotiation, and
 * TICKETS session tickets after a TLS 1.3 handshake. Measured beside the
 * exporter with the same client, what it spends per connection is the floor
 * under the exporter's figure.
 *
 *   bench_tls_floor_server PORT CERT_FILE KEY_FILE BODY_BYTES TICKETS
 *
 * A client that closes after its handshake gets no answer. Prints "listening"
 * once it accepts connections; runs until killed. */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kMaxEvents = 128, kRequestBytes = 4096 };

static char* answer;
static int answerLen;

/* One connection: where it is, and what of its request has come. */
struct conn {
  int fd;
  SSL* ssl;
  int handshaken;
  int have;
  char request[kRequestBytes];
};

/* The analyzer's advice to use the C11 bounds-checked variants is moot: the
 * C library has none, and no length here can outgrow its buffer. */
static void build_answer(size_t body) {
  char head[256];
  int n = snprintf(  // NOLINT(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling)
      head, sizeof head,
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\n"
      "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
      body);
  answerLen = n + (int)body;
  answer = malloc((size_t)answerLen);
  if (answer == NULL) exit(1);
  memcpy(answer, head, (size_t)n);  // NOLINT(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling)
  memset(answer + n, 'x', body);    // NOLINT(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling)
}

static void finish(struct conn* c) {
  SSL_free(c->ssl);
  ERR_clear_error();
  close(c->fd);  // also leaves the epoll set
  free(c);
}

/* True while the call only waits for the socket. */
static int waiting(struct conn* c, int result) {
  int e = SSL_get_error(c->ssl, result);
  return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
}

static int header_ends(const struct conn* c, int from) {
  for (int i = from > 3 ? from : 3; i < c->have; ++i) {
    if (c->request[i] == '\n' && c->request[i - 1] == '\r' && c->request[i - 2] == '\n' && c->request[i - 3] == '\r')
      return 1;
  }
  return 0;
}

/* Takes the connection as far as its socket allows. The answer is small
 * enough for the socket to take whole, so only the handshake and the request
 * ever wait. */
static void advance(struct conn* c) {
  if (!c->handshaken) {
    int r = SSL_accept(c->ssl);
    if (r != 1) {
      if (!waiting(c, r)) finish(c);
      return;
    }
    c->handshaken = 1;
  }
  for (;;) {
    if (c->have == kRequestBytes) {
      finish(c);
      return;
    }
    int r = SSL_read(c->ssl, c->request + c->have, kRequestBytes - c->have);
    if (r <= 0) {
      if (!waiting(c, r)) finish(c);
      return;
    }
    int from = c->have - 3;
    c->have += r;
    if (header_ends(c, from)) break;
  }
  if (SSL_write(c->ssl, answer, answerLen) == answerLen) SSL_shutdown(c->ssl);
  finish(c);
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s PORT CERT_FILE KEY_FILE BODY_BYTES TICKETS\n", argv[0]);
    return 2;
  }
  /* A client that closes early must not end the server with a write. */
  signal(SIGPIPE, SIG_IGN);
  build_answer((size_t)strtoul(argv[4], NULL, 10));
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == NULL) return 1;
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_num_tickets(ctx, strtoul(argv[5], NULL, 10));
  if (SSL_CTX_use_certificate_chain_file(ctx, argv[2]) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, argv[3], SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }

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
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(epfd, EPOLL_CTL_ADD, lfd, &ev);
  printf("listening\n");
  fflush(stdout);
  struct epoll_event events[kMaxEvents];
  for (;;) {
    int n = epoll_wait(epfd, events, kMaxEvents, -1);
    for (int i = 0; i < n; ++i) {
      struct conn* c = events[i].data.ptr;
      if (c != NULL) {
        advance(c);
        continue;
      }
      int fd;
      while ((fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        c = calloc(1, sizeof *c);
        if (c == NULL || (c->ssl = SSL_new(ctx)) == NULL || SSL_set_fd(c->ssl, fd) != 1) {
          if (c != NULL) SSL_free(c->ssl);
          free(c);
          close(fd);
          continue;
        }
        c->fd = fd;
        struct epoll_event cev = {.events = EPOLLIN, .data.ptr = c};
        epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &cev);
        /* The client speaks first: nothing to do until its hello arrives. */
      }
    }
  }
}
