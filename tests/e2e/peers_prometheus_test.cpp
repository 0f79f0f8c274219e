// A real Prometheus server scrapes the exporter: what it stores is what the
// fake tool printed, with the labels a query needs, in each format the server
// may negotiate. promtool checks the exposition too.
//
// Each scrape goes through a small relay in this test that keeps the Accept
// header of the request and the Content-Type of the answer, so the test also
// sees which format was actually spoken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <boost/json/src.hpp>
#include <iterator>
#include <mutex>

#include "harness.h"
#include "missing_program.h"
#include "prometheus.h"
#include "tls_certs.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kPromtool = "/usr/bin/promtool";

// The statistics of one tool run, in the order the tool prints them.
struct Stats {
  long long currentTransactions, totalTransactions, cacheSize, cacheHits, cacheMisses, secure, insecure, bogus,
      indeterminate;

  std::string ToolOutput() const {
    return "Transactions\nCurrent Transactions: " + std::to_string(currentTransactions) +
           "\n  Total Transactions: " + std::to_string(totalTransactions) +
           "\n\nCache\n  Current Cache Size: " + std::to_string(cacheSize) +
           "\n          Cache Hits: " + std::to_string(cacheHits) +
           "\n        Cache Misses: " + std::to_string(cacheMisses) +
           "\n\nDNSSEC Verdicts\n              Secure: " + std::to_string(secure) +
           "\n            Insecure: " + std::to_string(insecure) + "\n               Bogus: " + std::to_string(bogus) +
           "\n       Indeterminate: " + std::to_string(indeterminate) + "\n";
  }

  // The ten series as a query returns them: label set (without job and
  // instance) to the value as Prometheus prints it.
  std::map<std::string, std::string> Series() const {
    auto n = [](long long v) { return std::to_string(v); };
    return {
        {"cache_info{type=\"hits\"}", n(cacheHits)},
        {"cache_info{type=\"misses\"}", n(cacheMisses)},
        {"cache_info{type=\"size\"}", n(cacheSize)},
        {"dns_sec_info{type=\"Indeterminate\"}", n(indeterminate)},
        {"dns_sec_info{type=\"bogus\"}", n(bogus)},
        {"dns_sec_info{type=\"insecure\"}", n(insecure)},
        {"dns_sec_info{type=\"secure\"}", n(secure)},
        {"exporter_status", "1"},
        {"transactions_info{type=\"current\"}", n(currentTransactions)},
        {"transactions_info{type=\"total\"}", n(totalTransactions)},
    };
  }
};

const Stats kFirst{2, 1874, 61, 1500000, 823, 14, 1203, 0, 3};
const Stats kSecond{5, 1901, 64, 1500007, 830, 15, 1210, 1, 4};

// Replaces the fake tool's output in one step, so that no tool run reads a
// half-written file and no scrape loses a series on the way.
void SetToolOutput(const Sandbox& box, const Stats& stats) {
  WriteFile(box.Dir() / "tool-output.next", stats.ToolOutput());
  fs::rename(box.Dir() / "tool-output.next", box.Dir() / "tool-output");
}

// Reads one request head or until the peer closes; false on close.
bool ReadHead(int fd, std::string& head) {
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    head.append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::string HeaderOf(const std::string& head, const std::string& lowerName) {
  for (const auto& raw : Lines(head)) {
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != lowerName) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
  }
  return "";
}

// A loopback relay in front of the exporter: one request per connection,
// forwarded with "Connection: close", answered with the exporter's bytes and
// closed. It keeps what was asked for and what came back.
class RecordingRelay {
 public:
  struct Exchange {
    std::string accept;
    std::string contentType;
    int status;
  };

  explicit RecordingRelay(int targetPort) : target_(targetPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RecordingRelay() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  RecordingRelay(const RecordingRelay&) = delete;
  RecordingRelay& operator=(const RecordingRelay&) = delete;

  int Port() const { return port_; }
  std::vector<Exchange> Exchanges() const {
    std::lock_guard<std::mutex> lock(mu_);
    return exchanges_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      Relay(client);
      ::close(client);
    }
  }

  void Relay(int client) {
    std::string head;
    if (!ReadHead(client, head)) return;
    head.resize(head.find("\r\n\r\n") + 2);
    std::string forward;
    for (const auto& line : Lines(head)) {
      if (line.empty() || line == "\r") continue;
      std::string lower = line;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.rfind("connection:", 0) == 0) continue;
      forward += line + "\n";
    }
    forward += "Connection: close\r\n\r\n";
    int upstream = Connect(target_);
    if (upstream < 0) return;
    ::send(upstream, forward.data(), forward.size(), MSG_NOSIGNAL);
    std::string answer = ReadToEnd(upstream);
    ::close(upstream);
    auto parsed = ParseResponse(answer);
    // The client must not try to reuse a connection this relay closes.
    if (!parsed.Has("connection")) answer.insert(answer.find("\r\n") + 2, "Connection: close\r\n");
    ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    std::lock_guard<std::mutex> lock(mu_);
    exchanges_.push_back({HeaderOf(head, "accept"), parsed.Header("content-type"), parsed.status});
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Exchange> exchanges_;
};

// An exporter with the fake tool behind a relay, as one Prometheus job.
struct Target {
  Target(const std::string& jobName, std::vector<std::string> args) : job(jobName) {
    box.WriteConfig("", "info");
    box.WriteTool(kFirst.ToolOutput());
    args.push_back("--config=" + box.ConfigPath().string());
    proc = std::make_unique<Process>(box, args);
    listening = proc->WaitListening(box.Port());
    relay = std::make_unique<RecordingRelay>(box.Port());
  }
  ~Target() {
    proc->Signal(SIGTERM);
    proc->Wait();
  }
  std::string Instance() const { return "127.0.0.1:" + std::to_string(relay->Port()); }

  std::string job;
  Sandbox box;
  std::unique_ptr<Process> proc;
  std::unique_ptr<RecordingRelay> relay;
  bool listening = false;
};

const char* const kTenSeries = "{__name__=~\"cache_info|dns_sec_info|exporter_status|transactions_info\",job=\"%s\"}";

std::string TenSeriesSelector(const std::string& job) {
  std::string s = kTenSeries;
  return s.replace(s.find("%s"), 2, job);
}

// Up, the ten series with their values, then the second tool output arriving.
void ExpectScrapedAndFollowing(const PrometheusServer& prom, Target& t) {
  ASSERT_TRUE(prom.WaitUntil([&] { return prom.Up(t.job) == "1"; }))
      << "job " << t.job << " never came up; up=" << prom.Up(t.job) << "\n"
      << prom.Log();
  EXPECT_EQ(prom.JobSeries(t.job, t.Instance(), TenSeriesSelector(t.job)), kFirst.Series());

  SetToolOutput(t.box, kSecond);
  EXPECT_TRUE(prom.WaitUntil(
      [&] { return prom.JobSeries(t.job, t.Instance(), TenSeriesSelector(t.job)) == kSecond.Series(); }, 30s))
      << "last seen: " << ::testing::PrintToString(prom.JobSeries(t.job, t.Instance(), TenSeriesSelector(t.job)));
  EXPECT_EQ(prom.Up(t.job), "1");
}

// A process's user and system CPU time as the kernel counts it, in whole
// clock ticks: the same figures the exporter reads of itself.
double CpuSeconds(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces; the fields after it start at its ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 1));
  std::vector<std::string> fields{std::istream_iterator<std::string>(in), {}};
  if (fields.size() < 13) return -1;
  // fields[0] is the state (field 3); utime and stime are fields 14 and 15.
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Prometheus asks for OpenMetrics first and the text format after it; the
// exporter never speaks OpenMetrics, so the text format is what it stores.
// One server scrapes both the plain exporter and one with the default
// collectors, which saves a second start-up wait.
TEST(PrometheusServer, StoresTheTenSeriesInTextFormatAndFollowsTheTool) {
  if (!HavePrometheus()) TARVIK_SKIP_MISSING(std::string(kPrometheus) + " is missing (package prometheus)");
  Target plain("tarvik", {});
  Target withDefaults("tarvik_defaults", {"--enable-default-prom-reg"});
  ASSERT_TRUE(plain.listening) << plain.proc->Stderr();
  ASSERT_TRUE(withDefaults.listening) << withDefaults.proc->Stderr();
  PrometheusServer prom(plain.box, {{plain.job, plain.relay->Port()}, {withDefaults.job, withDefaults.relay->Port()}});

  ExpectScrapedAndFollowing(prom, plain);
  ExpectScrapedAndFollowing(prom, withDefaults);

  // The default collectors' series arrive with the exporter's own figures.
  for (const std::string name : {"process_resident_memory_bytes", "process_open_fds", "process_max_fds",
                                 "process_start_time_seconds", "process_virtual_memory_bytes"}) {
    auto series = prom.JobSeries(withDefaults.job, withDefaults.Instance(), name + "{job=\"tarvik_defaults\"}");
    ASSERT_EQ(series.size(), 1u) << name;
    EXPECT_GT(std::stod(series.begin()->second), 0) << name;
  }
  // CPU time is counted in whole clock ticks, and a freshly started exporter
  // that has answered a few scrapes may not have been charged one yet, so 0
  // is a true figure for it. Make it use some first, measured as the kernel
  // counts it; the stored figure must then reach that and never pass what the
  // kernel counts afterwards (a stuck 0, or ticks taken for seconds, fail).
  const pid_t pid = withDefaults.proc->Pid();
  double used = CpuSeconds(pid);
  for (int i = 0; i < 20000 && used == 0; ++i) {
    Get(withDefaults.box.Port(), "/");
    used = CpuSeconds(pid);
  }
  ASSERT_GT(used, 0) << "20000 requests were not charged a clock tick of CPU";
  std::string stored;
  EXPECT_TRUE(prom.WaitUntil(
      [&] {
        auto series = prom.JobSeries(withDefaults.job, withDefaults.Instance(),
                                     "process_cpu_seconds_total{job=\"tarvik_defaults\"}");
        stored = series.size() == 1 ? series.begin()->second : "";
        return !stored.empty() && std::stod(stored) >= used;
      },
      30s))
      << "stored " << stored << ", the kernel counted " << used << " s before";
  if (!stored.empty()) {
    EXPECT_LE(std::stod(stored), CpuSeconds(pid) + 1e-9);
  }
  // and the plain exporter has none of them.
  EXPECT_TRUE(prom.JobSeries(plain.job, plain.Instance(), "{__name__=~\"process_.*\",job=\"tarvik\"}").empty());

  for (const auto* t : {&plain, &withDefaults}) {
    auto exchanges = t->relay->Exchanges();
    ASSERT_FALSE(exchanges.empty());
    for (const auto& e : exchanges) {
      EXPECT_THAT(e.accept, StartsWith("application/openmetrics-text")) << t->job;
      EXPECT_EQ(e.status, 200) << t->job;
      EXPECT_THAT(e.contentType, StartsWith("text/plain; version=0.0.4")) << t->job;
    }
  }
}

// With native histograms on, Prometheus asks for the delimited protocol-buffer
// format first; the exporter answers in it and the values come through it.
TEST(PrometheusServer, NativeHistogramsScrapeTheDelimitedProtobufFormat) {
  if (!HavePrometheus()) TARVIK_SKIP_MISSING(std::string(kPrometheus) + " is missing (package prometheus)");
  Target t("tarvik", {"--enable-default-prom-reg"});
  ASSERT_TRUE(t.listening) << t.proc->Stderr();
  PrometheusServer prom(t.box, {{t.job, t.relay->Port()}}, {"--enable-feature=native-histograms"});

  ExpectScrapedAndFollowing(prom, t);
  auto rss = prom.JobSeries(t.job, t.Instance(), "process_resident_memory_bytes{job=\"tarvik\"}");
  ASSERT_EQ(rss.size(), 1u);
  EXPECT_GT(std::stod(rss.begin()->second), 0);

  auto exchanges = t.relay->Exchanges();
  ASSERT_FALSE(exchanges.empty());
  for (const auto& e : exchanges) {
    EXPECT_THAT(
        e.accept,
        StartsWith("application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"));
    EXPECT_EQ(e.status, 200);
    EXPECT_THAT(e.contentType, StartsWith("application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
                                          "encoding=delimited"));
  }
}

// Over TLS, with a client certificate the exporter demands and basic auth,
// in the text format and, with native histograms on, in the protobuf one. A
// job sending the wrong password stays down and stores nothing.
class PrometheusOverTls : public ::testing::TestWithParam<bool> {};

// A bcrypt hash (cost 10) of kScrapePassword, made once with the system's
// crypt library.
constexpr const char* kScrapeUser = "prometheus";
constexpr const char* kScrapePassword = "scrape-secret";
constexpr const char* kScrapePasswordHash = "$2b$10$5zg7yJEkoWumjh58Yp1x1OIwq249nDGOI/gwWMChV/mimmAhxD1Y.";

TEST_P(PrometheusOverTls, StoresTheTenSeriesWithClientCertificateAndBasicAuth) {
  if (!HavePrometheus()) TARVIK_SKIP_MISSING(std::string(kPrometheus) + " is missing (package prometheus)");
  if (!tarvik_test::HaveProgram("openssl")) TARVIK_SKIP_MISSING("openssl is missing (package openssl)");
  Sandbox box;
  const tarvik_test::TestCerts certs;
  ASSERT_TRUE(certs.ok());
  const fs::path web = box.Dir() / "web.yml";
  WriteFile(web, "tls_server_config:\n  cert_file: " + certs.Path("ecdsa.crt") +
                     "\n  key_file: " + certs.Path("ecdsa.key") +
                     "\n  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " + certs.Path("ca.crt") +
                     "\n  client_allowed_sans: [client.example]\nbasic_auth_users:\n  " + kScrapeUser + ": '" +
                     kScrapePasswordHash + "'\n");
  box.WriteConfig("web_config_file: " + web.string() + "\n", "info");
  box.WriteTool(kFirst.ToolOutput());
  Process p(box, {"--config=" + box.ConfigPath().string()});
  ASSERT_TRUE(p.WaitListening(box.Port())) << p.Stderr();

  const std::string tls = "    scheme: https\n    tls_config:\n      ca_file: " + certs.Path("ca.crt") +
                          "\n      cert_file: " + certs.Path("client.crt") +
                          "\n      key_file: " + certs.Path("client.key") +
                          "\n    basic_auth:\n      username: " + kScrapeUser + "\n      password: ";
  std::vector<std::string> flags;
  if (GetParam()) flags.emplace_back("--enable-feature=native-histograms");
  PrometheusServer prom(
      box,
      {Job("tarvik", box.Port(), tls + kScrapePassword + "\n"), Job("wrong", box.Port(), tls + "not-the-password\n")},
      flags);
  const std::string instance = "127.0.0.1:" + std::to_string(box.Port());
  ASSERT_TRUE(prom.WaitUntil([&] { return prom.Up("tarvik") == "1"; })) << prom.Log() << p.Stderr();
  EXPECT_EQ(prom.JobSeries("tarvik", instance, TenSeriesSelector("tarvik")), kFirst.Series());
  EXPECT_TRUE(prom.WaitUntil([&] { return prom.Up("wrong") == "0"; }));
  EXPECT_TRUE(prom.JobSeries("wrong", instance, TenSeriesSelector("wrong")).empty());

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.Stdout(), HasSubstr("[https://" + instance + "]"));
}

INSTANTIATE_TEST_SUITE_P(Formats, PrometheusOverTls, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Protobuf" : "Text"; });

// promtool's lint findings on the exposition. The family names and their
// kinds are fixed for compatibility with existing dashboards, so promtool's
// naming advice cannot be followed; README.md explains each finding.
// "sec" in dns_sec_info stands for DNSSEC, not for seconds.
const char* const kSecFinding = "dns_sec_info metric names should not contain abbreviated units";

struct LintCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> findings;
  friend void PrintTo(const LintCase& c, std::ostream* os) { *os << c.name; }
};

class Promtool : public ::testing::TestWithParam<LintCase> {};

TEST_P(Promtool, CheckMetricsFindsOnlyTheExplainedNames) {
  if (::access(kPromtool, X_OK) != 0) TARVIK_SKIP_MISSING(std::string(kPromtool) + " is missing (package prometheus)");
  Sandbox box;
  box.WriteConfig("", "info");
  box.WriteTool(kFirst.ToolOutput());
  auto args = GetParam().args;
  args.push_back("--config=" + box.ConfigPath().string());
  Process proc(box, args);
  ASSERT_TRUE(proc.WaitListening(box.Port())) << proc.Stderr();
  auto r = Get(box.Port(), "/metrics");
  ASSERT_EQ(r.status, 200);
  WriteFile(box.Dir() / "exposition", r.body);

  std::string cmd = std::string(kPromtool) + " check metrics < '" + (box.Dir() / "exposition").string() + "' > '" +
                    (box.Dir() / "promtool.out").string() + "' 2>&1";
  int status = std::system(cmd.c_str());
  auto found = Lines(ReadFile(box.Dir() / "promtool.out"));
  EXPECT_THAT(found, ::testing::UnorderedElementsAreArray(GetParam().findings)) << r.body;
  // promtool exits 3 on lint findings and 1 on an exposition it cannot parse.
  EXPECT_EQ(WEXITSTATUS(status), GetParam().findings.empty() ? 0 : 3);
  proc.Signal(SIGTERM);
  proc.Wait();
}

INSTANTIATE_TEST_SUITE_P(Exposition, Promtool,
                         ::testing::Values(LintCase{"Plain", {}, {kSecFinding}},
                                           LintCase{"DefaultCollectors", {"--enable-default-prom-reg"}, {kSecFinding}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
