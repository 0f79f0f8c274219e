// Scrapes with `statistics_source: dbus`. Failures of the bus are checked
// everywhere; the RealResolver suites run a real systemd-resolved on a private
// bus (root only, several seconds each; filter them out with
// --gtest_filter=-RealResolver*) and compare both sources with what the real
// statistics tool prints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <map>
#include <regex>

#include "harness.h"

namespace e2e {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

const std::string kGet = "[ERROR] Failed to get systemd-resolved stats: ";
const std::string kStatusOnly =
    "# HELP exporter_status exporter status\n# TYPE exporter_status gauge\nexporter_status 1\n";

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

// Bus down or stuck: the scrape still answers, with the status gauge only, and
// each resolver family logs the bus failure once and its missing statistics.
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
      // Whether a family waited for the bus or for the one before it depends
      // on how the registry runs them; both end by the deadline.
      {"bus stuck", stuck.Address(), kGet + "timed out after 2000ms waiting for "},
  };
  for (const auto& c : cases) {
    Exporter e("dbus", {"DBUS_SYSTEM_BUS_ADDRESS=" + c.address});
    ASSERT_TRUE(e.ok) << c.name << ": " << e.proc->Stderr();
    auto r = e.Scrape();
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, kStatusOnly) << c.name;
    const auto errors = errorLines(e.box.Log());
    ASSERT_THAT(errors, SizeIs(12)) << c.name;
    for (size_t i : {0, 4, 9}) EXPECT_THAT(errors[i], StartsWith(c.failure)) << c.name;
    EXPECT_EQ(errors[3], "[ERROR] get Cache Misses failed") << c.name;
    EXPECT_EQ(errors[11], "[ERROR] get Total Transactions failed") << c.name;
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

// --- A real resolver on a private bus, through the helper script.

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command; its standard output, and whether it exited with 0.
std::pair<std::string, bool> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {"", false};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return {out, ::pclose(p) == 0};
}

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
    auto [out, ok] = run(Script("up") + " 2>&1");
    up_ = true;  // whatever came up is torn down again
    if (!ok) {
      skip_ = "the real resolver did not come up here:\n" + out;
      missing_ = !RealResolvedMissing(out).empty();
    }
  }
  static void Down() {
    if (up_) (void)run(Script("down") + " 2>&1");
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
    return "RR_WORK=" + shellQuote(work_) + " RR_BUS_SOCKET=" + shellQuote(work_ + "-bus/socket") + " bash " +
           shellQuote(script_) + " " + args;
  }
  static std::string BusAddress() { return "unix:path=" + work_ + "-bus/socket"; }
  static std::vector<std::string> Env() { return {"DBUS_SYSTEM_BUS_ADDRESS=" + BusAddress()}; }

  // The real statistics tool's own numbers.
  static std::map<std::string, double> ToolPrints() {
    auto [out, ok] = run("DBUS_SYSTEM_BUS_ADDRESS=" + shellQuote(BusAddress()) + " " +
                         shellQuote(work_ + "/bin/systemd-resolve") + " --statistics");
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
    (void)run(Script(args) + " >/dev/null 2>&1");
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
// answer and only the status gauge, and the tool fails alike.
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
  ASSERT_TRUE(run("kill " + pid + " && for i in $(seq 50); do kill -0 " + pid +
                  " 2>/dev/null || exit 0; sleep 0.1; done; exit 1")
                  .second);

  auto r = dbus.Scrape();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kStatusOnly);
  const auto errors = errorLines(dbus.box.Log());
  ASSERT_THAT(errors, SizeIs(12));
  EXPECT_THAT(errors[0], StartsWith(kGet));
  EXPECT_THAT(errors[0], HasSubstr("org.freedesktop.resolve1"));
}

}  // namespace
}  // namespace e2e
