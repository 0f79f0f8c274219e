/* The least a client can spend on one reading of the resolver over the bus,
 * timed in turn with the exporter's scrape of the same resolver: the same
 * calls the exporter's bus source makes, the same way, and nothing else. One
 * reading is a GetAll of the manager's properties, an Introspect of the link
 * folder and a GetAll of each link's properties, sent together so that while
 * the links stay the same a reading is one round trip (the links come from
 * the reading before; the first reading asks for them once the listing is
 * in). Each reply is checked for an error and skipped over to its end, the
 * least that reaches every value; the listing is scanned for its nodes.
 *
 *   bench_dbus_floor READINGS [PORT PID]
 *
 * The bus is the one DBUS_SYSTEM_BUS_ADDRESS names. Given PORT and PID, one
 * HTTP/1.1 GET /metrics on a kept-alive loopback connection to PORT follows
 * each reading, and PID is the process answering it; then as many requests
 * for a path it does not serve, whose small answer is what any request costs
 * it on that connection. Prints:
 *   floor p50_us P p99_us Q cpu_us C links L
 *   service p50_us P p99_us Q cpu_us C bytes B
 *   small p50_us P p99_us Q cpu_us C bytes B
 * C is CPU time per reading or request: this process's own for the floor
 * (the bus library's work included), PID's (all its threads, over the whole
 * run) for the service and the small answers. Exits 1 when a call fails or
 * the service does not give the answer expected. */
#define _GNU_SOURCE
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

enum { kWarmup = 20, kMaxLinks = 64, kNodeBytes = 64, kMaxReadings = 100000 };

/* The analyzer's advice to use the C11 bounds-checked variants is moot: the
 * C library has none, and no length here can outgrow its buffer. */
static const char* const kService = "org.freedesktop.resolve1";
static const char* const kLinkFolder = "/org/freedesktop/resolve1/link";

static char links[kMaxLinks][kNodeBytes];
static int linkCount;
static char listed[kMaxLinks][kNodeBytes];
static int listedCount;
static int pending;
static int failed;
static sd_bus* bus;

static double seconds(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int onLink(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  (void)userdata;
  (void)error;
  --pending;
  if (sd_bus_message_is_method_error(m, NULL) || sd_bus_message_skip(m, NULL) < 0) failed = 1;
  return 0;
}

static int askLink(const char* node) {
  char path[128];
  // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling)
  snprintf(path, sizeof path, "%s/%s", kLinkFolder, node);
  if (sd_bus_call_method_async(bus, NULL, kService, path, "org.freedesktop.DBus.Properties", "GetAll", onLink, NULL,
                               "s", "org.freedesktop.resolve1.Link") < 0)
    return -1;
  ++pending;
  return 0;
}

static int known(const char* node) {
  for (int i = 0; i < linkCount; ++i) {
    if (strcmp(links[i], node) == 0) return 1;
  }
  return 0;
}

/* The listing's child nodes; those not asked for ahead are asked for now. */
static int onListing(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  (void)userdata;
  (void)error;
  --pending;
  const char* xml = NULL;
  if (sd_bus_message_is_method_error(m, NULL) || sd_bus_message_read_basic(m, 's', &xml) <= 0) {
    failed = 1;
    return 0;
  }
  listedCount = 0;
  for (const char* at = xml; (at = strstr(at, "<node name=\"")) != NULL && listedCount < kMaxLinks;) {
    at += strlen("<node name=\"");
    const char* end = strchr(at, '"');
    if (end == NULL || end - at >= kNodeBytes) break;
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling)
    memcpy(listed[listedCount], at, (size_t)(end - at));
    listed[listedCount][end - at] = '\0';
    if (!known(listed[listedCount]) && askLink(listed[listedCount]) < 0) failed = 1;
    ++listedCount;
  }
  return 0;
}

static int onManager(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  (void)userdata;
  (void)error;
  --pending;
  if (sd_bus_message_is_method_error(m, NULL) || sd_bus_message_skip(m, NULL) < 0) failed = 1;
  return 0;
}

static int reading(void) {
  if (sd_bus_call_method_async(bus, NULL, kService, "/org/freedesktop/resolve1", "org.freedesktop.DBus.Properties",
                               "GetAll", onManager, NULL, "s", "org.freedesktop.resolve1.Manager") < 0 ||
      sd_bus_call_method_async(bus, NULL, kService, kLinkFolder, "org.freedesktop.DBus.Introspectable", "Introspect",
                               onListing, NULL, NULL) < 0)
    return -1;
  pending += 2;
  for (int i = 0; i < linkCount; ++i) {
    if (askLink(links[i]) < 0) return -1;
  }
  while (pending > 0 && !failed) {
    int r = sd_bus_process(bus, NULL);
    if (r < 0) return -1;
    if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) return -1;
  }
  // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling)
  memcpy(links, listed, sizeof listed);
  linkCount = listedCount;
  return failed ? -1 : 0;
}

/* CPU seconds of every thread of pid, from the scheduler's nanosecond count. */
static double taskSeconds(int pid) {
  char dir[64];
  // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling)
  snprintf(dir, sizeof dir, "/proc/%d/task", pid);
  DIR* d = opendir(dir);
  if (d == NULL) return 0;
  double sum = 0;
  for (struct dirent* e; (e = readdir(d)) != NULL;) {
    if (e->d_name[0] == '.') continue;
    char path[384];
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling)
    snprintf(path, sizeof path, "%s/%s/schedstat", dir, e->d_name);
    FILE* f = fopen(path, "r");
    char line[128];
    if (f != NULL) {
      if (fgets(line, sizeof line, f) != NULL) sum += (double)strtoull(line, NULL, 10) / 1e9;
      fclose(f);
    }
  }
  closedir(d);
  return sum;
}

/* One GET on the kept-alive connection, read to the end of its body; the
 * body's size, or -1 when the answer is not the status expected. */
static long get(int fd, const char* path, const char* status) {
  static char buf[1 << 20];
  char request[128];
  // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling)
  const int len = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path);
  if (send(fd, request, (size_t)len, MSG_NOSIGNAL) != len) return -1;
  size_t have = 0;
  char* body = NULL;
  long length = -1;
  for (;;) {
    ssize_t n = recv(fd, buf + have, sizeof buf - 1 - have, 0);
    if (n <= 0) return -1;
    have += (size_t)n;
    buf[have] = '\0';
    if (body == NULL && (body = strstr(buf, "\r\n\r\n")) != NULL) {
      body += 4;
      if (strncmp(buf, status, strlen(status)) != 0) return -1;
      const char* cl = strcasestr(buf, "\r\nContent-Length:");
      if (cl == NULL) return -1;
      length = strtol(cl + strlen("\r\nContent-Length:"), NULL, 10);
    }
    if (body != NULL && (long)(buf + have - body) >= length) return length;
    if (have == sizeof buf - 1) return -1;
  }
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static void report(const char* what, double* times, int n, double cpu, const char* tail) {
  qsort(times, (size_t)n, sizeof *times, cmp);
  printf("%s p50_us %.1f p99_us %.1f cpu_us %.1f %s\n", what, times[n / 2] * 1e6, times[n * 99 / 100] * 1e6,
         cpu / n * 1e6, tail);
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    fprintf(stderr, "usage: %s READINGS [PORT PID]\n", argv[0]);
    return 2;
  }
  const int n = atoi(argv[1]);
  if (n < 1 || n > kMaxReadings) return 2;
  const int pid = argc == 4 ? atoi(argv[3]) : 0;
  int fd = -1;
  if (argc == 4) {
    struct sockaddr_in addr = {.sin_family = AF_INET,
                               .sin_port = htons((unsigned short)atoi(argv[2])),
                               .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
      perror("connect");
      return 1;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (sd_bus_open_system(&bus) < 0) {
    fprintf(stderr, "cannot connect to the system bus\n");
    return 1;
  }
  static double floorTimes[kMaxReadings], serviceTimes[kMaxReadings];
  double floorCpu = 0, serviceCpu = 0;
  long bytes = 0;
  for (int i = -kWarmup; i < n; ++i) {
    const double c0 = seconds(CLOCK_PROCESS_CPUTIME_ID), t0 = seconds(CLOCK_MONOTONIC);
    if (reading() < 0) {
      fprintf(stderr, "a call on the bus failed\n");
      return 1;
    }
    const double t1 = seconds(CLOCK_MONOTONIC), c1 = seconds(CLOCK_PROCESS_CPUTIME_ID);
    if (i >= 0) {
      floorTimes[i] = t1 - t0;
      floorCpu += c1 - c0;
    }
    if (fd < 0) continue;
    if (i == 0) serviceCpu = -taskSeconds(pid);
    const double t2 = seconds(CLOCK_MONOTONIC);
    if ((bytes = get(fd, "/metrics", "HTTP/1.1 200")) < 0) {
      fprintf(stderr, "the scrape failed\n");
      return 1;
    }
    const double t3 = seconds(CLOCK_MONOTONIC);
    if (i >= 0) serviceTimes[i] = t3 - t2;
  }
  // The service does nothing else meanwhile: its CPU over the whole run is
  // its scrapes', work that finishes after an answer has left included.
  if (fd >= 0) serviceCpu += taskSeconds(pid);
  char tail[64];
  // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling)
  snprintf(tail, sizeof tail, "links %d", linkCount);
  report("floor", floorTimes, n, floorCpu, tail);
  if (fd >= 0) {
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling)
    snprintf(tail, sizeof tail, "bytes %ld", bytes);
    report("service", serviceTimes, n, serviceCpu, tail);
  }
  if (fd >= 0) {
    double smallCpu = -taskSeconds(pid);
    for (int i = 0; i < n; ++i) {
      const double t0 = seconds(CLOCK_MONOTONIC);
      if ((bytes = get(fd, "/nothing", "HTTP/1.1 404")) < 0) {
        fprintf(stderr, "the small request failed\n");
        return 1;
      }
      serviceTimes[i] = seconds(CLOCK_MONOTONIC) - t0;
    }
    smallCpu += taskSeconds(pid);
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling)
    snprintf(tail, sizeof tail, "bytes %ld", bytes);
    report("small", serviceTimes, n, smallCpu, tail);
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
