// Scrapes with `statistics_source: dbus`. Failures of the bus are checked
// everywhere; the RealResolver suites run a real systemd-resolved on a private
// bus (root only, several seconds each; filter them out with
// --gtest_filter=-RealResolver*) and compare both sources with what the real
// statistics tool prints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <set>

#include "fixtures/resolver.h"
#include "harness.h"
#include "real_resolver.h"

namespace e2e {
namespace {

using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

const std::string kGet = "[ERROR] Failed to get systemd-resolved stats: ";
const std::string kStatusOnly =
    "# HELP exporter_status exporter status\n# TYPE exporter_status gauge\nexporter_status 1\n";
// What a D-Bus scrape carries when the resolver could not be read.
const std::string kStatusAndDown =
    kStatusOnly +
    "# HELP resolved_up 1 when this scrape read all nine statistics from systemd-resolved over the bus, else 0\n"
    "# TYPE resolved_up gauge\nresolved_up 0\n";

// The nine statistics in a scrape, under the tool's names.
std::map<std::string, double> scraped(const std::string& body) {
  static const std::map<std::string, std::string> names = {
      {"cache_info{type=\"size\"}", "Current Cache Size"},
      {"cache_info{type=\"hits\"}", "Cache Hits"},
      {"cache_info{type=\"misses\"}", "Cache Misses"},
      {"dns_sec_info{type=\"secure\"}", "Secure"},
      {"dns_sec_info{type=\"insecure\"}", "Insecure"},
      {"dns_sec_info{type=\"bogus\"}", "Bogus"},
      {"dns_sec_info{type=\"Indeterminate\"}", "Indeterminate"},
      {"transactions_info{type=\"current\"}", "Current Transactions"},
      {"transactions_info{type=\"total\"}", "Total Transactions"},
  };
  std::map<std::string, double> out;
  for (const auto& line : Lines(body)) {
    auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    auto it = names.find(line.substr(0, space));
    if (it != names.end()) out[it->second] = std::stod(line.substr(space + 1));
  }
  return out;
}

std::vector<std::string> errorLines(const std::string& log) {
  std::vector<std::string> out;
  for (const auto& m : LogMessages(log)) {
    if (m.rfind("[ERROR]", 0) == 0) out.push_back(m);
  }
  return out;
}

// The exporter on a sandbox whose configuration picks the source.
struct Exporter {
  Exporter(const std::string& source, std::vector<std::string> env) {
    box.WriteConfig("statistics_source: " + source + "\n");
    proc = std::make_unique<Process>(box, std::vector<std::string>{"--config=" + box.ConfigPath().string()},
                                     std::move(env));
    ok = proc->WaitListening(box.Port());
  }
  ~Exporter() {
    proc->Signal(SIGTERM);
    proc->Wait();
  }
  HttpResponse Scrape() const { return Get(box.Port(), "/metrics"); }

  Sandbox box;
  std::unique_ptr<Process> proc;
  bool ok = false;
};

// A unix socket that takes connections and never answers.
class SilentBus {
 public:
  explicit SilentBus(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
  }
  ~SilentBus() { ::close(fd_); }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;
  bool Ok() const { return ok_; }
  std::string Address() const { return "unix:path=" + path_.string(); }

 private:
  fs::path path_;
  int fd_ = -1;
  bool ok_ = false;
};

// Bus down or stuck: the scrape still answers, with the status gauge and
// resolved_up 0 only; the scrape logs the bus failure once and each family
// its missing statistics.
TEST(DbusSource, BusDownOrStuckLeavesOnlyTheStatus) {
  Sandbox scratch;
  SilentBus stuck(scratch.Dir() / "stuck");
  ASSERT_TRUE(stuck.Ok());
  const std::string missing = "unix:path=" + (scratch.Dir() / "missing").string();
  struct Case {
    const char* name;
    std::string address;
    std::string failure;
  };
  const Case cases[] = {
      {"bus down", missing, kGet + "cannot connect to the bus at " + missing + ": No such file or directory"},
      {"bus stuck", stuck.Address(), kGet + "timed out after 2000ms waiting for the bus at " + stuck.Address()},
  };
  for (const auto& c : cases) {
    Exporter e("dbus", {"DBUS_SYSTEM_BUS_ADDRESS=" + c.address});
    ASSERT_TRUE(e.ok) << c.name << ": " << e.proc->Stderr();
    auto r = e.Scrape();
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, kStatusAndDown) << c.name;
    const auto errors = errorLines(e.box.Log());
    ASSERT_THAT(errors, SizeIs(10)) << c.name;
    EXPECT_EQ(errors[0], c.failure) << c.name;
    EXPECT_EQ(errors[3], "[ERROR] get Cache Misses failed") << c.name;
    EXPECT_EQ(errors[9], "[ERROR] get Total Transactions failed") << c.name;
    EXPECT_EQ(e.box.ToolRuns(), 0) << c.name;
  }
}

// The bus library is mapped only into a process that reads through the bus.
TEST(DbusSource, BusLibraryIsLoadedOnlyForTheDbusSource) {
  Sandbox scratch;
  const std::string missing = "unix:path=" + (scratch.Dir() / "missing").string();
  for (const std::string source : {"tool", "dbus"}) {
    Exporter e(source, {"DBUS_SYSTEM_BUS_ADDRESS=" + missing});
    ASSERT_TRUE(e.ok) << source << ": " << e.proc->Stderr();
    EXPECT_EQ(e.Scrape().status, 200) << source;
    const std::string maps = ReadFile(fs::path("/proc") / std::to_string(e.proc->Pid()) / "maps");
    ASSERT_FALSE(maps.empty()) << source;
    EXPECT_EQ(maps.find("/libsystemd.so") != std::string::npos, source == "dbus") << source;
  }
}

// auto follows PATH on each scrape: with the tool there, the scrape is
// exactly the tool's; without it, the bus's, and when the bus fails too, the
// failure names both attempts.
TEST(DbusSource, AutoTakesTheToolWhileItIsOnPath) {
  Sandbox scratch;
  const std::string missing = "unix:path=" + (scratch.Dir() / "missing").string();
  Exporter e("auto", {"DBUS_SYSTEM_BUS_ADDRESS=" + missing});
  ASSERT_TRUE(e.ok) << e.proc->Stderr();
  e.box.WriteTool(fixtures::kToolOutput);
  EXPECT_EQ(e.Scrape().body, fixtures::kExposition);
  EXPECT_EQ(e.box.ToolRuns(), 3);
  EXPECT_THAT(errorLines(e.box.Log()), SizeIs(0));

  fs::remove(e.box.Dir() / "bin" / "systemd-resolve");
  EXPECT_EQ(e.Scrape().body, kStatusAndDown);
  EXPECT_EQ(e.box.ToolRuns(), 3);
  const auto errors = errorLines(e.box.Log());
  ASSERT_THAT(errors, SizeIs(10));
  EXPECT_EQ(errors[0], kGet + R"(tool: exec: "systemd-resolve": executable file not found in $PATH; D-Bus: )" +
                           "cannot connect to the bus at " + missing + ": No such file or directory");
}

// --- A real resolver on a private bus, through the helper script.

class RealResolverBase : public ::testing::Test {
 protected:
  static void Up() {
    skip_.clear();
    missing_ = false;
    if (::geteuid() != 0) {
      skip_ = "running a real systemd-resolved needs root";
      return;
    }
    const char* override = std::getenv("TARVIK_REAL_RESOLVED");
    script_ = override ? override : TARVIK_SOURCE_DIR "/../shared/tools/real-resolved.sh";
    if (!fs::exists(script_)) {
      skip_ = "no real-resolved.sh at " + script_ + " (set TARVIK_REAL_RESOLVED)";
      return;
    }
    skip_ = RealResolvedMissing();
    if (!skip_.empty()) {
      missing_ = true;
      return;
    }
    work_ = "/tmp/tarvik-real-resolved-" + std::to_string(::getpid());
    auto [out, ok] = Shell(Script("up") + " 2>&1");
    up_ = true;  // whatever came up is torn down again
    if (!ok) {
      skip_ = "the real resolver did not come up here:\n" + out;
      missing_ = !RealResolvedMissing(out).empty();
    }
  }
  static void Down() {
    if (up_) (void)Shell(Script("down") + " 2>&1");
    up_ = false;
    std::error_code ec;
    if (!work_.empty()) fs::remove_all(work_, ec);
    fs::remove_all(work_ + "-bus", ec);
  }
  void SetUp() override {
    if (!skip_.empty() && missing_) TARVIK_SKIP_MISSING(skip_);
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static std::string Script(const std::string& args) {
    return "RR_WORK=" + ShellQuoted(work_) + " RR_BUS_SOCKET=" + ShellQuoted(work_ + "-bus/socket") + " bash " +
           ShellQuoted(script_) + " " + args;
  }
  static std::string BusAddress() { return "unix:path=" + work_ + "-bus/socket"; }
  static std::vector<std::string> Env() { return {"DBUS_SYSTEM_BUS_ADDRESS=" + BusAddress()}; }

  // The real statistics tool's own numbers.
  static std::map<std::string, double> ToolPrints() {
    auto [out, ok] = Shell("DBUS_SYSTEM_BUS_ADDRESS=" + ShellQuoted(BusAddress()) + " " +
                           ShellQuoted(work_ + "/bin/systemd-resolve") + " --statistics");
    EXPECT_TRUE(ok) << out;
    std::map<std::string, double> stats;
    static const std::regex line(R"(^\s*([A-Za-z ]+):\s*([0-9]+)\s*$)");
    for (const auto& l : Lines(out)) {
      std::smatch m;
      if (std::regex_match(l, m, line)) stats[m[1]] = std::stod(m[2]);
    }
    return stats;
  }
  static void Query(const std::vector<std::string>& names) {
    std::string args = "query";
    for (const auto& n : names) args += " " + n;
    (void)Shell(Script(args) + " >/dev/null 2>&1");
  }
  // Puts the real tool first on the exporter's search path.
  static void LinkTool(const Exporter& e) {
    fs::create_symlink(work_ + "/bin/systemd-resolve", e.box.Dir() / "bin" / "systemd-resolve");
  }

  static inline std::string skip_, script_, work_;
  static inline bool up_ = false;
  static inline bool missing_ = false;  // skip_ is for a program scripts/deps installs
};

class RealResolver : public RealResolverBase {
 protected:
  static void SetUpTestSuite() { Up(); }
  static void TearDownTestSuite() { Down(); }
};

TEST_F(RealResolver, BothSourcesAgreeWithTheToolAndFollowQueries) {
  Exporter dbus("dbus", Env());
  Exporter tool("tool", Env());
  LinkTool(tool);
  ASSERT_TRUE(dbus.ok && tool.ok) << dbus.proc->Stderr() << tool.proc->Stderr();

  Query({"one.test", "two.test"});
  auto before = ToolPrints();
  ASSERT_THAT(before, SizeIs(9));
  EXPECT_EQ(scraped(dbus.Scrape().body), before);
  EXPECT_EQ(scraped(tool.Scrape().body), before);

  // New names are misses and transactions; asking again is served from the cache.
  Query({"three.test", "four.test", "five.test"});
  Query({"three.test", "four.test"});
  auto after = scraped(dbus.Scrape().body);
  EXPECT_EQ(after, ToolPrints());
  EXPECT_EQ(scraped(tool.Scrape().body), after);
  EXPECT_GT(after["Total Transactions"], before["Total Transactions"]);
  EXPECT_GT(after["Cache Misses"], before["Cache Misses"]);
  EXPECT_GT(after["Cache Hits"], before["Cache Hits"]);
  EXPECT_GT(after["Current Cache Size"], before["Current Cache Size"]);

  EXPECT_THAT(errorLines(dbus.box.Log()), SizeIs(0));
  EXPECT_THAT(errorLines(tool.box.Log()), SizeIs(0));
}

// The resolver goes away while the bus stays: the scrape reports the bus's
// answer, the status gauge and resolved_up 0.
class RealResolverStopped : public RealResolverBase {
 protected:
  static void SetUpTestSuite() { Up(); }
  static void TearDownTestSuite() { Down(); }
};

TEST_F(RealResolverStopped, ScrapeAnswersWithTheStatusOnly) {
  Exporter dbus("dbus", Env());
  ASSERT_TRUE(dbus.ok) << dbus.proc->Stderr();
  EXPECT_THAT(scraped(dbus.Scrape().body), SizeIs(9));

  // Stop the resolver the script started, by the pid it recorded.
  const std::string pid = Lines(ReadFile(work_ + "/resolved.pid")).at(0);
  ASSERT_TRUE(Shell("kill " + pid + " && for i in $(seq 50); do kill -0 " + pid +
                    " 2>/dev/null || exit 0; sleep 0.1; done; exit 1")
                  .second);

  auto r = dbus.Scrape();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kStatusAndDown);
  const auto errors = errorLines(dbus.box.Log());
  ASSERT_THAT(errors, SizeIs(10));
  EXPECT_THAT(errors[0], StartsWith(kGet));
  EXPECT_THAT(errors[0], HasSubstr("org.freedesktop.resolve1"));
}

// The resolver's state through a real resolver: a link added, its DNSSEC and
// DNS-over-TLS modes changed between scrapes and the link removed, the
// resolver stopped and then restarted with other settings.
class RealResolverState : public RealResolverBase {
 protected:
  static void SetUpTestSuite() { Up(); }
  static void TearDownTestSuite() { Down(); }

  static std::string ResolverPid() { return Lines(ReadFile(work_ + "/resolved.pid")).at(0); }
  // A command in the resolver's network namespace.
  static bool InResolverNet(const std::string& command) {
    auto [out, ok] = Shell("nsenter -t " + ResolverPid() + " -n " + command + " 2>&1");
    EXPECT_TRUE(ok) << command << ": " << out;
    return ok;
  }
  // The real resolvectl, on the resolver's bus.
  static bool Resolvectl(const std::string& args) {
    auto [out, ok] = Shell("DBUS_SYSTEM_BUS_ADDRESS=" + ShellQuoted(BusAddress()) + " timeout 10 " +
                           ShellQuoted(work_ + "/bin/resolvectl") + " " + args + " 2>&1");
    EXPECT_TRUE(ok) << "resolvectl " << args << ": " << out;
    return ok;
  }
};

// The state families' sample lines.
std::set<std::string> stateOf(const std::string& body) {
  std::set<std::string> out;
  for (const auto& line : Lines(body)) {
    if (line.starts_with("resolved_")) out.insert(line);
  }
  return out;
}

// The exporter names a link as its own network namespace does; the
// resolver's links live in another one here.
std::string linkLabel(int ifindex) {
  char name[IF_NAMESIZE] = {};
  return ::if_indextoname(static_cast<unsigned>(ifindex), name) != nullptr ? name : std::to_string(ifindex);
}

TEST_F(RealResolverState, LinksSettingsStopAndRestart) {
  // No statistics tool on the exporter's PATH: auto reads the bus.
  Exporter e("auto", Env());
  ASSERT_TRUE(e.ok) << e.proc->Stderr();
  Query({"first.test"});  // gives the global scope a current server

  std::string body = e.Scrape().body;
  EXPECT_THAT(stateOf(body), IsSupersetOf({
                                 std::string("resolved_up 1"),
                                 // 127.0.0.1 is listed with the loopback's index, yet global.
                                 std::string("resolved_dns_servers 1"),
                                 std::string(R"(resolved_current_dns_server_info{server="127.0.0.1:5300"} 1)"),
                                 std::string("resolved_fallback_dns_server_in_use 0"),
                                 std::string("resolved_dnssec_supported 0"),
                                 std::string(R"(resolved_link_dns_servers{link="lo"} 0)"),
                             }))
      << body;
  EXPECT_THAT(body, ContainsRegex(R"(resolved_settings_info\{dns_over_tls="no",dns_stub_listener="yes",dnssec="no",)"
                                  R"(llmnr="no",multicast_dns="no",resolv_conf_mode="[a-z]+"\} 1)"));

  // A link of the resolver's own, with two servers and its own modes, made
  // only where the resolver has a network namespace of its own: this
  // process's links are not the test's to change.
  std::error_code ec;
  if (fs::read_symlink("/proc/" + ResolverPid() + "/ns/net", ec) == fs::read_symlink("/proc/self/ns/net", ec)) {
    GTEST_SKIP() << "the resolver runs in this network namespace; no link is added to it";
  }
  const std::string link = linkLabel(4242);
  const std::string of = "link=\"" + link + "\"";
  ASSERT_TRUE(InResolverNet("ip link add tvk0 index 4242 type veth peer name tvk1 index 4243"));
  ASSERT_TRUE(InResolverNet("ip link set tvk1 up") && InResolverNet("ip link set tvk0 up") &&
              InResolverNet("ip addr add 192.0.2.2/24 dev tvk0"));
  ASSERT_TRUE(Resolvectl("dns 4242 192.0.2.53 2001:db8::53") && Resolvectl("default-route 4242 yes") &&
              Resolvectl("dnssec 4242 allow-downgrade") && Resolvectl("dnsovertls 4242 opportunistic"));
  body = e.Scrape().body;
  EXPECT_THAT(stateOf(body),
              IsSupersetOf({
                  "resolved_link_settings_info{dns_over_tls=\"opportunistic\",dnssec=\"allow-downgrade\"," + of + "} 1",
                  "resolved_link_dns_servers{" + of + "} 2", "resolved_link_default_route{" + of + "} 1",
                  std::string("resolved_dns_servers 1"),  // the link's servers are not global ones
              }))
      << body;

  // A lookup on the link makes one of its servers current (it gets no answer).
  (void)Shell("DBUS_SYSTEM_BUS_ADDRESS=" + ShellQuoted(BusAddress()) + " timeout 3 " +
              ShellQuoted(work_ + "/bin/resolvectl") + " query -i 4242 on.link.example >/dev/null 2>&1");
  const std::string current =
      "resolved_link_current_dns_server_info[{]" + of + ",server=\"(192[.]0[.]2[.]53|2001:db8::53)\"[}] 1";
  EXPECT_THAT(e.Scrape().body, ContainsRegex(current));

  ASSERT_TRUE(Resolvectl("dnssec 4242 no") && Resolvectl("dnsovertls 4242 yes"));
  auto state = stateOf(e.Scrape().body);
  EXPECT_THAT(state, Contains("resolved_link_settings_info{dns_over_tls=\"yes\",dnssec=\"no\"," + of + "} 1"));
  EXPECT_THAT(state, Contains("resolved_link_dnssec_supported{" + of + "} 0"));
  EXPECT_THAT(state, Not(Contains(HasSubstr("dnssec=\"allow-downgrade\"," + of))));

  ASSERT_TRUE(InResolverNet("ip link del tvk0"));  // its peer goes with it
  state = stateOf(e.Scrape().body);
  EXPECT_THAT(state, Not(Contains(HasSubstr(of))));
  EXPECT_THAT(state, Not(Contains(HasSubstr("link=\"" + linkLabel(4243) + "\""))));
  EXPECT_THAT(state, Contains("resolved_up 1"));

  // Stopped, the resolver costs the scrape one bus deadline.
  ASSERT_TRUE(Shell("kill -STOP " + ResolverPid()).second);
  const auto start = std::chrono::steady_clock::now();
  auto r = e.Scrape();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(Shell("kill -CONT " + ResolverPid()).second);
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_EQ(r.body, kStatusAndDown);
  EXPECT_THAT(stateOf(e.Scrape().body), Contains("resolved_up 1"));

  // Restarted with DNSSEC on: the exporter keeps running and follows. The
  // first scrape may find its connection to the old bus gone.
  ASSERT_TRUE(Shell(Script("down") + " >/dev/null 2>&1").second);
  auto [out, ok] = Shell("RR_DNSSEC=yes " + Script("up") + " 2>&1");
  ASSERT_TRUE(ok) << out;
  body = e.Scrape().body;
  if (!stateOf(body).contains("resolved_up 1")) body = e.Scrape().body;
  EXPECT_THAT(stateOf(body), Contains("resolved_up 1")) << body;
  EXPECT_THAT(body,
              ContainsRegex(R"(resolved_settings_info\{dns_over_tls="no",dns_stub_listener="yes",dnssec="yes",)"));
}

}  // namespace
}  // namespace e2e
