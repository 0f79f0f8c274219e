#include "resolver/dbus_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "resolver/bus_test.h"
#include "resolver/dbus_peers.h"
#include "resolver/source_select.h"

namespace {

using namespace std::chrono_literals;
using resolver::DbusOptions;
using resolver::DbusStatsSource;
using resolver::Stats;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing_systemd::FakeCounters;
using testing_systemd::FakeResolver;
using testing_systemd::kGet;
using testing_systemd::PrivateBus;
using testing_systemd::SilentPeer;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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

using DbusSourceTest = testing_systemd::BusTest;

TEST_F(DbusSourceTest, ReadsTheNineStatisticsUnderTheToolsNames) {
  PrivateBus bus(dir_.Path());
  REQUIRE_READY(bus, "A private message bus");
  const FakeCounters cases[] = {
      {{2, 1874}, {61, 1500000, 823}, {14, 1203, 0, 3}},
      {{0, 0}, {0, 0, 0}, {0, 0, 0, 0}},
      // Counters beyond 2^53 come out as the nearest double.
      {{1, (std::uint64_t{1} << 53) + 1}, {UINT64_MAX, 7, 8}, {1, 2, 3, 4}},
  };
  for (const auto& counters : cases) {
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
  auto bus = std::make_unique<PrivateBus>(dir_.Path());
  REQUIRE_READY(*bus, "A private message bus");
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus->Address());
  EXPECT_EQ(resolver::SystemBusAddress(), bus->Address());
  const FakeCounters counters{{1, 2}, {3, 4, 5}, {6, 7, 8, 9}};
  auto resolver = std::make_unique<FakeResolver>(bus->Address(), counters);
  REQUIRE_READY(*resolver, "The fake resolver");

  DbusStatsSource source;
  EXPECT_EQ(source.Get(), statsOf(counters));
  EXPECT_EQ(source.Get(), statsOf(counters));
  EXPECT_THAT(resolver->Callers(), SizeIs(1)) << "each read made a connection of its own";

  resolver.reset();
  bus.reset();
  bus = std::make_unique<PrivateBus>(dir_.Path());
  REQUIRE_READY(*bus, "A private message bus");
  resolver = std::make_unique<FakeResolver>(bus->Address(), counters);
  REQUIRE_READY(*resolver, "The fake resolver");

  EXPECT_THAT(source.Get(), IsEmpty());
  ASSERT_THAT(Logged(), ElementsAre(StartsWith(kGet)));
  EXPECT_EQ(source.Get(), statsOf(counters));
  EXPECT_THAT(resolver->Callers(), SizeIs(1));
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
  SilentPeer accepting(dir_.Path() / "accepting", true);
  SilentPeer backlog(dir_.Path() / "backlog", false);
  ASSERT_TRUE(accepting.Ready() && backlog.Ready());
  const std::string missing = "unix:path=" + (dir_.Path() / "missing").string();
  struct Case {
    const char* name;
    std::string address;
    std::string message;
  };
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
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", missing);
  for (const auto& c : cases) {
    capture_.Clear();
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
  counters.cacheAsText = true;
  FakeResolver resolver(bus.Address(), counters);
  REQUIRE_READY(resolver, "The fake resolver");
  DbusStatsSource source(DbusOptions{.address = bus.Address()});
  Stats want = statsOf(counters);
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
  std::vector<Stats> results(4);
  for (auto& r : results) readers.emplace_back([&source, &r] { r = source.Get(); });
  for (auto& t : readers) t.join();
  for (const auto& r : results) EXPECT_THAT(r, IsEmpty());
  const auto logged = Logged();
  ASSERT_THAT(logged, SizeIs(results.size()));
  for (const auto& m : logged) EXPECT_THAT(m, StartsWith(kGet + "timed out after 300ms waiting for "));
}

// A scrape whose deadline comes before the bus deadline ends the read then,
// and the message names the time the read was really given.
TEST_F(DbusSourceTest, AScrapeDeadlineBeforeTheBusDeadlineEndsTheRead) {
  SilentPeer stuck(dir_.Path() / "stuck", true);
  ASSERT_TRUE(stuck.Ready());
  DbusStatsSource source(DbusOptions{.deadline = 5000ms, .address = stuck.Address()});
  resolver::Scrape scrape;
  const auto start = std::chrono::steady_clock::now();
  scrape.deadline = start + 300ms;
  EXPECT_THAT(source.Get(scrape), IsEmpty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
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
  ScopedEnv path("PATH", (dir_.Path() / "no-tools-here").string());
  auto source = std::make_shared<resolver::SelectedStatsSource>();

  source->Select(resolver::SourceKind::Dbus);
  EXPECT_EQ(source->Get(), statsOf(counters));
  EXPECT_THAT(Logged(), IsEmpty());

  source->Select(resolver::SourceKind::Tool);
  EXPECT_THAT(source->Get(), IsEmpty());
  EXPECT_THAT(Logged(), ElementsAre(AllOf(StartsWith(kGet), HasSubstr("systemd-resolve"))));
}

}  // namespace
