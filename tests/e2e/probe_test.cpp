// The lookup probe against the real systemd-resolved releases, each brought
// up on a private bus (root only; see real_resolver.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "real_resolver.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The probe's series of one scrape: "family{labels}" to value.
std::map<std::string, double> probeSeries(const std::string& body) {
  std::map<std::string, double> out;
  for (const auto& line : Lines(body)) {
    if (line.rfind("resolved_probe_", 0) != 0) continue;
    auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

std::string result(const std::string& name, const std::string& r) {
  return "resolved_probe_results_total{name=\"" + name + "\",result=\"" + r + "\"}";
}
std::string bucket(const std::string& name, const std::string& le) {
  return "resolved_probe_duration_seconds_bucket{name=\"" + name + "\",le=\"" + le + "\"}";
}
std::string histogramCount(const std::string& name) {
  return "resolved_probe_duration_seconds_count{name=\"" + name + "\"}";
}

// An exporter running the probe, and its scrapes.
class Exporter {
 public:
  Exporter(const RealResolver& rr, const std::string& probe) {
    box_.WriteConfig("probe:\n" + probe, "debug");
    proc_.emplace(box_, std::vector<std::string>{"--config=" + box_.ConfigPath().string()},
                  std::vector<std::string>{rr.Env()});
  }
  bool Listening() { return proc_->WaitListening(box_.Port()); }
  std::map<std::string, double> Series() { return probeSeries(Get(box_.Port(), "/metrics").body); }
  // Scrapes until done holds, a bounded number of times; the last scrape.
  template <class Done>
  std::map<std::string, double> Until(Done done, std::chrono::seconds limit = 20s) {
    auto s = Series();
    for (auto until = Clock::now() + limit; !done(s) && Clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
      s = Series();
    }
    return s;
  }
  int Stop() {
    proc_->Signal(SIGTERM);
    return proc_->Wait();
  }
  std::string Log() const { return box_.Log(); }

 private:
  Sandbox box_;
  std::optional<Process> proc_;
};

TEST(Probe, ABadProbeSettingIsLoggedAndTheServiceRunsWithoutIt) {
  Sandbox box;
  box.WriteConfig("metricsPath: /m\nprobe:\n  names: [ok.test]\n  interval: 1s\n  timeout: 2s\n", "info");
  Process proc(box, {"--config=" + box.ConfigPath().string()});
  ASSERT_TRUE(proc.WaitListening(box.Port())) << proc.Stderr();
  // The rest of the file is in force.
  const auto body = Get(box.Port(), "/m").body;
  EXPECT_THAT(body, ::testing::HasSubstr("exporter_status 1"));
  EXPECT_THAT(body, ::testing::Not(::testing::HasSubstr("resolved_probe_")));
  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(), 0);
  // Read before the log file is open, like every configuration error: on the console.
  EXPECT_THAT(proc.Stderr(), ::testing::HasSubstr("Invalid probe configuration, no probe runs: probe.timeout: 2s is "
                                                  "above probe.interval (1s)"));
  EXPECT_THAT(box.Log(), ::testing::Not(::testing::HasSubstr("Probe started")));
}

TEST(Probe, WithoutTheKeyNothingChanges) {
  Sandbox box;
  box.WriteConfig("", "info");
  Process proc(box, {"--config=" + box.ConfigPath().string()});
  ASSERT_TRUE(proc.WaitListening(box.Port())) << proc.Stderr();
  EXPECT_THAT(Get(box.Port(), "/metrics").body, ::testing::Not(::testing::HasSubstr("resolved_probe_")));
  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(), 0);
  EXPECT_THAT(box.Log(), ::testing::Not(::testing::HasSubstr("robe")));
}

// The resolver's own count of answers from its cache.
double cacheHits(const RealResolver& rr) {
  const auto stats = rr.ResolvectlStatistics();
  const auto it = stats.find("Cache Hits");
  return it == stats.end() ? -1 : it->second;
}

class ProbeRealResolver : public ::testing::TestWithParam<Release> {
 protected:
  ProbeRealResolver() : rr(GetParam()) {}
  RealResolver rr;
};

TEST_P(ProbeRealResolver, SuccessesTimeoutsDurationsAndTheCache) {
  TARVIK_RESOLVER_UP(rr, false);
  const double hitsBefore = cacheHits(rr);

  Exporter e(rr, "  names: [ok.test, drop1.test]\n  interval: 2s\n  timeout: 2s\n");
  ASSERT_TRUE(e.Listening()) << e.Log();
  auto first = e.Until([](auto& s) { return s[result("ok.test", "success")] >= 1; });
  const auto seen = Clock::now();
  ASSERT_EQ(first[result("ok.test", "success")], 1) << e.Log();
  // Every result is there from the start, and the gauge only after a success.
  EXPECT_EQ(first.count(result("drop1.test", "nxdomain")), 1u);
  EXPECT_EQ(first.count("resolved_probe_last_success_timestamp_seconds{name=\"drop1.test\"}"), 0u);

  // Held for 2.5 s, the resolver answers the next lookup of ok.test, which
  // went out at most 2 s after the first one did, at least `slowest` late.
  ASSERT_TRUE(Shell("kill -STOP " + rr.Pid()).second);
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(Shell("kill -CONT " + rr.Pid()).second);
  const double slowest = std::chrono::duration<double>(Clock::now() - seen - 2s).count();

  auto s =
      e.Until([](auto& s) { return s[result("ok.test", "success")] >= 4 && s[result("drop1.test", "timeout")] >= 2; });
  ASSERT_EQ(e.Stop(), 0);
  const double hitsAfter = cacheHits(rr);

  const double ok = s[result("ok.test", "success")];
  EXPECT_GE(ok, 4) << e.Log();
  EXPECT_EQ(s[histogramCount("ok.test")], ok);
  for (const char* r : {"nxdomain", "no_data", "servfail", "dnssec_failed", "timeout", "no_servers", "other"})
    EXPECT_EQ(s[result("ok.test", r)], 0) << r;
  EXPECT_GE(s[result("drop1.test", "timeout")], 2);
  EXPECT_EQ(s[result("drop1.test", "success")], 0);
  EXPECT_EQ(s[histogramCount("drop1.test")], 0);  // timeouts are not observed
  EXPECT_EQ(s.count("resolved_probe_last_success_timestamp_seconds{name=\"drop1.test\"}"), 0u);
  EXPECT_EQ(s.count("resolved_probe_last_success_timestamp_seconds{name=\"ok.test\"}"), 1u);
  EXPECT_EQ(s["resolved_probe_authenticated_total{name=\"ok.test\"}"], 0);  // DNSSEC is off

  // The held lookup is the one slower than a quarter second, no answer was
  // slower than the timeout, and the rest came from the cache quickly.
  EXPECT_GT(slowest, 0.25);
  EXPECT_EQ(ok - s[bucket("ok.test", "0.25")], 1) << "the held lookup took at least " << slowest << " s";
  EXPECT_EQ(s[bucket("ok.test", "2.5")], ok);
  EXPECT_GE(s["resolved_probe_duration_seconds_sum{name=\"ok.test\"}"], slowest);
  EXPECT_LE(s["resolved_probe_duration_seconds_sum{name=\"ok.test\"}"], 2 * ok);
  // Every lookup of ok.test after the first was answered from the cache.
  EXPECT_GE(hitsAfter - hitsBefore, ok - 1);

  // Asked to bypass the cache, the resolver answers the cached name without it.
  const double hitsBypass = cacheHits(rr);
  Exporter bypass(rr, "  names: [ok.test]\n  interval: 1s\n  timeout: 1s\n  bypass_cache: true\n");
  ASSERT_TRUE(bypass.Listening()) << bypass.Log();
  auto b = bypass.Until([](auto& s) { return s[result("ok.test", "success")] >= 3; });
  ASSERT_EQ(bypass.Stop(), 0);
  EXPECT_GE(b[result("ok.test", "success")], 3) << bypass.Log();
  EXPECT_EQ(cacheHits(rr), hitsBypass);
}

TEST_P(ProbeRealResolver, BogusAnswersAreDnssecFailures) {
  TARVIK_RESOLVER_UP(rr, true);
  Exporter e(rr, "  names: [ok.test, bogus.example]\n  interval: 1s\n  timeout: 1s\n");
  ASSERT_TRUE(e.Listening()) << e.Log();
  auto s = e.Until(
      [](auto& s) { return s[result("ok.test", "success")] >= 2 && s[result("bogus.example", "dnssec_failed")] >= 2; });
  // Gone, the resolver and its bus cost lookups as "other"; back, the probe
  // finds them again on its own.
  rr.Down();
  auto gone = e.Until([](auto& s) { return s[result("ok.test", "other")] >= 1; });
  EXPECT_GE(gone[result("ok.test", "other")], 1) << e.Log();
  ASSERT_FALSE(rr.Up(true).has_value());
  const double before = gone[result("ok.test", "success")];
  auto back = e.Until([&](auto& now) { return now[result("ok.test", "success")] > before; });
  EXPECT_GT(back[result("ok.test", "success")], before) << e.Log();
  // While it comes up the resolver may answer with errors of its own, which
  // are observed; the bus's own errors in that time are "other" and are not.
  double answered = 0;
  for (const char* r : {"success", "nxdomain", "no_data", "servfail", "dnssec_failed", "no_servers"})
    answered += back[result("ok.test", r)];
  EXPECT_GE(back[histogramCount("ok.test")], answered);
  EXPECT_LE(back[histogramCount("ok.test")], answered + back[result("ok.test", "other")]) << e.Log();
  ASSERT_EQ(e.Stop(), 0);
  EXPECT_GE(s[result("ok.test", "success")], 2) << e.Log();
  EXPECT_GE(s[result("bogus.example", "dnssec_failed")], 2) << e.Log();
  EXPECT_EQ(s[result("bogus.example", "success")], 0);
  // A failed validation is an answer: its time is observed.
  EXPECT_EQ(s[histogramCount("bogus.example")], s[result("bogus.example", "dnssec_failed")]);
  EXPECT_EQ(s[histogramCount("ok.test")], s[result("ok.test", "success")]);
  // .test is insecure here: answered, not authenticated.
  EXPECT_EQ(s["resolved_probe_authenticated_total{name=\"ok.test\"}"], 0);
}

INSTANTIATE_TEST_SUITE_P(Releases, ProbeRealResolver, ::testing::ValuesIn(kReleases), ReleaseName);

}  // namespace
}  // namespace e2e
