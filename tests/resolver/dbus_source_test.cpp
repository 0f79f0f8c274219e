/*
 * Checks how resolver statistics and state are read over D-Bus, using a private bus daemon, a fake
 * resolver on it and sockets that stay silent in place of the system's own services. A test starts
 * the bus in the fixture's directory, then the peers it needs, then points a source at an address
 * through its options or the environment. Outcomes are compared in up to three places: the map
 * from Get or the text of a whole scrape, the captured log lines, and the calls the fake resolver
 * counted. Set-up order matters where PATH is changed, because the bus daemon is looked up there
 * when PrivateBus is constructed.
 */
#include "resolver/dbus_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "expose/encode.h"
#include "expose/registry.h"
#include "fixtures/resolver.h"
#include "logger/capture.h"
#include "missing_program.h"
#include "resolver/dbus_peers.h"
#include "resolver/fake_tool.h"
#include "resolver/families.h"
#include "resolver/registry.h"
#include "resolver/source_select.h"
#include "resolver/state_families.h"

namespace {

using namespace std::chrono_literals;
using resolver::DbusOptions;
using resolver::DbusStatsSource;
using resolver::Stats;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;
using testing_systemd::BusDir;
using testing_systemd::FakeCounters;
using testing_systemd::FakeLink;
using testing_systemd::FakeResolver;
using testing_systemd::FakeResolverProcess;
using testing_systemd::FakeServer;
using testing_systemd::FakeState;
using testing_systemd::PrivateBus;
using testing_systemd::SilentPeer;

// The common start of the log line for a failed read. It is also used as the beginning of a
// MatchesRegex pattern below, so it has to stay free of characters that are special in a regular
// expression.
const std::string kGet = "Failed to get systemd-resolved stats: ";

// The what argument must be a string literal, because it is joined to the rest of the message by
// literal concatenation. The macro expands to an if without an else, so an else written after it
// would bind to that if.
#define REQUIRE_READY(peer, what) \
  if (!(peer).Ready()) TARVIK_SKIP_MISSING(what " could not be started here (scripts/deps installs dbus-daemon)")

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Takes the old value as a copy before changing anything, since setenv and unsetenv may
  // invalidate the pointer getenv returned. Passing nullopt removes the variable, which is
  // different from setting it to an empty string.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back what the constructor found: the old text if there was one, otherwise no variable at
  // all. Two objects for the same name must therefore be destroyed in reverse order of creation,
  // as scoped locals are.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, at a moment nobody chose.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // The pointer is kept, not the text, so the name must outlive the object; the callers here pass
  // string literals.
  const char* name_;
  // Empty when the variable was not set before, which tells the destructor to unset it.
  std::optional<std::string> old_;
};

// Builds the map a correct read of these counters gives, by position in each array: transactions
// {2, 1874} become Current Transactions 2 and Total Transactions 1874. It ignores cacheAsText, so
// a test that serves the malformed cache property has to erase those three entries itself.
Stats statsOf(const FakeCounters& c) {
  return {
      {"Current Transactions", static_cast<double>(c.transactions[0])},
      {"Total Transactions", static_cast<double>(c.transactions[1])},
      {"Current Cache Size", static_cast<double>(c.cache[0])},
      {"Cache Hits", static_cast<double>(c.cache[1])},
      {"Cache Misses", static_cast<double>(c.cache[2])},
      {"Secure", static_cast<double>(c.dnssec[0])},
      {"Insecure", static_cast<double>(c.dnssec[1])},
      {"Bogus", static_cast<double>(c.dnssec[2])},
      {"Indeterminate", static_cast<double>(c.dnssec[3])},
  };
}

// A whole scrape of every family (the four fixed ones and the state
// families) reading source, as text exposition.
std::string scrapeText(const std::shared_ptr<const resolver::StatsSource>& source) {
  // Both registries are new for each call, so one test can scrape the same source repeatedly
  // without registering a family twice. Whatever carries over between two scrapes is therefore
  // held by the source.
  auto families = std::make_shared<resolver::Registry>();
  resolver::RegisterFamilies(*families, source);
  resolver::RegisterStateFamilies(*families, source);
  expose::Registry promReg;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns a string.
  EXPECT_TRUE(resolver::RegisterPrometheus(promReg, families).ok());
  auto gathered = promReg.Gather();
  EXPECT_THAT(gathered.errors, IsEmpty());
  std::string text;
  for (const auto& f : gathered.families) expose::EncodeText(f, text);
  return text;
}

// The sample lines of the state families.
std::vector<std::string> stateLines(const std::string& text) {
  // Only lines that begin with the prefix are kept, so the HELP and TYPE lines, which begin with a
  // hash sign, drop out and the tests can list bare samples.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(resolver::kStatePrefix)) out.push_back(line);
  }
  return out;
}

// The text without the state families' lines.
std::string withoutState(const std::string& text) {
  // Searches the whole line for the prefix, unlike stateLines, so the HELP and TYPE lines of the
  // state families go as well as their samples. Each kept line gets its newline back, since
  // getline strips it and the result is compared byte for byte with a full exposition.
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(resolver::kStatePrefix) == std::string::npos) out += line + "\n";
  }
  return out;
}

// Gives each test a directory of its own for bus sockets and a capture of what is logged. Peers
// are locals of the test body, so they are destroyed before these members: the daemon has stopped
// and the sockets are closed before the directory is removed.
class DbusSourceTest : public ::testing::Test {
 protected:
  // BusDir leaves its path empty when the directory cannot be made. A fatal failure in SetUp keeps
  // the test body from running, so no socket is ever created relative to the working directory.
  void SetUp() override { ASSERT_FALSE(dir_.Path().empty()) << "no temporary directory"; }
  std::vector<std::string> Logged() const { return capture_.Messages(); }

  BusDir dir_;
  logger::ScopedCapture capture_;
};

TEST_F(DbusSourceTest, ReadsTheNineStatisticsUnderTheToolsNames) {
  PrivateBus bus(dir_.Path());
  REQUIRE_READY(bus, "A private message bus");
  // Ordinary values, all zeros, and values a double cannot hold exactly. The zeros show that a
  // zero count is still reported as an entry. In the last case 2^53 + 1 lies halfway between two
  // doubles and becomes 2^53, and UINT64_MAX becomes 2^64; statsOf does the same cast, so the
  // comparison is exact.
  const FakeCounters cases[] = {
      {{2, 1874}, {61, 1500000, 823}, {14, 1203, 0, 3}},
      {{0, 0}, {0, 0, 0}, {0, 0, 0, 0}},
      // Counters beyond 2^53 come out as the nearest double.
      {{1, (std::uint64_t{1} << 53) + 1}, {UINT64_MAX, 7, 8}, {1, 2, 3, 4}},
  };
  for (const auto& counters : cases) {
    // Scoped to the loop body because the well-known name is requested without queueing: the
    // previous fake must have given it up before the next one can become ready.
    FakeResolver resolver(bus.Address(), counters);
    REQUIRE_READY(resolver, "The fake resolver");
    DbusStatsSource source(DbusOptions{.address = bus.Address()});
    EXPECT_EQ(source.Get(), statsOf(counters));
  }
  EXPECT_THAT(Logged(), IsEmpty());
}

// The system bus address comes from the environment at each connect, one
// connection serves successive reads, and after the bus goes away one read
// fails and the next one connects afresh.
TEST_F(DbusSourceTest, OneConnectionReusedAndReplacedAfterItBreaks) {
  // Held by pointer, like the resolver below, so that both can be torn down and started again
  // while the source under test lives on.
  auto bus = std::make_unique<PrivateBus>(dir_.Path());
  REQUIRE_READY(*bus, "A private message bus");
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus->Address());
  EXPECT_EQ(resolver::SystemBusAddress(), bus->Address());
  const FakeCounters counters{{1, 2}, {3, 4, 5}, {6, 7, 8, 9}};
  auto resolver = std::make_unique<FakeResolver>(bus->Address(), counters);
  REQUIRE_READY(*resolver, "The fake resolver");

  // No address is given, so the source has to use the variable set above. The replacement bus
  // listens on the same path, which keeps that variable right for both halves of the test.
  DbusStatsSource source;
  EXPECT_EQ(source.Get(), statsOf(counters));
  EXPECT_EQ(source.Get(), statsOf(counters));
  EXPECT_THAT(resolver->Callers(), SizeIs(1)) << "each read made a connection of its own";

  resolver.reset();
  // The old bus must be gone before the new one is made. With a plain assignment the new daemon
  // would be constructed first, and the old object's destructor would then remove the socket file
  // at the path they share.
  bus.reset();
  bus = std::make_unique<PrivateBus>(dir_.Path());
  REQUIRE_READY(*bus, "A private message bus");
  resolver = std::make_unique<FakeResolver>(bus->Address(), counters);
  REQUIRE_READY(*resolver, "The fake resolver");

  // The source still holds its connection to the killed daemon, so this read is the one that finds
  // it broken, although a working bus and resolver are already back at the same address.
  EXPECT_THAT(source.Get(), IsEmpty());
  ASSERT_THAT(Logged(), ElementsAre(StartsWith(kGet)));
  EXPECT_EQ(source.Get(), statsOf(counters));
  // This fake is a new object whose records began empty, so the single caller is the connection
  // made by the read just above.
  EXPECT_THAT(resolver->Callers(), SizeIs(1));
  // Still the one line from the failed read; the recovery adds none.
  EXPECT_THAT(Logged(), SizeIs(1));
}

TEST(SystemBusAddress, StandardSocketWithoutTheVariable) {
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", std::nullopt);
  EXPECT_EQ(resolver::SystemBusAddress(), "unix:path=/run/dbus/system_bus_socket");
}

// Whatever goes wrong, the read ends by its deadline with one logged line
// and an empty map.
TEST_F(DbusSourceTest, FailuresAreLoggedAndCostOnlyThatRead) {
  PrivateBus bus(dir_.Path());
  REQUIRE_READY(bus, "A private message bus");
  // A connect to either socket succeeds, because the kernel completes it from the listen backlog
  // even when nobody calls accept. Both cases thus exercise the wait for an answer, not a refused
  // connection.
  SilentPeer accepting(dir_.Path() / "accepting", true);
  SilentPeer backlog(dir_.Path() / "backlog", false);
  ASSERT_TRUE(accepting.Ready() && backlog.Ready());
  const std::string missing = "unix:path=" + (dir_.Path() / "missing").string();
  struct Case {
    const char* name;
    std::string address;
    std::string message;
  };
  // The first two cases fail by an error that names the cause, and the next two can only end by
  // the deadline, so their messages carry the 300ms set below.
  const Case cases[] = {
      {"bus down", missing, kGet + "cannot connect to the bus at " + missing + ": No such file or directory"},
      {"resolver down", bus.Address(),
       kGet + "The name org.freedesktop.resolve1 was not provided by any .service files"},
      {"bus accepts and never answers", accepting.Address(),
       kGet + "timed out after 300ms waiting for the bus at " + accepting.Address()},
      {"bus never accepts", backlog.Address(),
       kGet + "timed out after 300ms waiting for the bus at " + backlog.Address()},
      {"no address at all", "", ""},  // filled in below: the environment's, pointing nowhere
  };
  // Serves the last case: an empty address in the options means the environment's, which here is
  // the same missing socket as in the first case, so that case's message is expected again.
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", missing);
  for (const auto& c : cases) {
    capture_.Clear();
    // A new source for each case, so that no connection carries over. The short deadline keeps the
    // silent peers from slowing the test and appears in their messages.
    DbusStatsSource source(DbusOptions{.deadline = 300ms, .address = c.address});
    EXPECT_THAT(source.Get(), IsEmpty()) << c.name;
    const std::string want = c.address.empty() ? cases[0].message : c.message;
    EXPECT_THAT(Logged(), ElementsAre(want)) << c.name;
  }
}

TEST_F(DbusSourceTest, AMalformedPropertyCostsOnlyItsOwnStatistics) {
  PrivateBus bus(dir_.Path());
  REQUIRE_READY(bus, "A private message bus");
  FakeCounters counters{{1, 2}, {3, 4, 5}, {6, 7, 8, 9}};
  // Makes the fake declare and send CacheStatistics as text and a number in place of three
  // numbers. The other two properties stay well formed.
  counters.cacheAsText = true;
  FakeResolver resolver(bus.Address(), counters);
  REQUIRE_READY(resolver, "The fake resolver");
  DbusStatsSource source(DbusOptions{.address = bus.Address()});
  Stats want = statsOf(counters);
  // All three cache entries go, even though one field of the malformed struct is a valid number:
  // the property is taken whole or not at all. The other six statistics must still be there.
  for (const char* name : {"Current Cache Size", "Cache Hits", "Cache Misses"}) want.erase(name);
  EXPECT_EQ(source.Get(), want);
  EXPECT_THAT(Logged(), ElementsAre(StartsWith(kGet + "unexpected value of CacheStatistics: ")));
}

// Reads waiting for the shared connection count that wait against their own
// deadline, so none of them outlasts it by much however many are queued.
TEST_F(DbusSourceTest, ConcurrentReadsOnAStuckBusAllEnd) {
  SilentPeer stuck(dir_.Path() / "stuck", true);
  ASSERT_TRUE(stuck.Ready());
  DbusStatsSource source(DbusOptions{.deadline = 300ms, .address = stuck.Address()});
  std::vector<std::thread> readers;
  // Sized before any thread starts and never resized, so the reference each reader holds stays
  // valid. Each thread writes only its own element, and the joins come before the results are
  // read.
  std::vector<Stats> results(4);
  for (auto& r : results) readers.emplace_back([&source, &r] { r = source.Get(); });
  for (auto& t : readers) t.join();
  for (const auto& r : results) EXPECT_THAT(r, IsEmpty());
  const auto logged = Logged();
  ASSERT_THAT(logged, SizeIs(results.size()));
  // The pattern stops before what was waited for, so it fits the reader that held the connection
  // and those queued behind it alike.
  for (const auto& m : logged) EXPECT_THAT(m, StartsWith(kGet + "timed out after 300ms waiting for "));
}

// A scrape whose deadline comes before the bus deadline ends the read then,
// and the message names the time the read was really given.
TEST_F(DbusSourceTest, AScrapeDeadlineBeforeTheBusDeadlineEndsTheRead) {
  SilentPeer stuck(dir_.Path() / "stuck", true);
  ASSERT_TRUE(stuck.Ready());
  // Far longer than the scrape's 300ms, so that it is clear which of the two deadlines ended the
  // read.
  DbusStatsSource source(DbusOptions{.deadline = 5000ms, .address = stuck.Address()});
  resolver::Scrape scrape;
  const auto start = std::chrono::steady_clock::now();
  scrape.deadline = start + 300ms;
  EXPECT_THAT(source.Get(scrape), IsEmpty());
  // Leaves a slow machine plenty of room above 300ms while staying well under the 5000ms of the
  // bus deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  // The scrape deadline is fixed before Get is called, so a little of the 300ms may be used up by
  // the time the read starts. The pattern accepts 290 to 300; a message naming 5000ms would fail.
  EXPECT_THAT(Logged(), ElementsAre(MatchesRegex(kGet + "timed out after (29[0-9]|300)ms waiting for the bus at .*")));
}

// Set-up's choice decides what the families' source reads.
TEST_F(DbusSourceTest, SelectionDecidesWhatTheFamiliesRead) {
  PrivateBus bus(dir_.Path());
  REQUIRE_READY(bus, "A private message bus");
  const FakeCounters counters{{11, 12}, {13, 14, 15}, {16, 17, 18, 19}};
  FakeResolver resolver(bus.Address(), counters);
  REQUIRE_READY(resolver, "The fake resolver");
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.Address());
  // Set only after the bus is running, because PrivateBus finds dbus-daemon through PATH. The
  // folder does not exist, so no tool can be found from here on.
  ScopedEnv path("PATH", (dir_.Path() / "no-tools-here").string());
  auto source = std::make_shared<resolver::SelectedStatsSource>();

  source->Select(resolver::SourceKind::Dbus);
  EXPECT_EQ(source->Get(), statsOf(counters));
  EXPECT_THAT(Logged(), IsEmpty());

  // The bus and the resolver are still up and answered a moment ago, so the empty result shows
  // that choosing the tool does not fall back to the bus.
  source->Select(resolver::SourceKind::Tool);
  EXPECT_THAT(source->Get(), IsEmpty());
  EXPECT_THAT(Logged(), ElementsAre(AllOf(StartsWith(kGet), HasSubstr("systemd-resolve"))));
}

}  // namespace

namespace {

// These values are tied to expected text elsewhere: 1500000 hits must print as 1.5e+06, and a
// scrape over the bus must equal fixtures::kExposition, the text also expected from the tool's
// output.
const FakeCounters kCounters{{2, 1874}, {61, 1500000, 823}, {14, 1203, 0, 3}};

// The bus reading, through the families that read it.
TEST_F(DbusSourceTest, StateSeriesFollowWhatTheResolverReports) {
  PrivateBus bus(dir_.Path());
  REQUIRE_READY(bus, "A private message bus");
  // Index 1 is the loopback link in every network namespace; no namespace
  // here has a link 4242, so it is named by its index.
  FakeState full;
  full.settings = {{"DNSSEC", "allow-downgrade"}, {"DNSOverTLS", "opportunistic"}, {"LLMNR", "resolve"},
                   {"MulticastDNS", "no"},        {"DNSStubListener", "udp"},      {"ResolvConfMode", "stub"}};
  full.dnssecSupported = true;
  // The manager serves the links' servers in the same list, so it holds five entries here: indexes
  // 0, 0 and 1 from this line and 4242 twice from the link below. The expected
  // resolved_dns_servers is 3, so a server on link 4242 is not counted as global while the
  // loopback one with index 1 is.
  full.servers = {{"192.0.2.1"}, {"2001:db8::1", 853, "dns.example"}, {"127.0.0.1", 5300, "", 1}};
  // One of the global servers, so no fallback is in use. With a port the IPv6 address is
  // bracketed, giving [2001:db8::1]:853#dns.example; without one, as in the older resolver's case,
  // it stands bare.
  full.current = FakeServer("2001:db8::1", 853, "dns.example");
  // Has no servers and no current one: its server count is reported as 0, and it gets no current
  // server line at all.
  FakeLink lo(1);
  lo.dnssec = "allow-downgrade";
  lo.dnsOverTls = "opportunistic";
  FakeLink other(4242);
  other.servers = {{"192.0.2.53"}, {"fe80::53", 5353}};
  other.current = FakeServer("192.0.2.53", 0, "ns.example");
  other.defaultRoute = true;
  other.dnsOverTls = "yes";
  full.links = {lo, other};
  FakeState fallback;  // nothing configured: the resolver falls back
  // The global list is empty and the only server listed belongs to link 4242, so this current
  // server comes from neither, and resolved_fallback_dns_server_in_use is expected to be 1.
  fallback.current = FakeServer("2001:4860:4860::8888");
  fallback.links = {FakeLink(4242)};
  fallback.links[0].servers = {{"2001:db8::53"}};
  FakeState older = full;  // a resolver from before these properties
  // Names are left out of the manager and the link objects alike, so dropping DNSEx here leaves
  // both with plain DNS only. In the expected output a missing setting becomes an empty label,
  // while a missing flag loses its whole line.
  older.omit = {"DNSEx", "CurrentDNSServerEx", "DNSStubListener", "ResolvConfMode", "DefaultRoute", "DNSSECSupported"};
  FakeState noStatistics = fallback;
  // Only the two transaction counts go missing. That is enough for resolved_up to be 0, and it
  // accounts for the two expected log lines.
  noStatistics.omit = {"TransactionStatistics"};

  struct Case {
    const char* name;
    FakeState state;
    std::vector<std::string> want;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"settings, servers and links",
       full,
       {
           R"(resolved_current_dns_server_info{server="[2001:db8::1]:853#dns.example"} 1)",
           "resolved_dns_servers 3",
           "resolved_dnssec_supported 1",
           "resolved_fallback_dns_server_in_use 0",
           R"(resolved_link_current_dns_server_info{link="4242",server="192.0.2.53#ns.example"} 1)",
           R"(resolved_link_default_route{link="4242"} 1)",
           R"(resolved_link_default_route{link="lo"} 0)",
           R"(resolved_link_dns_servers{link="4242"} 2)",
           R"(resolved_link_dns_servers{link="lo"} 0)",
           R"(resolved_link_dnssec_supported{link="4242"} 0)",
           R"(resolved_link_dnssec_supported{link="lo"} 0)",
           R"(resolved_link_settings_info{dns_over_tls="yes",dnssec="no",link="4242"} 1)",
           R"(resolved_link_settings_info{dns_over_tls="opportunistic",dnssec="allow-downgrade",link="lo"} 1)",
           R"(resolved_settings_info{dns_over_tls="opportunistic",dns_stub_listener="udp",dnssec="allow-downgrade",llmnr="resolve",multicast_dns="no",resolv_conf_mode="stub"} 1)",
           "resolved_up 1",
       },
       {}},
      {"fallback server in use, IPv6 only, a link without a current server",
       fallback,
       {
           R"(resolved_current_dns_server_info{server="2001:4860:4860::8888"} 1)",
           "resolved_dns_servers 0",
           "resolved_dnssec_supported 0",
           "resolved_fallback_dns_server_in_use 1",
           R"(resolved_link_default_route{link="4242"} 0)",
           R"(resolved_link_dns_servers{link="4242"} 1)",
           R"(resolved_link_dnssec_supported{link="4242"} 0)",
           R"(resolved_link_settings_info{dns_over_tls="no",dnssec="no",link="4242"} 1)",
           R"(resolved_settings_info{dns_over_tls="no",dns_stub_listener="yes",dnssec="no",llmnr="yes",multicast_dns="no",resolv_conf_mode="stub"} 1)",
           "resolved_up 1",
       },
       {}},
      // Without the extended properties, servers have no port or name;
      // what is missing is left out, quietly.
      {"older resolver",
       older,
       {
           R"(resolved_current_dns_server_info{server="2001:db8::1"} 1)",
           "resolved_dns_servers 3",
           "resolved_fallback_dns_server_in_use 0",
           R"(resolved_link_current_dns_server_info{link="4242",server="192.0.2.53"} 1)",
           R"(resolved_link_dns_servers{link="4242"} 2)",
           R"(resolved_link_dns_servers{link="lo"} 0)",
           R"(resolved_link_settings_info{dns_over_tls="yes",dnssec="no",link="4242"} 1)",
           R"(resolved_link_settings_info{dns_over_tls="opportunistic",dnssec="allow-downgrade",link="lo"} 1)",
           R"(resolved_settings_info{dns_over_tls="opportunistic",dns_stub_listener="",dnssec="allow-downgrade",llmnr="resolve",multicast_dns="no",resolv_conf_mode=""} 1)",
           "resolved_up 1",
       },
       {}},
      // Counts stuck, resolver there: the state still comes, up says 0.
      {"statistics missing",
       noStatistics,
       {
           R"(resolved_current_dns_server_info{server="2001:4860:4860::8888"} 1)",
           "resolved_dns_servers 0",
           "resolved_dnssec_supported 0",
           "resolved_fallback_dns_server_in_use 1",
           R"(resolved_link_default_route{link="4242"} 0)",
           R"(resolved_link_dns_servers{link="4242"} 1)",
           R"(resolved_link_dnssec_supported{link="4242"} 0)",
           R"(resolved_link_settings_info{dns_over_tls="no",dnssec="no",link="4242"} 1)",
           R"(resolved_settings_info{dns_over_tls="no",dns_stub_listener="yes",dnssec="no",llmnr="yes",multicast_dns="no",resolv_conf_mode="stub"} 1)",
           "resolved_up 0",
       },
       {"get Current Transactions failed", "get Total Transactions failed"}},
  };
  for (const auto& c : cases) {
    capture_.Clear();
    FakeResolver resolver(bus.Address(), kCounters, c.state);
    REQUIRE_READY(resolver, "The fake resolver");
    // A new source for each case, so neither the connection nor the links found in the previous
    // case carry over.
    auto source = std::make_shared<DbusStatsSource>(DbusOptions{.address = bus.Address()});
    // Order is free but the set must match exactly, so a line that ought to be absent makes the
    // case fail just as a missing one does.
    EXPECT_THAT(stateLines(scrapeText(source)), UnorderedElementsAreArray(c.want)) << c.name;
    EXPECT_THAT(Logged(), ElementsAreArray(c.logged)) << c.name;
  }
}

// All families of one scrape share one reading: one GetAll of the manager,
// one listing of the links and one GetAll per link, and no Get at all.
TEST_F(DbusSourceTest, OneReadingPerScrape) {
  PrivateBus bus(dir_.Path());
  REQUIRE_READY(bus, "A private message bus");
  FakeState state;
  state.links = {FakeLink(1), FakeLink(4242)};
  state.links[1].servers = {{"192.0.2.53"}};
  FakeResolver resolver(bus.Address(), kCounters, state);
  REQUIRE_READY(resolver, "The fake resolver");
  auto source = std::make_shared<DbusStatsSource>(DbusOptions{.address = bus.Address()});
  for (int scrapes = 1; scrapes <= 2; ++scrapes) {
    const std::string text = scrapeText(source);
    EXPECT_NE(text.find("cache_info{type=\"hits\"} 1.5e+06\n"), std::string::npos) << text;
    EXPECT_NE(text.find("resolved_link_dns_servers{link=\"4242\"} 1\n"), std::string::npos) << text;
    // The whole map is compared, so any further call, such as a Get, would add a key and fail. The
    // last path element is the escaped link index: a leading digit is written as an underscore and
    // its hex code, so 1 becomes _31 and 4242 becomes _34242.
    EXPECT_EQ(resolver.Calls(), (std::map<std::string, int>{
                                    {"GetAll /org/freedesktop/resolve1", scrapes},
                                    {"Introspect /org/freedesktop/resolve1/link", scrapes},
                                    {"GetAll /org/freedesktop/resolve1/link/_31", scrapes},
                                    {"GetAll /org/freedesktop/resolve1/link/_34242", scrapes},
                                }));
  }
  EXPECT_THAT(Logged(), IsEmpty());
}

// A reading asks ahead for the links the last one found, in the same round
// trip as the manager; the listing still decides which links are reported.
TEST_F(DbusSourceTest, LinksAskedAheadFollowTheListing) {
  PrivateBus bus(dir_.Path());
  REQUIRE_READY(bus, "A private message bus");
  // Outlives both fake resolvers, because what it remembers from the first scrape is what the
  // second one is tested on.
  auto source = std::make_shared<DbusStatsSource>(DbusOptions{.address = bus.Address()});
  auto linksOf = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.starts_with("resolved_link_dns_servers")) out.push_back(l);
    }
    return out;
  };
  FakeState before;
  before.links = {FakeLink(1), FakeLink(4242)};
  {
    // The inner scope ends this resolver, which frees the bus name for the next one and discards
    // its call counts.
    FakeResolver resolver(bus.Address(), kCounters, before);
    REQUIRE_READY(resolver, "The fake resolver");
    EXPECT_THAT(linksOf(stateLines(scrapeText(source))), ElementsAre(R"(resolved_link_dns_servers{link="4242"} 0)",
                                                                     R"(resolved_link_dns_servers{link="lo"} 0)"));
  }
  // Link 4242 went away and 4343 came: the first is asked in vain, the
  // second once the listing names it.
  FakeState after;
  after.links = {FakeLink(1), FakeLink(4343)};
  FakeResolver resolver(bus.Address(), kCounters, after);
  REQUIRE_READY(resolver, "The fake resolver");
  EXPECT_THAT(linksOf(stateLines(scrapeText(source))),
              ElementsAre(R"(resolved_link_dns_servers{link="4343"} 0)", R"(resolved_link_dns_servers{link="lo"} 0)"));
  // These counts cover the second scrape alone. Link 1 was asked ahead and is not asked again
  // after the listing; 4242 was asked ahead and no longer exists; 4343 was asked only once listed.
  // The vain call leaves no series and, as checked below, no log line.
  EXPECT_EQ(resolver.Calls(), (std::map<std::string, int>{
                                  {"GetAll /org/freedesktop/resolve1", 1},
                                  {"Introspect /org/freedesktop/resolve1/link", 1},
                                  {"GetAll /org/freedesktop/resolve1/link/_31", 1},
                                  {"GetAll /org/freedesktop/resolve1/link/_34242", 1},
                                  {"GetAll /org/freedesktop/resolve1/link/_34343", 1},
                              }));
  EXPECT_THAT(Logged(), IsEmpty());
}

// A resolver that holds its name on the bus and never answers costs a
// scrape one bus deadline, not one per family.
TEST_F(DbusSourceTest, StoppedResolverCostsAScrapeOneBusDeadline) {
  PrivateBus bus(dir_.Path());
  REQUIRE_READY(bus, "A private message bus");
  // Forks, so it comes before this test starts any thread; PrivateBus runs its daemon as a child
  // process and adds none.
  FakeResolverProcess resolver(bus.Address(), kCounters);
  REQUIRE_READY(resolver, "The fake resolver");
  // A stopped process keeps its bus connection open and so still owns the name. Killing it would
  // release the name, and the bus would answer with an error at once.
  ASSERT_TRUE(resolver.Stop());
  auto source = std::make_shared<DbusStatsSource>(DbusOptions{.address = bus.Address()});
  const auto start = std::chrono::steady_clock::now();
  const std::string text = scrapeText(source);
  // The bus deadline in use is the 2000ms named in the log line below. The limit lies between one
  // such wait and the 4000ms that two in a row would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  // The text is compared whole: families without a value leave out even their HELP and TYPE lines,
  // so only the two that always have one remain.
  EXPECT_EQ(text,
            "# HELP exporter_status exporter status\n# TYPE exporter_status gauge\nexporter_status 1\n"
            "# HELP resolved_up 1 when this scrape read all nine statistics from systemd-resolved over the bus, "
            "else 0\n# TYPE resolved_up gauge\nresolved_up 0\n");
  const auto logged = Logged();
  // One line for the failed read and one for each of the nine statistics that could not be had
  // from it.
  ASSERT_THAT(logged, SizeIs(10));
  EXPECT_EQ(logged[0], kGet + "timed out after 2000ms waiting for the bus at " + bus.Address());
  EXPECT_EQ(logged[1], "get Current Cache failed");
  EXPECT_EQ(logged[9], "get Total Transactions failed");
}

// auto looks for the tool on every scrape: there, the scrape is the tool's,
// exactly; gone, it is the bus's, state included; back, the tool's again.
TEST_F(DbusSourceTest, AutoFollowsTheToolAppearingAndDisappearing) {
  PrivateBus bus(dir_.Path());
  REQUIRE_READY(bus, "A private message bus");
  FakeResolver resolver(bus.Address(), kCounters);
  REQUIRE_READY(resolver, "The fake resolver");
  // Comes after the bus, whose daemon has to be found through the PATH this object replaces.
  testing_systemd::FakeTool tool;  // PATH is its bin folder alone
  tool.SetExit(fixtures::kToolOutput, 0);
  auto source = std::make_shared<resolver::SelectedStatsSource>(DbusOptions{.address = bus.Address()});
  source->Select(resolver::SourceKind::Auto);

  EXPECT_EQ(scrapeText(source), fixtures::kExposition);
  // A scrape through the tool runs it three times, and the bus must stay untouched even though it
  // would have answered.
  EXPECT_EQ(tool.Runs(), 3);
  EXPECT_THAT(resolver.Calls(), IsEmpty());

  // Only the program goes; PATH keeps pointing at its folder, so the next scrape searches there
  // and finds nothing.
  std::filesystem::remove(tool.Tool());
  const std::string text = scrapeText(source);
  // The same numbers as the tool's, with the state families besides.
  EXPECT_EQ(withoutState(text), fixtures::kExposition);
  EXPECT_NE(text.find("resolved_up 1\n"), std::string::npos) << text;
  EXPECT_EQ(resolver.Calls().at("GetAll /org/freedesktop/resolve1"), 1);

  tool.SetExit(fixtures::kToolOutput, 0);
  EXPECT_EQ(scrapeText(source), fixtures::kExposition);
  // Three more runs for this scrape, none during the one over the bus. The unchanged GetAll count
  // below shows that the bus was left alone again.
  EXPECT_EQ(tool.Runs(), 6);
  EXPECT_EQ(resolver.Calls().at("GetAll /org/freedesktop/resolve1"), 1);
  EXPECT_THAT(Logged(), IsEmpty());
}

// Neither the tool nor the bus: one line names both attempts.
TEST_F(DbusSourceTest, AutoFailureNamesBothAttempts) {
  testing_systemd::FakeTool tool;
  std::filesystem::remove(tool.Tool());
  const std::string missing = "unix:path=" + (dir_.Path() / "missing").string();
  auto source = std::make_shared<resolver::SelectedStatsSource>(DbusOptions{.address = missing});
  source->Select(resolver::SourceKind::Auto);
  // With both ways failing, resolved_up is the only state sample left, and it is still reported so
  // that the outage can be seen.
  EXPECT_THAT(stateLines(scrapeText(source)), ElementsAre("resolved_up 0"));
  const auto logged = Logged();
  // Again one line for the read and nine for the statistics: the two failed attempts share the
  // first line and do not get one each.
  ASSERT_THAT(logged, SizeIs(10));
  EXPECT_EQ(logged[0], kGet + R"(tool: exec: "systemd-resolve": executable file not found in $PATH; D-Bus: )" +
                           "cannot connect to the bus at " + missing + ": No such file or directory");
}

}  // namespace
