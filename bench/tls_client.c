/* One sequential client opening a new TLS connection per request: connect,
 * a full handshake (no session is ever resumed), the request, the answer read
 * to its end, then the socket closed without a close alert, as `openssl s_time
 * -new -www` does. With PATH "-" it sends nothing and closes right after the
 * handshake, as `openssl s_time -new` does. The server's certificate is
 * verified against CA_FILE. GROUPS, when given, is the key exchange groups
 * offered, in order (the first gets the key share); otherwise the library's
 * defaults as this machine's OpenSSL configuration sets them.
 *
 *   bench_tls_client PORT CA_FILE SECONDS PATH [GROUPS]
 *
 * Prints one line: "connections N seconds S p50_us P p99_us Q bytes B
 * version V cipher C group G", S from the monotonic clock, P and Q the time of
 * one whole connection, B the bytes one answer brought, V, C and G what the
 * last connection negotiated. Fails on the first connection that fails. */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* The analyzer's advice to use the C11 bounds-checked variants is moot: the
 * C library has none, and no length here can outgrow its buffer. */
static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static char negotiated[256];

/* One connection; the bytes of its answer, or -1. */
static long once(SSL_CTX* ctx, const struct sockaddr_in* addr, const char* request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (const struct sockaddr*)addr, sizeof *addr) != 0) {
    perror("connect");
    if (fd >= 0) close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(ctx);
  long got = -1;
  if (ssl != NULL && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
    got = 0;
    const char* group = SSL_group_to_name(ssl, SSL_get_negotiated_group(ssl));
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling)
    snprintf(negotiated, sizeof negotiated, "version %s cipher %s group %s", SSL_get_version(ssl),
             SSL_get_cipher_name(ssl), group != NULL ? group : "?");
    if (request != NULL) {
      if (SSL_write(ssl, request, (int)strlen(request)) <= 0) {
        got = -1;
      } else {
        char buf[16384];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got += n;
        if (got == 0) got = -1;
      }
    }
  }
  if (got < 0) ERR_print_errors_fp(stderr);
  if (ssl != NULL) {
    /* No close alert: the socket just closes. */
    SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(ssl);
  }
  close(fd);
  return got;
}

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: %s PORT CA_FILE SECONDS PATH [GROUPS]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == NULL || SSL_CTX_load_verify_locations(ctx, argv[2], NULL) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  if (argc == 6 && SSL_CTX_set1_groups_list(ctx, argv[5]) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  char request[512];
  const char* req = NULL;
  if (strcmp(argv[4], "-") != 0) {
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling)
    snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", argv[4]);
    req = request;
  }
  struct sockaddr_in addr = {.sin_family = AF_INET,
                             .sin_port = htons((unsigned short)atoi(argv[1])),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  const double seconds = atof(argv[3]);
  size_t cap = 1 << 16, n = 0;
  double* times = malloc(cap * sizeof *times);
  if (times == NULL) return 1;
  long bytes = 0;
  const double start = now();
  double t0 = start;
  while (t0 - start < seconds) {
    bytes = once(ctx, &addr, req);
    if (bytes < 0) {
      free(times);
      return 1;
    }
    const double t1 = now();
    if (n == cap) {
      cap *= 2;
      double* more = realloc(times, cap * sizeof *times);
      if (more == NULL) {
        free(times);
        return 1;
      }
      times = more;
    }
    times[n++] = t1 - t0;
    t0 = t1;
  }
  qsort(times, n, sizeof *times, cmp);
  printf("connections %zu seconds %.6f p50_us %.1f p99_us %.1f bytes %ld %s\n", n, t0 - start, times[n / 2] * 1e6,
         times[n * 99 / 100] * 1e6, bytes, negotiated);
  return 0;
}
