// The resolver's varlink interfaces through real resolvers of two releases:
// systemd 257 (real-resolved-trixie.sh), whose Monitor has the failure
// counters and server state, and 252 (real-resolved.sh), whose has neither.
// Root only; each suite runs a resolver of its own, in an RR_WORK of its own,
// so they run beside any other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>

#include "harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

const fs::path kTools = fs::path(TARVIK_SOURCE_DIR) / ".." / "shared" / "tools";
// Runs the exporter as another user (package util-linux, as the scripts' unshare).
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// One real resolver, from its script, taken down again at the end.
class RealRelease {
 public:
  RealRelease(std::string script, const std::string& tag) : script_(kTools / script) {
    static std::atomic<int> serial{0};
    work_ = fs::path("/tmp") / ("tarvik-vl" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
  }
  ~RealRelease() {
    if (up_ && !Down()) return;  // something still mounted or running: left for a person to look at
    (void)Shell("rm -rf --one-file-system " + ShellQuoted(work_.string()));
  }
  RealRelease(const RealRelease&) = delete;
  RealRelease& operator=(const RealRelease&) = delete;

  // Why the resolver cannot come up here, or empty when it is up.
  std::string Up() {
    if (::geteuid() != 0) return "a real systemd-resolved needs root";
    if (!fs::exists(script_)) return script_.string() + " is not on this machine";
    fs::create_directories(work_);
    up_ = true;
    auto [out, ok] = Shell(Script("up") + " 2>&1");
    if (!ok) return "the real resolver did not come up:\n" + out;
    for (const auto& line : Lines(Shell(Script("env")).first)) {
      // "export NAME=value   # comment"
      if (line.rfind("export ", 0) != 0) continue;
      const auto eq = line.find('=');
      const auto end = line.find(' ', eq);
      env_[line.substr(7, eq - 7)] = line.substr(eq + 1, end == std::string::npos ? end : end - eq - 1);
    }
    if (env_["RR_RESOLVE_DIR"].empty()) return "the script names no RR_RESOLVE_DIR:\n" + out;
    return {};
  }
  bool Down() {
    const bool trixie = script_.filename() == "real-resolved-trixie.sh";
    const std::string down = Script(trixie ? "purge" : "down") + " 2>&1";
    auto [out, ok] = Shell(down);
    if (!ok && trixie) {
      // Its check for processes left in the resolver's network namespace
      // runs after the namespace is gone, by the namespace's number, which
      // an instance coming up beside it may have been given meanwhile: its
      // processes are then named as left behind. Everything of this one is
      // stopped and unmounted by then, and the second time there is no
      // namespace left to check.
      std::fprintf(stderr, "note: the first purge failed, trying once more:\n%s", out.c_str());
      std::tie(out, ok) = Shell(down);
    }
    EXPECT_TRUE(ok) << out;
    up_ = !ok;
    return ok;
  }

  std::string Script(const std::string& args) const {
    return "RR_WORK=" + ShellQuoted(work_.string()) + " RR_BUS_SOCKET=" + ShellQuoted((work_ / "bus.sock").string()) +
           " bash " + ShellQuoted(script_.string()) + " " + args;
  }
  // The resolver's own command-line tool, on its bus.
  std::pair<std::string, bool> Resolvectl(const std::string& args) const {
    return Shell("DBUS_SYSTEM_BUS_ADDRESS=" + ShellQuoted(Bus()) + " timeout 20 " +
                 ShellQuoted((work_ / "bin" / "resolvectl").string()) + " " + args + " 2>&1");
  }
  std::string Bus() const { return env_.at("DBUS_SYSTEM_BUS_ADDRESS"); }
  std::string ResolveDir() const { return env_.at("RR_RESOLVE_DIR"); }
  std::string ResolvedPid() const { return Lines(ReadFile(work_ / "resolved.pid")).at(0); }
  const fs::path& Work() const { return work_; }
  // What the exporter needs to reach this resolver, over the bus and varlink.
  std::vector<std::string> ExporterEnv() const {
    return {"DBUS_SYSTEM_BUS_ADDRESS=" + Bus(), "TARVIK_RESOLVE_DIR=" + ResolveDir()};
  }

 private:
  fs::path script_;
  fs::path work_;
  bool up_ = false;
  std::map<std::string, std::string> env_;
};

// An exporter reading the resolver over the bus, as root or as another user.
class Exporter {
 public:
  Exporter(const RealRelease& rr, const std::string& extra, const std::string& user = "") {
    box_.WriteConfig("statistics_source: dbus\n" + extra, "info");
    std::vector<std::string> launcher;
    if (!user.empty()) {
      // The user reads its configuration and writes its log.
      (void)Shell("chown -R " + user + " " + ShellQuoted(box_.Dir().string()) + " && chmod 755 " +
                  ShellQuoted(box_.Dir().string()));
      launcher = {kSetpriv, "--reuid=" + user, "--regid=nogroup", "--clear-groups", "--"};
    }
    proc_.emplace(box_, std::vector<std::string>{"--config=" + box_.ConfigPath().string()}, rr.ExporterEnv(), launcher);
    ok = proc_->WaitListening(box_.Port());
  }
  std::string Scrape() { return Get(box_.Port(), "/metrics").body; }
  int Stop() {
    proc_->Signal(SIGTERM);
    return proc_->Wait();
  }
  std::string Log() const { return box_.Log(); }
  std::string Stderr() const { return proc_->Stderr(); }
  bool ok = false;

 private:
  Sandbox box_;
  std::optional<Process> proc_;
};

// The sample lines of a scrape whose name starts with one of the prefixes.
std::set<std::string> linesOf(const std::string& body, std::initializer_list<const char*> prefixes) {
  std::set<std::string> out;
  for (const auto& line : Lines(body)) {
    for (const char* p : prefixes) {
      if (line.rfind(p, 0) == 0) out.insert(line);
    }
  }
  return out;
}

constexpr std::initializer_list<const char*> kMonitorSeries = {"resolved_transaction_timeouts",
                                                               "resolved_failed_responses", "resolved_server_"};

// What the exposition must say, written from the resolver's own tool's JSON
// by a program of its own (python3): the four counters from `statistics`,
// and the server series from `show-server-state`, labels in name order.
constexpr const char* kOracle = R"PY(
import json, sys
stats = json.loads(sys.argv[1])["transactions"]
for name, key in [("resolved_transaction_timeouts_total", "totalTimeouts"),
                  ("resolved_transaction_timeouts_served_stale_total", "totalTimeoutsServedStale"),
                  ("resolved_failed_responses_total", "totalFailedResponses"),
                  ("resolved_failed_responses_served_stale_total", "totalFailedResponsesServedStale")]:
    print(name, stats[key])
def line(name, labels, value):
    text = ",".join('%s="%s"' % (k, labels[k]) for k in sorted(labels))
    print("%s{%s} %s" % (name, text, value))
for s in json.loads(sys.argv[2]):
    link = ""
    if s["Type"] == "link":
        link = s.get("Interface") or str(s["InterfaceIndex"])
    id = {"server": s["Server"], "type": s["Type"], "link": link}
    line("resolved_server_info", dict(id, verified_feature_level=s["VerifiedFeatureLevel"],
         possible_feature_level=s["PossibleFeatureLevel"], dnssec_mode=s["DNSSECMode"]), 1)
    line("resolved_server_dnssec_supported", id, int(s["DNSSECSupported"]))
    line("resolved_server_failed_attempts", dict(id, transport="udp"), s["FailedUDPAttempts"])
    line("resolved_server_failed_attempts", dict(id, transport="tcp"), s["FailedTCPAttempts"])
    line("resolved_server_received_udp_fragment_max_bytes", id, s["ReceivedUDPFragmentMax"])
    for anomaly, key in [("truncated", "PacketTruncated"), ("bad_opt", "PacketBadOpt"),
                         ("rrsig_missing", "PacketRRSIGMissing"), ("invalid", "PacketInvalid"),
                         ("do_off", "PacketDoOff")]:
        line("resolved_server_packet_anomaly", dict(id, anomaly=anomaly), int(s[key]))
)PY";

// One resolver of a release for all the tests of a suite. Release names its
// script and a tag for its work folder.
template <class Release>
class ReleaseSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rr_ = new RealRelease(Release::kScript, Release::kTag);
    // The host's own resolver is whatever release the host has: a suite of
    // releases before 255 has nothing to meet on a newer host, whose
    // release the other suite's resolver covers.
    if (const int host = HostRelease(); Release::kBelow != 0 && host >= Release::kBelow) {
      wrongRelease_ = "this host's systemd-resolved is " + std::to_string(host) +
                      ", these tests are of releases before " + std::to_string(Release::kBelow);
      return;
    }
    why_ = rr_->Up();
  }
  // The release of the host's systemd, which is the one real-resolved.sh
  // fetches the resolver of; 0 if unknown.
  static int HostRelease() {
    static const std::regex version(R"(^([0-9]+))");
    const std::string out =
        Shell("dpkg-query -W -f='${Version}' libsystemd-shared 2>/dev/null || dpkg-query -W -f='${Version}' systemd")
            .first;
    std::smatch m;
    return std::regex_search(out, m, version) ? std::stoi(m[1]) : 0;
  }
  static void TearDownTestSuite() {
    delete rr_;
    rr_ = nullptr;
  }
  void SetUp() override {
    if (const auto missing = RealResolvedMissing(); !missing.empty()) TARVIK_SKIP_MISSING(missing);
    if (!wrongRelease_.empty()) GTEST_SKIP() << wrongRelease_;
    if (!why_.empty()) {
      if (const auto missing = RealResolvedMissing(why_); !missing.empty()) TARVIK_SKIP_MISSING(missing);
      if (::geteuid() == 0 && ::tarvik_test::InCi()) GTEST_FAIL() << why_;
      GTEST_SKIP() << why_;
    }
  }
  static inline RealRelease* rr_ = nullptr;
  static inline std::string why_;
  static inline std::string wrongRelease_;
};

struct Trixie {
  static constexpr const char* kScript = "real-resolved-trixie.sh";
  static constexpr const char* kTag = "257";
  static constexpr int kBelow = 0;  // its own chroot: always 257
};
struct Bookworm {
  static constexpr const char* kScript = "real-resolved.sh";
  static constexpr const char* kTag = "252";
  static constexpr int kBelow = 255;  // the host's: 252 on Debian 12
};

class VarlinkReal257 : public ReleaseSuite<Trixie> {
 protected:
  // The oracle's lines for the resolver as it is now.
  static std::set<std::string> ResolverSays() {
    auto [stats, ok1] = rr_->Resolvectl("statistics --json=short");
    auto [servers, ok2] = rr_->Resolvectl("show-server-state --json=short");
    EXPECT_TRUE(ok1 && ok2) << stats << servers;
    auto [out, ok] =
        Shell("python3 -c " + ShellQuoted(kOracle) + " " + ShellQuoted(stats) + " " + ShellQuoted(servers) + " 2>&1");
    EXPECT_TRUE(ok) << out;
    auto lines = Lines(out);
    return {lines.begin(), lines.end()};
  }
};

TEST_F(VarlinkReal257, CountersAndServersAreTheResolversOwn) {
  // Fallback servers, from a drop-in the resolver reloads, and servers of a
  // link of its own namespace.
  WriteFile(rr_->Work() / "root" / "run" / "systemd" / "resolved.conf.d" / "95-tarvik-fallback.conf",
            "[Resolve]\nFallbackDNS=192.0.2.98 192.0.2.99:5353\n", fs::perms(0644));
  ASSERT_TRUE(Shell("kill -HUP " + rr_->ResolvedPid()).second);
  ASSERT_TRUE(rr_->Resolvectl("dns rr0 127.0.0.1:5300 198.51.100.1").second);
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    if (rr_->Resolvectl("show-server-state --json=short").first.find("fallback") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }

  Exporter e(*rr_, "");
  ASSERT_TRUE(e.ok) << e.Stderr();
  // Lookups that succeed, and some that time out: their transactions keep
  // timing out for as long as the resolver tries.
  (void)Shell(rr_->Script("query ok1.test ok2.test ok1.test") + " >/dev/null 2>&1");
  (void)Shell(rr_->Script("query drop1.test drop2.test") + " >/dev/null 2>&1");
  for (auto until = Clock::now() + 30s; Clock::now() < until;) {
    if (rr_->Resolvectl("statistics --json=short").first.find("\"totalTimeouts\":0,") == std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }

  // The resolver's figures move while it retries: compared when they stood
  // still across the scrape.
  bool compared = false;
  for (int attempt = 0; attempt < 30 && !compared; ++attempt) {
    const auto before = ResolverSays();
    const auto body = e.Scrape();
    const auto after = ResolverSays();
    if (before != after) continue;
    compared = true;
    EXPECT_EQ(linesOf(body, kMonitorSeries), before) << body;
    // Timeouts were counted, and servers of each type are there.
    EXPECT_THAT(body, Not(HasSubstr("resolved_transaction_timeouts_total 0\n")));
    for (const char* type : {"type=\"system\"", "type=\"fallback\"", "type=\"link\""}) {
      EXPECT_THAT(body, HasSubstr(type)) << body;
    }
    EXPECT_THAT(body, HasSubstr("link=\"rr0\",server=\"198.51.100.1\",type=\"link\""));
    // The bus's numbers are there too.
    EXPECT_THAT(body, HasSubstr("resolved_up 1\n"));
  }
  EXPECT_TRUE(compared) << "the resolver's figures never stood still across a scrape";
  ASSERT_EQ(e.Stop(), 0);
  EXPECT_THAT(e.Log(), Not(HasSubstr("Monitor")));

  (void)rr_->Resolvectl("revert rr0");
}

TEST_F(VarlinkReal257, AUserTheResolverRefusesGetsTheBusNumbersAndOneLine) {
  Exporter e(*rr_, "", "nobody");
  ASSERT_TRUE(e.ok) << e.Stderr() << e.Log();
  std::string body;
  for (int i = 0; i < 4; ++i) body = e.Scrape();
  EXPECT_THAT(linesOf(body, kMonitorSeries), IsEmpty()) << body;
  EXPECT_EQ(linesOf(body, {"cache_info{", "dns_sec_info{", "transactions_info{"}).size(), 9u) << body;
  EXPECT_THAT(body, HasSubstr("resolved_up 1\n"));
  ASSERT_EQ(e.Stop(), 0);
  int lines = 0;
  for (const auto& m : LogMessages(e.Log())) {
    if (m.find("refuses its Monitor interface") == std::string::npos) continue;
    ++lines;
    EXPECT_THAT(m, ::testing::StartsWith("[INFO] "));
    EXPECT_THAT(m, HasSubstr("org.varlink.service.PermissionDenied"));
    EXPECT_THAT(m, HasSubstr("org.freedesktop.resolve1.dump-statistics"));
  }
  EXPECT_EQ(lines, 1) << e.Log();
}

// The probe names it looks up in every probe test: one answered, one never
// answered, one the resolver refuses itself.
constexpr const char* kProbe = "probe:\n  names: [ok.test, drop1.test, nx.invalid]\n  interval: 1s\n  timeout: 1s\n";

std::map<std::string, double> probeResults(const std::string& body) {
  std::map<std::string, double> out;
  for (const auto& line : Lines(body)) {
    if (line.rfind("resolved_probe_results_total{", 0) != 0) continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}
std::string probeResult(const std::string& name, const std::string& r) {
  return "resolved_probe_results_total{name=\"" + name + "\",result=\"" + r + "\"}";
}

// Runs the probe until each name has a result; the results then.
std::map<std::string, double> probeUntilAnswered(Exporter& e) {
  std::map<std::string, double> s;
  for (auto until = Clock::now() + 20s; Clock::now() < until;) {
    s = probeResults(e.Scrape());
    if (s[probeResult("ok.test", "success")] >= 2 && s[probeResult("drop1.test", "timeout")] >= 1 &&
        s[probeResult("nx.invalid", "nxdomain")] >= 1) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  return s;
}

void expectProbeOverVarlink(Exporter& e, const RealRelease& rr) {
  auto s = probeUntilAnswered(e);
  EXPECT_GE(s[probeResult("ok.test", "success")], 2) << e.Log();
  EXPECT_GE(s[probeResult("drop1.test", "timeout")], 1) << e.Log();
  EXPECT_GE(s[probeResult("nx.invalid", "nxdomain")], 1) << e.Log();
  EXPECT_EQ(s[probeResult("ok.test", "other")], 0) << e.Log();
  ASSERT_EQ(e.Stop(), 0);
  int said = 0;
  for (const auto& m : LogMessages(e.Log())) {
    said += m == "[INFO] Probe looks names up over varlink at " + rr.ResolveDir() +
                     "/io.systemd.Resolve, as programs on the host do through nss-resolve";
  }
  EXPECT_EQ(said, 1) << e.Log();
  EXPECT_THAT(e.Log(), Not(HasSubstr("over the bus")));
}

TEST_F(VarlinkReal257, TheProbeGoesOverVarlinkForAnyUser) {
  // Unprivileged on every release that has the socket.
  for (const std::string user : {"", "nobody"}) {
    SCOPED_TRACE(user.empty() ? "root" : user);
    Exporter e(*rr_, kProbe, user);
    ASSERT_TRUE(e.ok) << e.Stderr();
    expectProbeOverVarlink(e, *rr_);
  }
}

using VarlinkReal252 = ReleaseSuite<Bookworm>;

TEST_F(VarlinkReal252, NoNewSeriesAndNoNewLineAsRootOrNot) {
  (void)Shell(rr_->Script("query ok1.test") + " >/dev/null 2>&1");
  // Root reaches the Monitor, which lacks the methods; another user is kept
  // off the socket, and the resolver cannot say its release.
  for (const std::string user : {"", "nobody"}) {
    SCOPED_TRACE(user.empty() ? "root" : user);
    Exporter e(*rr_, "", user);
    ASSERT_TRUE(e.ok) << e.Stderr();
    std::string body;
    for (int i = 0; i < 3; ++i) body = e.Scrape();
    EXPECT_THAT(linesOf(body, kMonitorSeries), IsEmpty()) << body;
    EXPECT_EQ(linesOf(body, {"cache_info{", "dns_sec_info{", "transactions_info{"}).size(), 9u) << body;
    EXPECT_THAT(body, HasSubstr("resolved_up 1\n"));
    ASSERT_EQ(e.Stop(), 0);
    for (const auto& m : LogMessages(e.Log())) {
      EXPECT_THAT(m, Not(HasSubstr("Monitor")));
      EXPECT_THAT(m, Not(HasSubstr("varlink")));
    }
  }
}

TEST_F(VarlinkReal252, TheProbeGoesOverVarlink) {
  Exporter e(*rr_, kProbe);
  ASSERT_TRUE(e.ok) << e.Stderr();
  expectProbeOverVarlink(e, *rr_);
}

}  // namespace
}  // namespace e2e
