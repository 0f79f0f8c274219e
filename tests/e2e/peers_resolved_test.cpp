// The exporter's tool source against the real statistics tool of each
// systemd-resolved release (real_resolver.h; root only): the scraped numbers
// are those of the tool's lines that the line pattern takes, and they move
// when names are resolved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "real_resolver.h"

namespace e2e {
namespace {

// Statistic line of the tool to the series the exporter makes of it.
const std::vector<std::pair<std::string, std::string>> kSeriesOf = {
    {"Current Transactions", "transactions_info{type=\"current\"}"},
    {"Total Transactions", "transactions_info{type=\"total\"}"},
    {"Current Cache Size", "cache_info{type=\"size\"}"},
    {"Cache Hits", "cache_info{type=\"hits\"}"},
    {"Cache Misses", "cache_info{type=\"misses\"}"},
    {"Secure", "dns_sec_info{type=\"secure\"}"},
    {"Insecure", "dns_sec_info{type=\"insecure\"}"},
    {"Bogus", "dns_sec_info{type=\"bogus\"}"},
    {"Indeterminate", "dns_sec_info{type=\"Indeterminate\"}"},
};

// The tool's report as series name to value, the lines the tool source
// reads.
std::map<std::string, double> toolStats(const std::string& text) {
  std::map<std::string, double> out;
  for (const auto& [statistic, value] : ReadableByTheTool(text)) {
    for (const auto& [name, series] : kSeriesOf)
      if (name == statistic) out[series] = value;
  }
  return out;
}

// The resolver series of a text exposition.
std::map<std::string, double> Scraped(const std::string& body) {
  std::map<std::string, double> out;
  for (const auto& line : Lines(body)) {
    if (line.empty() || line[0] == '#') continue;
    auto space = line.rfind(' ');
    auto key = line.substr(0, space);
    for (const auto& [statistic, series] : kSeriesOf)
      if (key == series) out[key] = std::stod(line.substr(space + 1));
  }
  return out;
}

class RealResolvedTool : public ::testing::TestWithParam<Release> {};

TEST_P(RealResolvedTool, ScrapedNumbersAreTheToolsAndFollowLookups) {
  RealResolver rr(GetParam());
  TARVIK_RESOLVER_UP(rr, false);

  rr.Query({"first.test", "second.test", "first.test"});
  Sandbox box;
  rr.PutToolIn(box.Dir() / "bin");
  box.WriteConfig("statistics_source: tool\n", "info");
  Process proc(box, {"--config=" + box.ConfigPath().string()}, {rr.Env()});
  ASSERT_TRUE(proc.WaitListening(box.Port())) << proc.Stderr();

  // Nothing else uses this resolver, so its numbers hold still around the scrape.
  auto before = toolStats(rr.ToolOutput());
  auto scraped = Scraped(Get(box.Port(), "/metrics").body);
  ASSERT_FALSE(before.empty()) << rr.ToolOutput();
  EXPECT_EQ(toolStats(rr.ToolOutput()), before);
  EXPECT_EQ(scraped, before) << box.Log();
  // Where the numbers are not right-aligned, every line is read.
  if (rr.Version() < 257) {
    EXPECT_EQ(before.size(), kSeriesOf.size()) << rr.ToolOutput();
  }

  // Five new names miss the cache and make transactions; one repeat hits it.
  rr.Query({"n1.test", "n2.test", "n3.test", "n4.test", "n5.test", "n1.test"});
  auto after = Scraped(Get(box.Port(), "/metrics").body);
  EXPECT_EQ(after, toolStats(rr.ToolOutput()));
  // The resolver's own figures moved as the lookups say; the tool source
  // shows them wherever the tool printed them readably.
  const Statistics truth = rr.ResolvectlStatistics();
  for (const auto& [statistic, series] : kSeriesOf) {
    if (after.contains(series)) {
      EXPECT_EQ(after[series], truth.at(statistic)) << statistic;
    }
  }
  const auto grew = [&](const std::string& statistic, double by) {
    for (const auto& [name, series] : kSeriesOf) {
      if (name == statistic && scraped.contains(series) && after.contains(series)) {
        EXPECT_GE(after[series], scraped[series] + by) << statistic;
      }
    }
  };
  grew("Total Transactions", 5);
  grew("Cache Misses", 5);
  grew("Cache Hits", 1);
  grew("Current Cache Size", 5);

  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Releases, RealResolvedTool, ::testing::ValuesIn(kReleases), ReleaseName);

}  // namespace
}  // namespace e2e
