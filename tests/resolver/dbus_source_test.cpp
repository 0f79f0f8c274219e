/*
 * Checks how resolver statistics are read over D-Bus, using a private message bus with a fake
 * resolver on it, and sockets that stay silent. A typical test brings up the bus, then a resolver
 * on its address, then points a source at that address through the options or the environment.
 * What Get() returns is compared with the served counters as turned into named statistics by
 * statsOf, or with an empty map when the read must fail. The captured log is checked as well,
 * since a failed read shows its cause only there. Environment variables are shared by the whole
 * process, so the tests change them through an object that puts the old value back.
 */
#include "resolver/dbus_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "resolver/bus_test.h"
#include "resolver/dbus_peers.h"
#include "resolver/source_select.h"

namespace {

namespace fs = std::filesystem;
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
using testing_systemd::kAgainAfterOne;
using testing_systemd::kGet;
using testing_systemd::kNotRunning;
using testing_systemd::BusDir;
using testing_systemd::PrivateBus;
using testing_systemd::SilentPeer;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied before the variable is changed, because the pointer from getenv may
  // not survive setenv or unsetenv. Passing nullopt removes the variable, which is different from
  // setting it to an empty string.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset before is removed again rather than left empty. Objects for the same
  // variable must end in reverse order of creation, as scopes do, or an older value is restored
  // too late.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly undoing a change made in between.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  // Holds nothing when the variable was not set at construction.
  std::optional<std::string> old_;
};

// Builds the map a successful read must equal. The cast rounds to the nearest double: a counter of
// 2^53 + 1 becomes 9007199254740992, and UINT64_MAX becomes 2^64, so the exact comparison in the
// tests holds only if the source rounds the same way.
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
  // The bus serves all the rounds, while resolver and source are new in each, so no connection or
  // earlier reading carries over between sets of counters.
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
  // Held by pointer so that bus and resolver can be destroyed and replaced in the middle of the
  // test while the source lives on.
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
  // The variable still holds the first bus's address, so the source can only find this second bus
  // if it comes up at the same one; that is why it is made in the same folder.
  bus = std::make_unique<PrivateBus>(dir_.Path());
  REQUIRE_READY(*bus, "A private message bus");
  resolver = std::make_unique<FakeResolver>(bus->Address(), counters);
  REQUIRE_READY(*resolver, "The fake resolver");

  // The replacement is already running, yet this read fails, because it still goes through the
  // connection to the bus that is gone.
  EXPECT_THAT(source.Get(), IsEmpty());
  ASSERT_THAT(Logged(), ElementsAre(StartsWith(kGet)));
  EXPECT_EQ(source.Get(), statsOf(counters));
  EXPECT_THAT(resolver->Callers(), SizeIs(1));
  // The log was not cleared, so the failure line is still first, followed by the line for the
  // recovery after one failed read.
  EXPECT_THAT(Logged(), ElementsAre(StartsWith(kGet), kAgainAfterOne));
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
  // The flag decides whether the peer accepts connections. With true the connect completes and the
  // wait is for an answer; with false the connection itself is never taken up.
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
       kGet + kNotRunning},
      {"bus accepts and never answers", accepting.Address(),
       kGet + "timed out after 300ms waiting for the bus at " + accepting.Address()},
      {"bus never accepts", backlog.Address(),
       kGet + "timed out after 300ms waiting for the bus at " + backlog.Address()},
      {"no address at all", "", ""},  // filled in below: the environment's, pointing nowhere
  };
  // Only the case with an empty address depends on this; the others name their address in the
  // options.
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", missing);
  for (const auto& c : cases) {
    // Without this the exact match on one line would also see the lines of earlier cases.
    capture_.Clear();
    // A new source for each case, since what a source logs depends on the failures it has already
    // had.
    DbusStatsSource source(DbusOptions{.deadline = 300ms, .address = c.address});
    EXPECT_THAT(source.Get(), IsEmpty()) << c.name;
    const std::string want = c.address.empty() ? cases[0].message : c.message;
    EXPECT_THAT(Logged(), ElementsAre(want)) << c.name;
  }
}

// A bus that could start the resolver (its service file installed, the
// resolver stopped) is not made to: the reading says the resolver is not
// there, at once.
TEST_F(DbusSourceTest, AResolverThatIsNotRunningIsNotStarted) {
  const fs::path started = dir_.Path() / "started";
  const fs::path program = dir_.Path() / "resolver";
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before it is made executable and handed to the bus. If run, it leaves the marker file and then
  // stays alive.
  std::ofstream(program) << "#!/bin/sh\necho started >> '" << started.string() << "'\nexec sleep 30\n";
  fs::permissions(program, fs::perms::owner_all);
  PrivateBus bus(dir_.Path(), program.string());
  REQUIRE_READY(bus, "A private message bus");
  DbusStatsSource source(DbusOptions{.deadline = 1000ms, .address = bus.Address()});
  EXPECT_THAT(source.Get(), IsEmpty());
  EXPECT_THAT(Logged(), ElementsAre(kGet + kNotRunning));
  // A program started by the bus would need a moment to write its marker; checking at once could
  // miss it.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(started)) << "the bus was asked to start the resolver";
}

TEST_F(DbusSourceTest, AMalformedPropertyCostsOnlyItsOwnStatistics) {
  PrivateBus bus(dir_.Path());
  REQUIRE_READY(bus, "A private message bus");
  FakeCounters counters{{1, 2}, {3, 4, 5}, {6, 7, 8, 9}};
  counters.cacheAsText = true;
  FakeResolver resolver(bus.Address(), counters);
  REQUIRE_READY(resolver, "The fake resolver");
  DbusStatsSource source(DbusOptions{.address = bus.Address()});
  // The cache property arrives as text, so its three statistics must be absent, not zero, while
  // the other six keep their values: transactions 1 and 2, and 6 to 9 for the validation counts.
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
  // Sized before the threads start, so the references they hold stay valid, and each thread writes
  // only its own element, so no lock is needed.
  std::vector<Stats> results(4);
  for (auto& r : results) readers.emplace_back([&source, &r] { r = source.Get(); });
  // The results may be read only after every writer has been joined.
  for (auto& t : readers) t.join();
  for (const auto& r : results) EXPECT_THAT(r, IsEmpty());
  // They failed together: the first to fail says so, the others keep quiet.
  EXPECT_THAT(Logged(), ElementsAre(StartsWith(kGet + "timed out after 300ms waiting for ")));
}

// A scrape whose deadline comes before the bus deadline ends the read then,
// and the message names the time the read was really given.
TEST_F(DbusSourceTest, AScrapeDeadlineBeforeTheBusDeadlineEndsTheRead) {
  SilentPeer stuck(dir_.Path() / "stuck", true);
  ASSERT_TRUE(stuck.Ready());
  DbusStatsSource source(DbusOptions{.deadline = 5000ms, .address = stuck.Address()});
  resolver::Scrape scrape;
  const auto start = std::chrono::steady_clock::now();
  // The scrape deadline is a point on the steady clock, not a duration. A little of the 300ms is
  // used up before the read works out its remaining time, so the message may name anything from
  // 290 to 300ms.
  scrape.deadline = start + 300ms;
  EXPECT_THAT(source.Get(scrape), IsEmpty());
  // The bound lies well between the two deadlines, 300ms and 5000ms, so it tells which one ended
  // the read and still tolerates a slow machine.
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
  // Points at a folder that is never created, so the tool cannot be found and the later switch to
  // it must show up as a failure.
  ScopedEnv path("PATH", (dir_.Path() / "no-tools-here").string());
  auto source = std::make_shared<resolver::SelectedStatsSource>();

  source->Select(resolver::SourceKind::Dbus);
  EXPECT_EQ(source->Get(), statsOf(counters));
  EXPECT_THAT(Logged(), IsEmpty());

  // The same object is switched while the bus still answers, so an empty result proves that the
  // read no longer goes there.
  source->Select(resolver::SourceKind::Tool);
  EXPECT_THAT(source->Get(), IsEmpty());
  EXPECT_THAT(Logged(), ElementsAre(AllOf(StartsWith(kGet), HasSubstr("systemd-resolve"))));
}

// The answer is true only when the address is a single, well-formed socket path and no socket
// exists at it. Everything that cannot be decided by looking at the file gives false.
TEST(NoSocketAt, OnlyASocketPathWithNoSocketThereCounts) {
  BusDir dir;
  ASSERT_FALSE(dir.Path().empty());
  SilentPeer listening(dir.Path() / "bus", true);
  ASSERT_TRUE(listening.Ready());
  std::ofstream(dir.Path() / "file") << "x";
  // A socket file nobody listens on any more: a bus that is down, which only
  // a connect tells.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (dir.Path() / "stale").c_str());
    // Binding creates the socket file, and closing the descriptor does not remove it, so the path
    // remains with nobody behind it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  const std::string d = dir.Path().string();
  struct Case {
    std::string address;
    bool none;
  };
  // Escapes are decoded before the path is looked up: both %2f and %2F stand for a slash, so the
  // folder followed by %2fmissing is the same path as the first case. A plain file counts as no
  // socket. In the list of two addresses the second has a live socket, so the whole is false.
  const Case cases[] = {
      {"unix:path=" + d + "/missing", true},
      {"unix:path=" + d + "/missing,guid=0123456789abcdef0123456789abcdef", true},
      {"unix:path=" + d + "/file", true},
      {"unix:path=" + d + "/no-folder/socket", true},
      {"unix:path=" + d + "%2fmissing", true},
      {"unix:path=" + d + "/bus", false},
      {"unix:path=" + d + "%2Fbus", false},
      {"unix:path=" + d + "/stale", false},
      {"unix:path=" + d + "%2", false},  // malformed: left to the connect
      {"unix:path=" + d + "/missing;unix:path=" + d + "/bus", false},
      {"unix:abstract=tarvik-test", false},
      {"tcp:host=127.0.0.1,port=1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(resolver::NoSocketAt(c.address), c.none) << c.address;
}

}  // namespace
