// Whole scrapes of the families over the statistics sources that read the
// fake resolver on a private bus: the state series, one reading shared by a
// scrape's families, and auto's choice scrape by scrape.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "expose/encode.h"
#include "expose/registry.h"
#include "families/resolver_families.h"
#include "families/state_families.h"
#include "fixtures/resolver.h"
#include "resolver/bus_test.h"
#include "resolver/dbus_peers.h"
#include "resolver/dbus_source.h"
#include "resolver/fake_tool.h"
#include "resolver/source_select.h"

namespace {

using namespace std::chrono_literals;
using resolver::DbusOptions;
using resolver::DbusStatsSource;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;
using testing_systemd::FakeCounters;
using testing_systemd::FakeLink;
using testing_systemd::FakeResolver;
using testing_systemd::FakeResolverProcess;
using testing_systemd::FakeServer;
using testing_systemd::FakeState;
using testing_systemd::kAgainAfterOne;
using testing_systemd::kGet;
using testing_systemd::kNotRunning;
using testing_systemd::PrivateBus;

using DbusSourceTest = testing_systemd::BusTest;

// A whole scrape of every family (the four fixed ones and the state
// families) reading source, as text exposition.
std::string scrapeText(const std::shared_ptr<const resolver::StatsSource>& source) {
  expose::Registry promReg;
  EXPECT_TRUE(promReg.Register(families::NewResolverFamilies(source)).ok());
  auto gathered = promReg.Gather();
  EXPECT_THAT(gathered.errors, IsEmpty());
  std::string text;
  for (const auto& f : gathered.families) expose::EncodeText(f, text);
  return text;
}

// The sample lines of the state families.
std::vector<std::string> stateLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(families::kStatePrefix)) out.push_back(line);
  }
  return out;
}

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
  full.servers = {{"192.0.2.1"}, {"2001:db8::1", 853, "dns.example"}, {"127.0.0.1", 5300, "", 1}};
  full.current = FakeServer("2001:db8::1", 853, "dns.example");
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
  fallback.current = FakeServer("2001:4860:4860::8888");
  fallback.links = {FakeLink(4242)};
  fallback.links[0].servers = {{"2001:db8::53"}, {"::1", 5353}};
  // The manager gives a link's loopback servers the loopback's index; one of
  // them is also configured globally.
  FakeState loopback;
  loopback.servers = {{"127.0.0.1", 5300, "", 1}, {"192.0.2.1"}};
  loopback.current = FakeServer("192.0.2.1");
  loopback.links = {FakeLink(4242), FakeLink(4343)};
  loopback.links[0].servers = {{"127.0.0.2"},        {"::1"},      {"127.0.0.1", 5300},
                               {"::ffff:127.0.0.1"}, {"fe80::53"}, {"192.0.2.53"}};
  loopback.links[0].current = FakeServer("127.0.0.2");
  loopback.links[1].servers = {{"127.0.0.53"}};
  loopback.links[1].defaultRoute = true;
  FakeState older = full;  // a resolver from before these properties
  older.omit = {"DNSEx", "CurrentDNSServerEx", "DNSStubListener", "ResolvConfMode", "DefaultRoute", "DNSSECSupported"};
  FakeState noStatistics = fallback;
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
           R"(resolved_link_dns_servers{link="4242"} 2)",
           R"(resolved_link_dnssec_supported{link="4242"} 0)",
           R"(resolved_link_settings_info{dns_over_tls="no",dnssec="no",link="4242"} 1)",
           R"(resolved_settings_info{dns_over_tls="no",dns_stub_listener="yes",dnssec="no",llmnr="yes",multicast_dns="no",resolv_conf_mode="stub"} 1)",
           "resolved_up 1",
       },
       {}},
      {"loopback servers on links",
       loopback,
       {
           R"(resolved_current_dns_server_info{server="192.0.2.1"} 1)",
           "resolved_dns_servers 2",
           "resolved_dnssec_supported 0",
           "resolved_fallback_dns_server_in_use 0",
           R"(resolved_link_current_dns_server_info{link="4242",server="127.0.0.2"} 1)",
           R"(resolved_link_default_route{link="4242"} 0)",
           R"(resolved_link_default_route{link="4343"} 1)",
           R"(resolved_link_dns_servers{link="4242"} 6)",
           R"(resolved_link_dns_servers{link="4343"} 1)",
           R"(resolved_link_dnssec_supported{link="4242"} 0)",
           R"(resolved_link_dnssec_supported{link="4343"} 0)",
           R"(resolved_link_settings_info{dns_over_tls="no",dnssec="no",link="4242"} 1)",
           R"(resolved_link_settings_info{dns_over_tls="no",dnssec="no",link="4343"} 1)",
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
           R"(resolved_link_dns_servers{link="4242"} 2)",
           R"(resolved_link_dnssec_supported{link="4242"} 0)",
           R"(resolved_link_settings_info{dns_over_tls="no",dnssec="no",link="4242"} 1)",
           R"(resolved_settings_info{dns_over_tls="no",dns_stub_listener="yes",dnssec="no",llmnr="yes",multicast_dns="no",resolv_conf_mode="stub"} 1)",
           "resolved_up 0",
       },
       {kGet + "the resolver reports no TransactionStatistics"}},
  };
  for (const auto& c : cases) {
    capture_.Clear();
    FakeResolver resolver(bus.Address(), kCounters, c.state);
    REQUIRE_READY(resolver, "The fake resolver");
    auto source = std::make_shared<DbusStatsSource>(DbusOptions{.address = bus.Address()});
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
  FakeResolverProcess resolver(bus.Address(), kCounters);
  REQUIRE_READY(resolver, "The fake resolver");
  ASSERT_TRUE(resolver.Stop());
  auto source = std::make_shared<DbusStatsSource>(DbusOptions{.address = bus.Address()});
  const auto start = std::chrono::steady_clock::now();
  const std::string text = scrapeText(source);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(text,
            "# HELP exporter_status exporter status\n# TYPE exporter_status gauge\nexporter_status 1\n"
            "# HELP resolved_up 1 when this scrape read all nine statistics from systemd-resolved over the bus, "
            "else 0\n# TYPE resolved_up gauge\nresolved_up 0\n");
  EXPECT_THAT(Logged(), ElementsAre(kGet + "timed out after 2000ms waiting for the bus at " + bus.Address()));
}

// A bus that keeps failing logs where it starts failing and where it
// answers again, with the count in between; nothing per scrape, and none of
// the families' lines for each statistic missing.
TEST_F(DbusSourceTest, AFailingBusLogsWhereItStartsAndStopsFailing) {
  PrivateBus bus(dir_.Path());
  REQUIRE_READY(bus, "A private message bus");
  auto source = std::make_shared<DbusStatsSource>(DbusOptions{.address = bus.Address()});
  const std::string absent = kGet + kNotRunning;
  auto scrapes = [&](int n) {
    for (int i = 0; i < n; ++i) (void)scrapeText(source);
  };
  scrapes(3);
  {
    FakeResolver resolver(bus.Address(), kCounters);
    REQUIRE_READY(resolver, "The fake resolver");
    scrapes(2);
  }
  scrapes(1);
  {
    FakeResolver resolver(bus.Address(), kCounters);
    REQUIRE_READY(resolver, "The fake resolver");
    scrapes(1);
  }
  EXPECT_THAT(Logged(), ElementsAre(absent, "Got systemd-resolved stats over the bus again after 3 failed scrapes",
                                    absent, kAgainAfterOne));
  const auto entries = capture_.Entries();
  ASSERT_THAT(entries, SizeIs(4));
  EXPECT_EQ(entries[0].level, logger::Level::Error);
  EXPECT_EQ(entries[1].level, logger::Level::Info);
}

// Under auto, a bus that answers gives the whole scrape, state included,
// and the tool is not run. A bus that fails hands the scrape to the tool
// and rests while the tool is there; without the tool it is asked again at
// once.
TEST_F(DbusSourceTest, AutoAsksTheBusFirstAndRestsItWhileTheToolAnswers) {
  PrivateBus bus(dir_.Path());
  REQUIRE_READY(bus, "A private message bus");
  const FakeCounters onBus{{1, 2}, {3, 4, 5}, {6, 7, 8, 9}};
  testing_systemd::FakeTool tool;  // PATH is its bin folder alone
  tool.SetExit(fixtures::kToolOutput, 0);
  auto source = std::make_shared<resolver::SelectedStatsSource>(DbusOptions{.address = bus.Address()}, 1h);
  source->Select(resolver::SourceKind::Auto);
  const std::string busHits = "cache_info{type=\"hits\"} 4\n";
  std::string text;
  {
    FakeResolver resolver(bus.Address(), onBus);
    REQUIRE_READY(resolver, "The fake resolver");
    text = scrapeText(source);
    EXPECT_NE(text.find(busHits), std::string::npos) << text;
    EXPECT_NE(text.find("resolved_up 1\n"), std::string::npos) << text;
    EXPECT_EQ(tool.Runs(), 0);
  }
  // Gone: the scrape is the tool's, exactly.
  EXPECT_EQ(scrapeText(source), fixtures::kExposition);
  EXPECT_EQ(tool.Runs(), 3);
  EXPECT_THAT(capture_.Entries(), ElementsAre(::testing::Field(&logger::Entry::level, logger::Level::Warn)));
  EXPECT_THAT(Logged(), ElementsAre("Failed to get systemd-resolved stats over the bus, running systemd-resolve "
                                    "instead: " +
                                    kNotRunning));

  FakeResolver resolver(bus.Address(), onBus);
  REQUIRE_READY(resolver, "The fake resolver");
  // Back, but resting: the tool still answers, and the bus is not asked.
  EXPECT_EQ(scrapeText(source), fixtures::kExposition);
  EXPECT_EQ(tool.Runs(), 6);
  EXPECT_THAT(resolver.Calls(), IsEmpty());
  // No tool to answer instead: the bus is asked despite the rest.
  std::filesystem::remove(tool.Tool());
  text = scrapeText(source);
  EXPECT_NE(text.find(busHits), std::string::npos) << text;
  EXPECT_EQ(resolver.Calls().at("GetAll /org/freedesktop/resolve1"), 1);
  EXPECT_THAT(Logged(), ElementsAre(StartsWith("Failed to get"), kAgainAfterOne));
}

// Where the bus's address is a socket path with no socket (a machine without
// a system bus), auto is the tool source exactly: the same exposition and the
// same log lines, whether the tool works or not.
TEST_F(DbusSourceTest, AutoWithoutABusSocketIsExactlyTheTool) {
  const std::string missing = "unix:path=" + (dir_.Path() / "missing").string();
  std::ofstream(dir_.Path() / "plain-file") << "not a socket";
  const std::string notSocket = "unix:path=" + (dir_.Path() / "plain-file").string();
  testing_systemd::FakeTool tool;
  struct Case {
    const char* name;
    std::string address;
    bool toolThere;
  };
  const Case cases[] = {
      {"no socket, tool there", missing, true},
      {"no socket, no tool", missing, false},
      {"a file that is no socket, no tool", notSocket, false},
  };
  for (const auto& c : cases) {
    if (c.toolThere) {
      tool.SetExit(fixtures::kToolOutput, 0);
    } else {
      std::filesystem::remove(tool.Tool());
    }
    auto scrapeWith = [&](resolver::SourceKind kind) {
      capture_.Clear();
      auto source = std::make_shared<resolver::SelectedStatsSource>(DbusOptions{.address = c.address});
      source->Select(kind);
      std::string text = scrapeText(source);
      text += scrapeText(source);
      return std::pair(text, Logged());
    };
    const auto [toolText, toolLog] = scrapeWith(resolver::SourceKind::Tool);
    const auto [autoText, autoLog] = scrapeWith(resolver::SourceKind::Auto);
    EXPECT_EQ(autoText, toolText) << c.name;
    EXPECT_EQ(autoLog, toolLog) << c.name;
    EXPECT_THAT(toolLog, SizeIs(c.toolThere ? 0 : 24)) << c.name;
  }
}

// A bus there but failing, and no tool: each scrape logs the tool's lines as
// the tool source does, and the bus its one line where it starts failing.
TEST_F(DbusSourceTest, AutoWithBothFailingLogsTheToolsLines) {
  PrivateBus bus(dir_.Path());
  REQUIRE_READY(bus, "A private message bus");
  testing_systemd::FakeTool tool;
  std::filesystem::remove(tool.Tool());
  auto toolOnly = std::make_shared<resolver::SelectedStatsSource>();
  toolOnly->Select(resolver::SourceKind::Tool);
  const std::string toolText = scrapeText(toolOnly);
  const auto toolLog = Logged();
  ASSERT_THAT(toolLog, SizeIs(12));
  EXPECT_EQ(toolLog[0], kGet + R"(exec: "systemd-resolve": executable file not found in $PATH)");

  capture_.Clear();
  auto source = std::make_shared<resolver::SelectedStatsSource>(DbusOptions{.address = bus.Address()});
  source->Select(resolver::SourceKind::Auto);
  EXPECT_EQ(scrapeText(source), toolText);
  EXPECT_EQ(scrapeText(source), toolText);
  auto logged = Logged();
  ASSERT_THAT(logged, SizeIs(25));
  EXPECT_THAT(logged[0], StartsWith("Failed to get systemd-resolved stats over the bus, running systemd-resolve"));
  logged.erase(logged.begin());
  std::vector<std::string> twice = toolLog;
  twice.insert(twice.end(), toolLog.begin(), toolLog.end());
  EXPECT_EQ(logged, twice);
}

}  // namespace
