// The statistics sources over the bus: `statistics_source: dbus`, and the
// default, auto, which asks the bus first. Failures of the bus are checked
// everywhere; the RealResolver suites run real systemd-resolved releases on
// private buses (root only, a few seconds each; filter them out with
// --gtest_filter=-*RealResolver*) and hold every source to what the
// resolver's own resolvectl and its bus properties say.
#include <arpa/inet.h>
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
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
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
Statistics scraped(const std::string& body) {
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
  Statistics out;
  for (const auto& line : Lines(body)) {
    auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    auto it = names.find(line.substr(0, space));
    if (it != names.end()) out[it->second] = std::stod(line.substr(space + 1));
  }
  return out;
}

// Log lines at a level, as "[LEVEL] message".
std::vector<std::string> linesAt(const std::string& level, const std::string& log) {
  std::vector<std::string> out;
  for (const auto& m : LogMessages(log)) {
    if (m.rfind("[" + level + "]", 0) == 0) out.push_back(m);
  }
  return out;
}
std::vector<std::string> errorLines(const std::string& log) { return linesAt("ERROR", log); }

// The exporter on a sandbox whose configuration picks the source; an empty
// source leaves the key out.
struct Exporter {
  Exporter(const std::string& source, std::vector<std::string> env, const std::string& level = "debug") {
    box.WriteConfig(source.empty() ? "" : "statistics_source: " + source + "\n", level);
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
// resolved_up 0 only; the first failing scrape logs the failure in one line,
// the next ones nothing.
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
    for (int scrape = 0; scrape < 2; ++scrape) {
      auto r = e.Scrape();
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_EQ(r.body, kStatusAndDown) << c.name;
    }
    EXPECT_THAT(errorLines(e.box.Log()), ElementsAre(c.failure)) << c.name;
    EXPECT_EQ(e.box.ToolRuns(), 0) << c.name;
  }
}

// The bus library is mapped only into a process that reads through the bus:
// not by the tool, nor by the default where no bus socket exists.
TEST(DbusSource, BusLibraryIsLoadedOnlyWhenTheBusIsRead) {
  Sandbox scratch;
  const std::string missing = "unix:path=" + (scratch.Dir() / "missing").string();
  for (const std::string source : {"tool", "dbus", "auto", ""}) {
    Exporter e(source, {"DBUS_SYSTEM_BUS_ADDRESS=" + missing});
    ASSERT_TRUE(e.ok) << source << ": " << e.proc->Stderr();
    EXPECT_EQ(e.Scrape().status, 200) << source;
    const std::string maps = ReadFile(fs::path("/proc") / std::to_string(e.proc->Pid()) / "maps");
    ASSERT_FALSE(maps.empty()) << source;
    EXPECT_EQ(maps.find("/libsystemd.so") != std::string::npos, source == "dbus") << source;
  }
}

// Under the default source a bus that exists but does not answer costs the
// first scrape the bus's deadline and one warning; the tool answers that
// scrape and, while the bus rests, the next ones, exactly as the tool source
// would.
TEST(DbusSource, DefaultSourceTakesTheToolWhenTheBusFails) {
  Sandbox scratch;
  SilentBus stuck(scratch.Dir() / "stuck");
  ASSERT_TRUE(stuck.Ok());
  Exporter e("", {"DBUS_SYSTEM_BUS_ADDRESS=" + stuck.Address()});
  ASSERT_TRUE(e.ok) << e.proc->Stderr();
  e.box.WriteTool(fixtures::kToolOutput);
  for (int scrape = 0; scrape < 3; ++scrape) EXPECT_EQ(e.Scrape().body, fixtures::kExposition) << scrape;
  EXPECT_EQ(e.box.ToolRuns(), 9);
  EXPECT_THAT(errorLines(e.box.Log()), IsEmpty());
  EXPECT_THAT(
      linesAt("WARNING", e.box.Log()),
      ElementsAre("[WARNING] Failed to get systemd-resolved stats over the bus, running systemd-resolve instead: "
                  "timed out after 2000ms waiting for the bus at " +
                  stuck.Address()));
}

// --- Real resolvers on private buses, through the scripts of ../shared/tools.

// The exporter names a link as its own network namespace does; the
// resolver's links live in another one here.
std::string linkLabel(int ifindex) {
  char name[IF_NAMESIZE] = {};
  return ::if_indextoname(static_cast<unsigned>(ifindex), name) != nullptr ? name : std::to_string(ifindex);
}

// The state families' sample lines.
std::set<std::string> stateOf(const std::string& body) {
  std::set<std::string> out;
  for (const auto& line : Lines(body)) {
    if (line.starts_with("resolved_")) out.insert(line);
  }
  return out;
}

// A server as busctl's JSON gives a (iayqs) or (iiayqs) struct, in the
// resolver's notation; empty for "none".
std::string serverText(const boost::json::value& v, bool withIndex) {
  if (!v.is_array()) return {};
  const auto& a = v.as_array();
  const std::size_t at = withIndex ? 1 : 0;
  if (a.size() < at + 4) return {};
  const int family = a[at].to_number<int>();
  unsigned char bytes[16] = {};
  const auto& b = a[at + 1].as_array();
  for (std::size_t i = 0; i < b.size() && i < sizeof bytes; ++i) bytes[i] = b[i].to_number<unsigned char>();
  char text[INET6_ADDRSTRLEN] = {};
  if (family == 0 || ::inet_ntop(family, bytes, text, sizeof text) == nullptr) return {};
  std::string out = text;
  const int port = a[at + 2].to_number<int>();
  if (port != 0) out = (family == AF_INET6 ? "[" + out + "]" : out) + ":" + std::to_string(port);
  const std::string name(a[at + 3].as_string());
  return name.empty() ? out : out + "#" + name;
}

std::string word(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : "?"; }
int flag(const boost::json::value& v) { return v.is_bool() && v.as_bool() ? 1 : 0; }

// What `resolvectl dns <link>` lists: the words after the colon, the lines
// a long list wraps onto included.
std::size_t resolvectlServers(const std::string& out) {
  std::size_t n = 0;
  for (const auto& line : Lines(out)) {
    const auto colon = line.find("): ");
    std::istringstream words(colon == std::string::npos ? line : line.substr(colon + 3));
    if (colon == std::string::npos && (line.empty() || line[0] != ' ')) continue;
    for (std::string w; words >> w;) ++n;
  }
  return n;
}

// Every state series a scrape of this resolver must carry, from what its bus
// properties and resolvectl say. The global servers are the one its script
// configures: the manager's own list also holds the links' loopback ones.
// Taken before the scrape: with DNSSEC on, reading a scope's DNSSECSupported
// makes the resolver pick the scope's current server when it has none (seen
// on 252 and 257), so a reading changes what the next one finds.
std::set<std::string> expectedState(const RealResolver& rr) {
  const std::string manager = RealResolver::kManagerPath;
  const std::string m = "org.freedesktop.resolve1.Manager";
  const std::string l = "org.freedesktop.resolve1.Link";
  std::set<std::string> out = {"resolved_up 1", "resolved_dns_servers 1"};
  out.insert("resolved_settings_info{dns_over_tls=\"" + word(rr.Property(manager, m, "DNSOverTLS")) +
             "\",dns_stub_listener=\"" + word(rr.Property(manager, m, "DNSStubListener")) + "\",dnssec=\"" +
             word(rr.Property(manager, m, "DNSSEC")) + "\",llmnr=\"" + word(rr.Property(manager, m, "LLMNR")) +
             "\",multicast_dns=\"" + word(rr.Property(manager, m, "MulticastDNS")) + "\",resolv_conf_mode=\"" +
             word(rr.Property(manager, m, "ResolvConfMode")) + "\"} 1");
  out.insert("resolved_dnssec_supported " + std::to_string(flag(rr.Property(manager, m, "DNSSECSupported"))));
  const std::string current = serverText(rr.Property(manager, m, "CurrentDNSServerEx"), true);
  if (!current.empty()) out.insert("resolved_current_dns_server_info{server=\"" + current + "\"} 1");
  out.insert(std::string("resolved_fallback_dns_server_in_use ") +
             (current.empty() || current == kGlobalServer ? "0" : "1"));
  // resolvectl names the global server in use too, when there is one.
  const std::string status = rr.Resolvectl("status --no-pager").first;
  const auto global = status.substr(0, status.find("\nLink "));
  EXPECT_EQ(global.find("Current DNS Server: " + current) != std::string::npos, !current.empty()) << status;

  for (int index : rr.LinkIndexes()) {
    const std::string path = std::string(RealResolver::kManagerPath) + "/link/_3" + std::to_string(index);
    const std::string of = "link=\"" + linkLabel(index) + "\"";
    out.insert("resolved_link_settings_info{dns_over_tls=\"" + word(rr.Property(path, l, "DNSOverTLS")) +
               "\",dnssec=\"" + word(rr.Property(path, l, "DNSSEC")) + "\"," + of + "} 1");
    out.insert("resolved_link_dnssec_supported{" + of + "} " +
               std::to_string(flag(rr.Property(path, l, "DNSSECSupported"))));
    out.insert("resolved_link_default_route{" + of + "} " + std::to_string(flag(rr.Property(path, l, "DefaultRoute"))));
    const auto servers = rr.Property(path, l, "DNSEx");
    const std::size_t count = servers.is_array() ? servers.as_array().size() : 0;
    out.insert("resolved_link_dns_servers{" + of + "} " + std::to_string(count));
    EXPECT_EQ(resolvectlServers(rr.Resolvectl("dns " + std::to_string(index)).first), count) << index;
    const std::string linkCurrent = serverText(rr.Property(path, l, "CurrentDNSServerEx"), false);
    if (!linkCurrent.empty())
      out.insert("resolved_link_current_dns_server_info{" + of + ",server=\"" + linkCurrent + "\"} 1");
  }
  return out;
}

class RealResolverTest : public ::testing::TestWithParam<Release> {
 protected:
  RealResolverTest() : rr(GetParam()) {}
  RealResolver rr;
};

// Every source against the resolver's own figures: the bus source and the
// default read the nine that resolvectl prints and the bus properties hold,
// and the default, with a stand-in for the tool on PATH, carries every state
// series and runs no tool; the tool source reads
// the lines its pattern takes (on 257 only the widest numbers); all follow
// the lookups.
TEST_P(RealResolverTest, TheSourcesReadWhatTheResolverReports) {
  TARVIK_RESOLVER_UP(rr, false);
  Exporter dbus("dbus", {rr.Env()});
  Exporter tool("tool", {rr.Env()});
  rr.PutToolIn(tool.box.Dir() / "bin");
  // The default configuration, with a stand-in for the tool on PATH.
  Exporter byDefault("", {rr.Env()});
  byDefault.box.WriteTool(fixtures::kToolOutput);
  ASSERT_TRUE(dbus.ok && tool.ok && byDefault.ok) << dbus.proc->Stderr() << tool.proc->Stderr();

  // Each check holds every source to the resolver's own figures.
  auto check = [&] {
    const Statistics truth = rr.ResolvectlStatistics();
    EXPECT_THAT(truth, SizeIs(9)) << rr.Resolvectl("statistics").first;
    EXPECT_EQ(rr.BusStatistics(), truth);
    EXPECT_EQ(scraped(dbus.Scrape().body), truth);
    const auto state = expectedState(rr);
    const std::string body = byDefault.Scrape().body;
    EXPECT_EQ(scraped(body), truth);
    EXPECT_EQ(stateOf(body), state);
    EXPECT_EQ(byDefault.box.ToolRuns(), 0);

    const std::string printed = rr.ToolOutput();
    const Statistics readable = ReadableByTheTool(printed);
    for (const auto& [name, value] : readable) EXPECT_EQ(value, truth.at(name)) << name;
    if (rr.Version() >= 257) {
      EXPECT_LT(readable.size(), 9u) << "numbers of two widths, right-aligned:\n" << printed;
    } else {
      EXPECT_EQ(readable, truth) << printed;
    }
    EXPECT_EQ(scraped(tool.Scrape().body), readable);
    return truth;
  };

  // Twelve names: some counts reach two digits, others stay at one.
  std::vector<std::string> names;
  for (int i = 1; i <= 12; ++i) names.push_back("n" + std::to_string(i) + ".test");
  rr.Query(names);
  rr.Query({"n1.test", "n2.test"});
  const Statistics before = check();
  EXPECT_GE(before.at("Total Transactions"), 12);
  EXPECT_GE(before.at("Cache Hits"), 2);

  // New names are misses and transactions; asking again is served from the cache.
  rr.Query({"m1.test", "m2.test", "m3.test", "m1.test"});
  const Statistics after = check();
  EXPECT_GE(after.at("Total Transactions"), before.at("Total Transactions") + 3);
  EXPECT_GE(after.at("Cache Misses"), before.at("Cache Misses") + 3);
  EXPECT_GT(after.at("Cache Hits"), before.at("Cache Hits"));
  EXPECT_GT(after.at("Current Cache Size"), before.at("Current Cache Size"));

  EXPECT_THAT(errorLines(dbus.box.Log()), IsEmpty());
  EXPECT_THAT(errorLines(byDefault.box.Log()), IsEmpty());
  // The tool source logs a line per statistic its pattern missed, as specified.
  for (const auto& line : errorLines(tool.box.Log())) EXPECT_THAT(line, ContainsRegex("^\\[ERROR\\] get .* failed$"));
}

// The resolver goes away while the bus stays: the scrape reports the status
// gauge and resolved_up 0, and the failure is logged once.
TEST_P(RealResolverTest, StoppedResolverLeavesTheStatusAndOneLine) {
  TARVIK_RESOLVER_UP(rr, false);
  Exporter dbus("dbus", {rr.Env()});
  ASSERT_TRUE(dbus.ok) << dbus.proc->Stderr();
  EXPECT_THAT(scraped(dbus.Scrape().body), SizeIs(9));

  // Stop the resolver the script started, by the pid it recorded.
  const std::string pid = rr.Pid();
  ASSERT_TRUE(Shell("kill " + pid + " && for i in $(seq 50); do kill -0 " + pid +
                    " 2>/dev/null || exit 0; sleep 0.1; done; exit 1")
                  .second);
  for (int scrape = 0; scrape < 3; ++scrape) {
    auto r = dbus.Scrape();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kStatusAndDown);
  }
  const auto errors = errorLines(dbus.box.Log());
  ASSERT_THAT(errors, SizeIs(1));
  EXPECT_THAT(errors[0], StartsWith(kGet));
  EXPECT_THAT(errors[0], HasSubstr("org.freedesktop.resolve1"));
}

// The resolver's state through the default source, held to the bus
// properties and resolvectl at each step: a link added with loopback and
// other servers, its DNSSEC and DNS-over-TLS modes changed between scrapes
// and the link removed, the resolver stopped and then restarted with other
// settings.
TEST_P(RealResolverTest, StateFollowsLinksSettingsStopAndRestart) {
  TARVIK_RESOLVER_UP(rr, false);
  Exporter e("", {rr.Env()}, "info");
  ASSERT_TRUE(e.ok) << e.proc->Stderr();
  rr.Query({"first.test"});  // gives the global scope a current server

  auto want = expectedState(rr);
  std::string body = e.Scrape().body;
  EXPECT_EQ(stateOf(body), want) << body;
  EXPECT_THAT(stateOf(body),
              Contains(std::string(R"(resolved_current_dns_server_info{server=")") + kGlobalServer + "\"} 1"));
  EXPECT_THAT(body, ContainsRegex(R"(resolved_settings_info\{dns_over_tls="no",dns_stub_listener="yes",dnssec="no",)"
                                  R"(llmnr="no",multicast_dns="no",resolv_conf_mode="[a-z]+"\} 1)"));

  // A link of the resolver's own, made in its network namespace, with
  // servers of every kind: the manager lists the loopback ones under the
  // loopback's index, the others under the link's.
  const std::string of = "link=\"" + linkLabel(4242) + "\"";
  auto must = [](const std::pair<std::string, bool>& r) { EXPECT_TRUE(r.second) << r.first; };
  must(rr.InNet("ip link add tvk0 index 4242 type veth peer name tvk1 index 4243"));
  must(rr.InNet("ip link set tvk1 up"));
  must(rr.InNet("ip link set tvk0 up"));
  must(rr.InNet("ip addr add 192.0.2.2/24 dev tvk0"));
  must(rr.Resolvectl("dns 4242 192.0.2.53 2001:db8::53 127.0.0.2 ::1 " + std::string(kGlobalServer)));
  must(rr.Resolvectl("default-route 4242 yes"));
  must(rr.Resolvectl("dnssec 4242 allow-downgrade"));
  must(rr.Resolvectl("dnsovertls 4242 opportunistic"));
  const auto listed = rr.Property(RealResolver::kManagerPath, "org.freedesktop.resolve1.Manager", "DNSEx");
  ASSERT_TRUE(listed.is_array());
  std::size_t underLoopback = 0;
  for (const auto& server : listed.as_array()) underLoopback += server.as_array()[0].to_number<int>() == 1;
  EXPECT_EQ(underLoopback, 4u) << boost::json::serialize(listed);  // the global one and the link's three
  want = expectedState(rr);
  body = e.Scrape().body;
  EXPECT_EQ(stateOf(body), want) << body;
  EXPECT_THAT(stateOf(body),
              IsSupersetOf({
                  "resolved_link_settings_info{dns_over_tls=\"opportunistic\",dnssec=\"allow-downgrade\"," + of + "} 1",
                  "resolved_link_dns_servers{" + of + "} 5",
                  "resolved_link_default_route{" + of + "} 1",
                  std::string("resolved_dns_servers 1"),
              }))
      << body;

  // A lookup on the link makes one of its servers current.
  (void)rr.Resolvectl("query -i 4242 on.link.example");
  want = expectedState(rr);
  body = e.Scrape().body;
  EXPECT_EQ(stateOf(body), want) << body;
  EXPECT_THAT(body, ContainsRegex("resolved_link_current_dns_server_info[{]" + of + ",server=\"[^\"]+\"[}] 1"));

  must(rr.Resolvectl("dnssec 4242 no"));
  must(rr.Resolvectl("dnsovertls 4242 yes"));
  want = expectedState(rr);
  body = e.Scrape().body;
  EXPECT_EQ(stateOf(body), want) << body;
  EXPECT_THAT(stateOf(body), Contains("resolved_link_settings_info{dns_over_tls=\"yes\",dnssec=\"no\"," + of + "} 1"));

  must(rr.InNet("ip link del tvk0"));  // its peer goes with it
  want = expectedState(rr);
  body = e.Scrape().body;
  EXPECT_EQ(stateOf(body), want) << body;
  EXPECT_THAT(stateOf(body), Not(Contains(HasSubstr(of))));

  // Stopped, the resolver costs the scrape one bus deadline, and the tool is
  // not there to answer instead: the scrape is the tool source's.
  ASSERT_TRUE(Shell("kill -STOP " + rr.Pid()).second);
  const auto start = std::chrono::steady_clock::now();
  auto r = e.Scrape();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(Shell("kill -CONT " + rr.Pid()).second);
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_EQ(r.body, kStatusOnly);
  EXPECT_THAT(stateOf(e.Scrape().body), Contains("resolved_up 1"));
  EXPECT_THAT(linesAt("WARNING", e.box.Log()), ElementsAre(HasSubstr("timed out after 2000ms")));
  EXPECT_THAT(linesAt("INFO", e.box.Log()),
              Contains("[INFO] Got systemd-resolved stats over the bus again after 1 failed scrape"));

  // Restarted with DNSSEC on: the exporter keeps running and follows. The
  // first scrape may find its connection to the old bus gone.
  rr.Down();
  ASSERT_FALSE(rr.Up(true).has_value());
  want = expectedState(rr);
  body = e.Scrape().body;
  if (!stateOf(body).contains("resolved_up 1")) body = e.Scrape().body;
  EXPECT_EQ(stateOf(body), want) << body;
  EXPECT_THAT(body,
              ContainsRegex(R"(resolved_settings_info\{dns_over_tls="no",dns_stub_listener="yes",dnssec="yes",)"));
}

INSTANTIATE_TEST_SUITE_P(Releases, RealResolverTest, ::testing::ValuesIn(kReleases), ReleaseName);

}  // namespace
}  // namespace e2e
