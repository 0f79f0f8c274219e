// The exporter against a real systemd-resolved, brought up on a private bus by
// real-resolved.sh (root only): the scraped numbers are the tool's own, and
// they move when names are resolved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "harness.h"

namespace e2e {
namespace {

const fs::path kScript = fs::path(TARVIK_SOURCE_DIR) / ".." / "shared" / "tools" / "real-resolved.sh";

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

// A resolver of this test's own: its own scratch folder and bus socket, so it
// does not clash with another user of the script on the same machine. Always
// taken down again.
class RealResolved {
 public:
  RealResolved() : work_("/tmp/tarvik-peers-rr-" + std::to_string(::getpid())) {}
  ~RealResolved() {
    if (attempted_) Run("down");
    std::error_code ec;
    fs::remove_all(work_, ec);
  }
  RealResolved(const RealResolved&) = delete;
  RealResolved& operator=(const RealResolved&) = delete;

  bool Up() {
    attempted_ = true;
    return Run("up") == 0;
  }
  int Run(const std::string& args) {
    fs::create_directories(work_);
    std::string cmd = "RR_WORK='" + work_.string() + "' RR_BUS_SOCKET='" + Socket() + "' bash '" + kScript.string() +
                      "' " + args + " > '" + (work_ / "script.out").string() + "' 2>&1";
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  void Query(const std::vector<std::string>& names) {
    std::string all;
    for (const auto& n : names) all += " " + n;
    Run("query" + all);
  }
  std::string Output() const { return ReadFile(work_ / "script.out"); }
  std::string Socket() const { return (work_ / "bus.sock").string(); }
  std::string BusAddress() const { return "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + Socket(); }
  fs::path Tool() const { return work_ / "bin" / "systemd-resolve"; }

  // The tool's own report, as series name to value.
  std::map<std::string, double> ToolStats() const {
    std::string cmd = BusAddress() + " '" + Tool().string() + "' --statistics";
    std::string text;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      ::pclose(f);
    }
    std::map<std::string, double> out;
    for (const auto& line : Lines(text)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      auto name = line.substr(0, colon);
      name.erase(0, name.find_first_not_of(' '));
      for (const auto& [statistic, series] : kSeriesOf)
        if (name == statistic) out[series] = std::stod(line.substr(colon + 1));
    }
    return out;
  }

 private:
  fs::path work_;
  bool attempted_ = false;
};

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

TEST(RealResolved, ScrapedNumbersAreTheToolsAndFollowLookups) {
  if (::geteuid() != 0) GTEST_SKIP() << "a real systemd-resolved needs root";
  if (!fs::exists(kScript)) GTEST_SKIP() << kScript << " is not on this machine";
  if (const auto why = RealResolvedMissing(); !why.empty()) TARVIK_SKIP_MISSING(why);
  RealResolved rr;
  if (!rr.Up()) {
    if (const auto why = RealResolvedMissing(rr.Output()); !why.empty()) TARVIK_SKIP_MISSING(why);
    GTEST_SKIP() << "this machine cannot run a real systemd-resolved:\n" << rr.Output();
  }

  rr.Query({"first.test", "second.test", "first.test"});
  Sandbox box;
  fs::create_symlink(rr.Tool(), box.Dir() / "bin" / "systemd-resolve");
  box.WriteConfig("", "info");
  Process proc(box, {"--config=" + box.ConfigPath().string()}, {rr.BusAddress()});
  ASSERT_TRUE(proc.WaitListening(box.Port())) << proc.Stderr();

  // Nothing else uses this resolver, so its numbers hold still around the scrape.
  auto before = rr.ToolStats();
  auto scraped = Scraped(Get(box.Port(), "/metrics").body);
  ASSERT_EQ(before.size(), kSeriesOf.size()) << rr.Output();
  EXPECT_EQ(rr.ToolStats(), before);
  EXPECT_EQ(scraped, before) << box.Log();
  EXPECT_GE(scraped["transactions_info{type=\"total\"}"], 2);
  EXPECT_GE(scraped["cache_info{type=\"size\"}"], 1);

  // Five new names miss the cache and make transactions; one repeat hits it.
  rr.Query({"n1.test", "n2.test", "n3.test", "n4.test", "n5.test", "n1.test"});
  auto after = Scraped(Get(box.Port(), "/metrics").body);
  EXPECT_EQ(after, rr.ToolStats());
  EXPECT_GE(after["transactions_info{type=\"total\"}"], scraped["transactions_info{type=\"total\"}"] + 5);
  EXPECT_GE(after["cache_info{type=\"misses\"}"], scraped["cache_info{type=\"misses\"}"] + 5);
  EXPECT_GE(after["cache_info{type=\"hits\"}"], scraped["cache_info{type=\"hits\"}"] + 1);
  EXPECT_GE(after["cache_info{type=\"size\"}"], scraped["cache_info{type=\"size\"}"] + 5);

  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(), 0);
}

}  // namespace
}  // namespace e2e
