// The query stream through the built service: against a fake Monitor socket
// that stalls or floods, and against the real resolvers of both releases
// (root only; see real_resolver.h), where every lookup of each kind the
// tests can cause is held against a subscriber of the tests' own, written
// in python from nothing of the service's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/varlink_server.h"
#include "harness.h"
#include "real_resolver.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// Runs the exporter as another user (package util-linux, as the scripts' unshare).
constexpr const char* kSetpriv = "/usr/bin/setpriv";

constexpr std::initializer_list<const char*> kCounted = {
    "resolved_queries_total{", "resolved_query_rcode_failures_total{", "resolved_query_questions_total{",
    "resolved_query_dnssec_failures_total{"};

// "family{labels}" to value, for the samples whose name starts with one of
// the prefixes.
std::map<std::string, double> samples(const std::string& body, std::initializer_list<const char*> prefixes) {
  std::map<std::string, double> out;
  for (const auto& line : Lines(body)) {
    for (const char* p : prefixes) {
      if (line.rfind(p, 0) != 0) continue;
      const auto space = line.rfind(' ');
      out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
  }
  return out;
}

double value(const std::string& body, const std::string& series) {
  auto s = samples(body, {series.c_str()});
  auto it = s.find(series);
  return it == s.end() ? -1 : it->second;
}

double totalLookups(const std::map<std::string, double>& s) {
  double n = 0;
  for (const auto& [k, v] : s) n += k.rfind("resolved_queries_total{", 0) == 0 ? v : 0;
  return n;
}

// The service with a configuration of its own, its scrapes and its stop.
class Exporter {
 public:
  Exporter(const std::string& config, std::vector<std::string> env, const std::string& user = "") {
    box_.WriteConfig(config, "debug");
    std::vector<std::string> launcher;
    if (!user.empty()) {
      (void)Shell("chown -R " + user + " " + ShellQuoted(box_.Dir().string()) + " && chmod 755 " +
                  ShellQuoted(box_.Dir().string()));
      launcher = {kSetpriv, "--reuid=" + user, "--regid=nogroup", "--clear-groups", "--"};
    }
    proc_.emplace(box_, std::vector<std::string>{"--config=" + box_.ConfigPath().string()}, std::move(env), launcher);
    ok = proc_->WaitListening(box_.Port());
  }
  std::string Scrape() { return Get(box_.Port(), "/metrics").body; }
  // Scrapes until done holds or the time is up; the last scrape.
  template <class Done>
  std::string Until(Done done, std::chrono::seconds limit = 20s) {
    auto body = Scrape();
    for (auto until = Clock::now() + limit; !done(body) && Clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
      body = Scrape();
    }
    return body;
  }
  // The exit status, and how long the stop took.
  std::pair<int, Clock::duration> Stop() {
    const auto start = Clock::now();
    proc_->Signal(SIGTERM);
    const int status = proc_->Wait();
    return {status, Clock::now() - start};
  }
  std::string Log() const { return box_.Log(); }
  std::string Stderr() const { return proc_->Stderr(); }
  const fs::path& Dir() const { return box_.Dir(); }
  bool ok = false;

 private:
  Sandbox box_;
  std::optional<Process> proc_;
};

int linesWith(const std::string& log, const std::string& part) {
  int n = 0;
  for (const auto& m : LogMessages(log)) n += m.find(part) != std::string::npos;
  return n;
}

TEST(QueryMonitor, WithoutTheKeyNothingOfItRuns) {
  for (const char* config : {"", "query_monitor: false\n"}) {
    Exporter e(config, {});
    ASSERT_TRUE(e.ok) << e.Stderr();
    EXPECT_THAT(e.Scrape(), Not(HasSubstr("resolved_quer")));
    EXPECT_EQ(e.Stop().first, 0);
    EXPECT_THAT(e.Log(), Not(HasSubstr("Query monitor")));
  }
}

// A fake resolver's Monitor socket, in a folder the service is pointed at.
class FakeMonitor {
 public:
  explicit FakeMonitor(fixtures::VarlinkServer::Handler handler)
      : dir_(fs::path("/tmp") / ("tarvik-e2e-qm-" + std::to_string(::getpid()) + "-" + std::to_string(serial()++))) {
    fs::create_directories(dir_);
    server_.emplace(dir_ / "io.systemd.Resolve.Monitor", std::move(handler));
  }
  ~FakeMonitor() {
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Env() const { return std::string(kResolveDirVariable) + dir_.string(); }
  bool Ready() const { return server_->Ready(); }

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }
  fs::path dir_;
  std::optional<fixtures::VarlinkServer> server_;
};

std::string lookupMessage(const char* state) {
  return std::string(R"({"parameters":{"state":")") + state +
         R"(","question":[{"class":1,"type":28,"name":"a.test"}]},"continues":true})" + std::string(1, '\0');
}

TEST(QueryMonitor, AResolverThatFloodsOrStallsHoldsUpNeitherScrapesNorTheStop) {
  std::string flood;
  for (int i = 0; i < 300000; ++i) flood += lookupMessage("success");
  const std::vector<fixtures::VarlinkAct> kinds[] = {
      // A flood, then the rest of a message that never comes.
      {fixtures::Message(R"({"parameters":{"ready":true},"continues":true})"),
       {flood},
       {R"({"parameters":{"state":"timeo)"},
       {"", 0ms, false, true}},
      // One lookup, then a pause longer than any scrape's, mid-message.
      {fixtures::Message(R"({"parameters":{"ready":true},"continues":true})"),
       {lookupMessage("rcode-failure")},
       {R"({"parameters":)"},
       {"", 60s, false, false}},
  };
  for (const auto& acts : kinds) {
    FakeMonitor fake([&acts](const std::string&) { return acts; });
    ASSERT_TRUE(fake.Ready());
    Exporter e("query_monitor: true\n", {fake.Env()});
    ASSERT_TRUE(e.ok) << e.Stderr();
    const auto body = e.Until([](const std::string& b) { return value(b, "resolved_query_monitor_up") == 1; });
    EXPECT_EQ(value(body, "resolved_query_monitor_up"), 1) << e.Log();
    // Every scrape answers at once, however much is still coming; the
    // counts only grow.
    double last = 0;
    for (int i = 0; i < 20; ++i) {
      const auto start = Clock::now();
      const auto b = e.Scrape();
      EXPECT_LT(Clock::now() - start, 1s);
      const double n = totalLookups(samples(b, kCounted));
      EXPECT_GE(n, last);
      last = n;
    }
    const auto [status, took] = e.Stop();
    EXPECT_EQ(status, 0);
    // Well inside the graceful stop's own second.
    EXPECT_LT(took, 1s) << e.Log();
    EXPECT_THAT(e.Log(), HasSubstr("Query monitor stopped"));
    EXPECT_THAT(e.Log(), Not(HasSubstr("Server shutdown timed out")));
  }
}

// The tests' own subscriber, and the counts it makes of what it was sent.
constexpr const char* kSubscriber = R"PY(
import json, socket, sys, time

def subscribe(path, out):
    f = open(out, "a", buffering=1)
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
        except OSError:
            s.close()
            time.sleep(0.1)
            continue
        s.sendall(b'{"method":"io.systemd.Resolve.Monitor.SubscribeQueryResults","parameters":{},"more":true}\0')
        buf = b""
        while True:
            try:
                d = s.recv(65536)
            except OSError:  # reset by a resolver on its way out
                d = b""
            if not d:
                break
            buf += d
            *messages, buf = buf.split(b"\0")
            for m in messages:
                f.write(m.decode() + "\n")
        s.close()
        f.write("EOF\n")

RCODES = {1: "FORMERR", 2: "SERVFAIL", 3: "NXDOMAIN", 4: "NOTIMP", 5: "REFUSED", 6: "YXDOMAIN", 7: "YXRRSET",
          8: "NXRRSET", 9: "NOTAUTH", 10: "NOTZONE", 11: "DSOTYPENI", 16: "BADVERS", 17: "BADKEY", 18: "BADTIME",
          19: "BADMODE", 20: "BADNAME", 21: "BADALG", 22: "BADTRUNC", 23: "BADCOOKIE"}
TYPES = {1: "A", 2: "NS", 5: "CNAME", 6: "SOA", 12: "PTR", 15: "MX", 16: "TXT", 28: "AAAA", 33: "SRV", 43: "DS",
         48: "DNSKEY", 64: "SVCB", 65: "HTTPS", 255: "ANY", 257: "CAA"}

def count(out):
    n, ready = {}, 0
    def add(key):
        n[key] = n.get(key, 0) + 1
    for line in open(out):
        if line == "EOF\n":
            continue
        p = json.loads(line).get("parameters", {})
        if p.get("ready"):
            ready += 1
            continue
        add('resolved_queries_total{state="%s"}' % p["state"])
        if p["state"] == "rcode-failure":
            add('resolved_query_rcode_failures_total{rcode="%s"}' % RCODES.get(p.get("rcode"), "other"))
        if p["state"] == "dnssec-failed" and "result" in p:
            add('resolved_query_dnssec_failures_total{result="%s"}' % p["result"])
        for q in p.get("question", []):
            add('resolved_query_questions_total{type="%s"}' % TYPES.get(q["type"], "other"))
    print("ready", ready)
    for k, v in sorted(n.items()):
        print(k, v)

if sys.argv[1] == "subscribe":
    subscribe(sys.argv[2], sys.argv[3])
else:
    count(sys.argv[2])
)PY";

// One lookup over the resolver's own lookup socket, waiting as long as the
// resolver takes: a name that is never answered runs to its timeout.
constexpr const char* kPatientLookup = R"PY(
import json, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall(json.dumps({"method": "io.systemd.Resolve.ResolveHostname", "parameters": {"name": sys.argv[2]}}).encode()
          + b"\0")
while s.recv(65536):
    pass
)PY";

// A background program of the test's, stopped at the end.
class Background {
 public:
  explicit Background(const std::string& command) {
    pid_ = std::atoi(Shell("(" + command + ") >/dev/null 2>&1 & echo $!").first.c_str());
  }
  ~Background() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  pid_t pid_ = -1;
};

class Subscriber {
 public:
  Subscriber(const fs::path& dir, const std::string& resolveDir)
      : script_(dir / "subscriber.py"), out_(dir / "stream") {
    WriteFile(script_, kSubscriber);
    WriteFile(out_, "");
    process_.emplace("exec python3 " + ShellQuoted(script_.string()) + " subscribe " +
                     ShellQuoted(resolveDir + "/io.systemd.Resolve.Monitor") + " " + ShellQuoted(out_.string()));
  }
  // How often it was told it is subscribed, and what it counted.
  std::pair<int, std::map<std::string, double>> Counts() const {
    std::map<std::string, double> out;
    int ready = 0;
    for (const auto& line :
         Lines(Shell("python3 " + ShellQuoted(script_.string()) + " count " + ShellQuoted(out_.string())).first)) {
      const auto space = line.rfind(' ');
      if (line.rfind("ready ", 0) == 0) {
        ready = std::stoi(line.substr(space + 1));
      } else {
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
      }
    }
    return {ready, out};
  }
  std::string Stream() const { return ReadFile(out_); }

 private:
  fs::path script_, out_;
  std::optional<Background> process_;
};

// The differences between what the service counted and what the
// subscriber did: every series the subscriber counted, and every one it did
// not at 0.
std::vector<std::string> differences(const std::map<std::string, double>& service,
                                     const std::map<std::string, double>& subscriber) {
  std::vector<std::string> out;
  for (const auto& [k, v] : subscriber) {
    auto it = service.find(k);
    if (it == service.end() || it->second != v)
      out.push_back(k + ": service " + (it == service.end() ? "none" : std::to_string(it->second)) + ", stream " +
                    std::to_string(v));
  }
  for (const auto& [k, v] : service) {
    if (v != 0 && subscriber.find(k) == subscriber.end()) out.push_back(k + ": service " + std::to_string(v));
  }
  return out;
}

class QueryMonitorReal : public ::testing::TestWithParam<Release> {
 protected:
  QueryMonitorReal() : rr(GetParam()) {}

  std::vector<std::string> ExporterEnv() const { return {rr.Env(), kResolveDirVariable + rr.ResolveDir()}; }
  // Waits until the service and the subscriber counted the same, each from
  // its own subscription; the last scrape.
  std::string Agreed(Exporter& e, const Subscriber& s, std::chrono::seconds limit = 20s) {
    std::string body;
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      body = e.Scrape();
      if (differences(samples(body, kCounted), s.Counts().second).empty()) break;
      std::this_thread::sleep_for(100ms);
    }
    return body;
  }
  void PatientLookup(const std::string& name) {
    WriteFile(rr.Work() / "patient.py", kPatientLookup);
    waiting_.emplace_back(
        std::make_unique<Background>("exec timeout 150 python3 " + ShellQuoted((rr.Work() / "patient.py").string()) +
                                     " " + ShellQuoted(rr.ResolveDir() + "/io.systemd.Resolve") + " " + name));
  }
  // The resolver alone, stopped and started again in the namespaces (and
  // chroot) it ran in, with its own command line and environment: what a
  // service manager's restart does.
  void RestartResolver() {
    const std::string w = ShellQuoted(rr.Work().string());
    const std::string script = "set -e; W=" + w + R"(
pid=$(cat "$W/resolved.pid"); up=$(cat "$W/upstream.pid")
mapfile -d '' argv < /proc/$pid/cmdline
mapfile -d '' envv < /proc/$pid/environ
kill $pid
for i in $(seq 100); do [ -d /proc/$pid ] || break; sleep 0.05; done
setsid nsenter -t "$up" -n -m -r -w env -i "${envv[@]}" "${argv[@]}" </dev/null >>"$W/resolved.log" 2>&1 &
echo $! >"$W/resolved.pid")";
    auto [out, ok] = Shell("bash -c " + ShellQuoted(script) + " 2>&1");
    ASSERT_TRUE(ok) << out;
  }

  RealResolver rr;
  std::vector<std::unique_ptr<Background>> waiting_;
};

TEST_P(QueryMonitorReal, EveryLookupCountedAsTheStreamSaysThroughARestart) {
  TARVIK_RESOLVER_UP(rr, false);
  Exporter e("query_monitor: true\n", ExporterEnv());
  ASSERT_TRUE(e.ok) << e.Stderr();
  Subscriber s(e.Dir(), rr.ResolveDir());
  auto body = e.Until(
      [&](const std::string& b) { return value(b, "resolved_query_monitor_up") == 1 && s.Counts().first == 1; });
  ASSERT_EQ(value(body, "resolved_query_monitor_up"), 1) << e.Log();
  ASSERT_EQ(s.Counts().first, 1) << s.Stream();

  // Answered names, one asked again (from the cache), names the resolver
  // refuses itself (.invalid), one whose lookup the client gives up on,
  // and the types the upstream answers with no data.
  rr.Query({"ok1.test", "ok2.test", "ok1.test", "nx1.invalid", "nx2.invalid", "drop-gives-up.test"});
  for (const char* type : {"AAAA", "MX", "TXT", "SRV", "CAA", "NS", "SOA", "HTTPS", "SVCB", "NAPTR"}) {
    (void)rr.Resolvectl(std::string("query --legend=no -t ") + type + " ok3.test");
  }
  (void)rr.Resolvectl("query --legend=no 192.0.2.7");
  body = Agreed(e, s);
  auto [ready, stream] = s.Counts();
  auto service = samples(body, kCounted);
  EXPECT_THAT(differences(service, stream), ::testing::IsEmpty()) << s.Stream();
  // Each kind was there to count.
  EXPECT_GE(service["resolved_queries_total{state=\"success\"}"], 14) << s.Stream();
  EXPECT_EQ(service["resolved_query_rcode_failures_total{rcode=\"NXDOMAIN\"}"], 2) << s.Stream();
  EXPECT_GE(service["resolved_queries_total{state=\"aborted\"}"], 1) << s.Stream();
  EXPECT_GE(service["resolved_query_questions_total{type=\"other\"}"], 1) << s.Stream();  // NAPTR
  // Every value of each fixed list, and nothing the host looked up: 16
  // states, 20 answer codes, 16 record types, 11 DNSSEC results.
  EXPECT_EQ(service.size(), 63u);

  // The resolver restarts: the counts go on from where they were.
  ASSERT_NO_FATAL_FAILURE(RestartResolver());
  body = e.Until([&](const std::string& b) {
    return value(b, "resolved_query_monitor_reconnects_total") == 1 && value(b, "resolved_query_monitor_up") == 1 &&
           s.Counts().first == 2;
  });
  ASSERT_EQ(value(body, "resolved_query_monitor_reconnects_total"), 1) << e.Log();
  ASSERT_EQ(s.Counts().first, 2) << s.Stream();
  for (const auto& [k, v] : samples(body, kCounted)) EXPECT_GE(v, service[k]) << k;

  // Lookups the resolver itself gives up on (after two minutes), and more
  // of the others.
  PatientLookup("drop-t1.test");
  PatientLookup("drop-t2.test");
  rr.Query({"ok4.test", "nx3.invalid"});
  (void)rr.Resolvectl("query --legend=no -t TXT ok4.test");
  for (auto until = Clock::now() + 150s; Clock::now() < until;) {
    if (s.Counts().second["resolved_queries_total{state=\"timeout\"}"] >= 2) break;
    std::this_thread::sleep_for(1s);
  }
  body = Agreed(e, s);
  std::tie(ready, stream) = s.Counts();
  EXPECT_EQ(stream["resolved_queries_total{state=\"timeout\"}"], 2) << s.Stream();
  EXPECT_THAT(differences(samples(body, kCounted), stream), ::testing::IsEmpty()) << s.Stream();
  EXPECT_EQ(value(body, "resolved_query_monitor_reconnects_total"), 1);
  EXPECT_EQ(value(body, "resolved_query_monitor_dropped_messages_total"), 0);

  const auto [status, took] = e.Stop();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(linesWith(e.Log(), "Query monitor lost its subscription"), 1) << e.Log();
  EXPECT_EQ(linesWith(e.Log(), "subscribed at " + rr.ResolveDir() + "/io.systemd.Resolve.Monitor again"), 1) << e.Log();
  EXPECT_EQ(linesWith(e.Log(), "refuses"), 0);
}

TEST_P(QueryMonitorReal, DnssecFailuresCountedAndAUserWithoutTheGrantRefused) {
  TARVIK_RESOLVER_UP(rr, true);
  Exporter root("query_monitor: true\n", ExporterEnv());
  ASSERT_TRUE(root.ok) << root.Stderr();
  Exporter nobody("query_monitor: true\n", ExporterEnv(), "nobody");
  ASSERT_TRUE(nobody.ok) << nobody.Stderr();
  Subscriber s(root.Dir(), rr.ResolveDir());
  auto body = root.Until(
      [&](const std::string& b) { return value(b, "resolved_query_monitor_up") == 1 && s.Counts().first == 1; });
  ASSERT_EQ(value(body, "resolved_query_monitor_up"), 1) << root.Log();

  // Outside .test every answer of the upstream is bogus.
  rr.Query({"bogus1.example", "bogus2.example", "fine.test"});
  (void)rr.Resolvectl("query --legend=no -t MX bogus3.example");
  body = Agreed(root, s);
  const auto stream = s.Counts().second;
  const auto service = samples(body, kCounted);
  EXPECT_THAT(differences(service, stream), ::testing::IsEmpty()) << s.Stream();
  EXPECT_GE(service.at("resolved_queries_total{state=\"dnssec-failed\"}"), 3) << s.Stream();
  double results = 0;
  for (const auto& [k, v] : service) results += k.rfind("resolved_query_dnssec_failures_total{", 0) == 0 ? v : 0;
  // 256 and later say why; earlier releases do not.
  if (rr.Version() >= 256) {
    EXPECT_EQ(results, service.at("resolved_queries_total{state=\"dnssec-failed\"}")) << s.Stream();
  } else {
    EXPECT_EQ(results, 0);
  }

  // Another user: the socket's mode on 252, polkit (not running) on 257.
  const auto other = nobody.Scrape();
  EXPECT_EQ(value(other, "resolved_query_monitor_up"), 0);
  EXPECT_EQ(totalLookups(samples(other, kCounted)), 0);
  EXPECT_EQ(root.Stop().first, 0);
  EXPECT_EQ(nobody.Stop().first, 0);
  int warned = 0;
  for (const auto& m : LogMessages(nobody.Log())) {
    if (m.find("refuses its query stream") == std::string::npos) continue;
    ++warned;
    EXPECT_THAT(m, ::testing::StartsWith("[WARNING] "));
    EXPECT_THAT(m, HasSubstr(rr.Version() >= 257 ? "org.varlink.service.PermissionDenied" : "permission denied"));
    EXPECT_THAT(m, HasSubstr("org.freedesktop.resolve1.subscribe-query-results"));
  }
  EXPECT_EQ(warned, 1) << nobody.Log();
  EXPECT_EQ(linesWith(nobody.Log(), "Query monitor subscribed"), 0);
}

INSTANTIATE_TEST_SUITE_P(Releases, QueryMonitorReal, ::testing::ValuesIn(kReleases), ReleaseName);

}  // namespace
}  // namespace e2e
