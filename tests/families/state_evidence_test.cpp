// A state series whose evidence the resolver did not report is left out,
// never sent as a guess: the fallback flag needs both the configured
// servers and the server in use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "expose/encode.h"
#include "expose/registry.h"
#include "families/resolver_families.h"
#include "resolver/bus_test.h"
#include "resolver/dbus_peers.h"
#include "resolver/dbus_source.h"

namespace {

using resolver::DbusOptions;
using resolver::DbusStatsSource;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using testing_systemd::FakeCounters;
using testing_systemd::FakeResolver;
using testing_systemd::FakeServer;
using testing_systemd::FakeState;
using testing_systemd::PrivateBus;

using StateEvidenceTest = testing_systemd::BusTest;

// The lines of one scrape of every family over source that are about the
// global servers.
std::vector<std::string> globalServerLines(const std::shared_ptr<const resolver::StatsSource>& source) {
  expose::Registry registry;
  EXPECT_TRUE(registry.Register(families::NewResolverFamilies(source)).ok());
  auto gathered = registry.Gather();
  EXPECT_THAT(gathered.errors, IsEmpty());
  std::string text;
  for (const auto& f : gathered.families) expose::EncodeText(f, text);
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    for (const char* family :
         {"resolved_dns_servers", "resolved_current_dns_server_info", "resolved_fallback_dns_server_in_use"}) {
      if (line.starts_with(family)) out.push_back(line);
    }
  }
  return out;
}

TEST_F(StateEvidenceTest, TheFallbackFlagNeedsTheServersAndTheServerInUse) {
  PrivateBus bus(dir_.Path());
  REQUIRE_READY(bus, "A private message bus");
  FakeState configured;
  configured.servers = {{"192.0.2.1"}, {"192.0.2.2"}};
  configured.current = FakeServer("192.0.2.1");
  FakeState noCurrent = configured;  // a resolver that does not say which server it uses
  noCurrent.omit = {"CurrentDNSServer", "CurrentDNSServerEx"};
  FakeState noServers = configured;  // nor which are configured
  noServers.omit = {"DNS", "DNSEx"};
  struct Case {
    const char* name;
    FakeState state;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"both reported",
       configured,
       {"resolved_dns_servers 2", R"(resolved_current_dns_server_info{server="192.0.2.1"} 1)",
        "resolved_fallback_dns_server_in_use 0"}},
      {"the servers without the one in use", noCurrent, {"resolved_dns_servers 2"}},
      {"the one in use without the servers", noServers, {R"(resolved_current_dns_server_info{server="192.0.2.1"} 1)"}},
  };
  for (const auto& c : cases) {
    FakeResolver resolver(bus.Address(), FakeCounters{}, c.state);
    REQUIRE_READY(resolver, "The fake resolver");
    auto source = std::make_shared<DbusStatsSource>(DbusOptions{.address = bus.Address()});
    EXPECT_THAT(globalServerLines(source), UnorderedElementsAreArray(c.want)) << c.name;
  }
  EXPECT_THAT(Logged(), IsEmpty());
}

}  // namespace
