#include "resolver/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "logger/capture.h"
#include "resolver/bus_test.h"
#include "resolver/dbus_peers.h"
#include "resolver/silent_resolver.h"

namespace {

using namespace std::chrono_literals;
using resolver::ProbeResult;

// The label is compared rather than the enum value, which checks ClassifyResolveError and
// ProbeResultName together. Matching is exact on case: DnsError.NXDOMAIN gives nxdomain, while
// DnsError.nxdomain falls to other, as does an empty name.
TEST(ProbeResult, BusErrorsMapToResults) {
  const std::pair<const char*, const char*> cases[] = {
      {"org.freedesktop.resolve1.DnsError.NXDOMAIN", "nxdomain"},
      {"org.freedesktop.resolve1.NoSuchRR", "no_data"},
      {"org.freedesktop.resolve1.DnsError.SERVFAIL", "servfail"},
      {"org.freedesktop.resolve1.DnssecFailed", "dnssec_failed"},
      {"org.freedesktop.resolve1.NoTrustAnchor", "dnssec_failed"},
      {"org.freedesktop.DBus.Error.Timeout", "timeout"},
      {"org.freedesktop.resolve1.NoNameServers", "no_servers"},
      // Other response codes, other resolver errors, the bus's own errors.
      {"org.freedesktop.resolve1.DnsError.REFUSED", "other"},
      {"org.freedesktop.resolve1.InvalidReply", "other"},
      {"org.freedesktop.resolve1.NetworkDown", "other"},
      {"org.freedesktop.DBus.Error.ServiceUnknown", "other"},
      {"org.freedesktop.DBus.Error.NoReply", "other"},
      {"org.freedesktop.resolve1.DnsError.nxdomain", "other"},
      {"", "other"},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(resolver::ProbeResultName(resolver::ClassifyResolveError(name)), want) << name;
  }
}

TEST(ProbeDurations, BoundsAreInclusiveAndLargeValuesOnlyCount) {
  resolver::ProbeNameFigures f;
  for (double v : {0.0, 0.0005, 0.00050001, 0.001, 0.3, 5.0, 5.0001, 60.0}) f.durations.Observe(v);
  const auto s = f.durations.Snapshot();
  EXPECT_EQ(s.count, 8u);
  EXPECT_DOUBLE_EQ(s.sum, 0.0 + 0.0005 + 0.00050001 + 0.001 + 0.3 + 5.0 + 5.0001 + 60.0);
  // Cumulative, one per bound: 0 and 0.0005 at the first; just above it and
  // 0.001 by the second; 0.3 in (0.25, 0.5]; 5 in (2.5, 5]; the rest only in +Inf.
  const std::vector<std::uint64_t> want{2, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 6};
  std::vector<std::uint64_t> got;
  for (const auto& b : s.buckets) got.push_back(b.cumulativeCount);
  EXPECT_EQ(got, want);
  ASSERT_EQ(s.buckets.size(), resolver::kProbeBuckets.size());
  EXPECT_EQ(s.buckets.back().upperBound, 5.0);
  // The native buckets hold the same observations: 0 in the zero bucket.
  std::uint64_t native = s.native.zeroCount;
  // Deltas are signed because a bucket may hold fewer than the one before. The running total
  // restores a bucket's own count, and that is what gets added: deltas 2 and -1 mean counts 2 and
  // 1, so 3 observations.
  int64_t running = 0;
  for (auto d : s.native.positiveDeltas) native += static_cast<std::uint64_t>(running += d);
  EXPECT_EQ(s.native.zeroCount, 1u);
  EXPECT_EQ(native, 8u);
}

// Waits, a bounded number of times, until the figures satisfy done.
template <class Done>
bool waitFor(const resolver::Probe& p, Done done, std::chrono::milliseconds limit = 10s) {
  // A fresh snapshot is taken every 20 ms. The steady clock keeps wall clock changes from
  // stretching the wait; false means the limit passed.
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done(p.Figures()->Snapshot())) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::uint64_t count(const resolver::ProbeNameFigures& f, ProbeResult r) {
  return f.results[static_cast<std::size_t>(r)];
}

// Lookups that reach no resolver count as other, on schedule, and none is
// timed: with no bus at all, and with a bus the resolver is not on, whose
// error replies come in well under a millisecond and must not pass for fast
// lookups.
TEST(Probe, NoResolverCountsAsOtherWithoutDurationsAndKeepsTrying) {
  testing_systemd::BusDir dir;
  testing_systemd::PrivateBus bus(dir.Path());
  struct Case {
    const char* name;
    std::string address;
    int warnings;  // a bus that is not there is said once, not per lookup
  };
  const Case cases[] = {
      {"no bus", "unix:path=" + (dir.Path() / "none").string(), 1},
      {"a bus without the resolver", bus.Address(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.address == bus.Address()) REQUIRE_READY(bus, "A private message bus");
    logger::ScopedCapture cap;
    resolver::Probe probe({{"a.example"}, 500ms, 500ms, false, c.address});
    ASSERT_TRUE(probe.Start());
    // The first at once, the second half a second later: it tries on schedule.
    EXPECT_TRUE(waitFor(probe, [](const auto& f) { return count(f[0], ProbeResult::Other) >= 2; }));
    probe.Stop();
    const auto f = probe.Figures()->Snapshot()[0];
    EXPECT_EQ(f.durations.Snapshot().count, 0u) << "nothing reached a resolver";
    EXPECT_EQ(count(f, ProbeResult::Other), std::accumulate(f.results.begin(), f.results.end(), std::uint64_t{0}));
    EXPECT_FALSE(f.lastSuccess);
    int warnings = 0;
    for (const auto& m : cap.Messages()) warnings += m.find("Probe cannot use the bus") != std::string::npos;
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(Probe, NamesTakeTurnsSpreadOverTheInterval) {
  testing_systemd::BusDir dir;
  logger::ScopedCapture cap;
  // Due at 0, 10 and 20 s: when the first has been looked up, the others wait.
  resolver::Probe probe(
      {{"a.example", "b.example", "c.example"}, 30s, 5s, false, "unix:path=" + (dir.Path() / "none").string()});
  ASSERT_TRUE(probe.Start());
  ASSERT_TRUE(waitFor(probe, [](const auto& f) { return count(f[0], ProbeResult::Other) >= 1; }));
  // Long enough to show names being run back to back, and far short of the 10 s at which b.example
  // is due.
  std::this_thread::sleep_for(200ms);
  probe.Stop();
  const auto f = probe.Figures()->Snapshot();
  EXPECT_EQ(count(f[0], ProbeResult::Other), 1u);
  EXPECT_EQ(count(f[1], ProbeResult::Other), 0u);
  EXPECT_EQ(count(f[2], ProbeResult::Other), 0u);
}

TEST(Probe, AnUnansweredLookupTimesOutAndDoesNotHoldUpTheStop) {
  testing_systemd::BusDir dir;
  testing_systemd::SilentPeer peer(dir.Path() / "silent", true);
  ASSERT_TRUE(peer.Ready());
  // Two names half an interval apart, never answered.
  resolver::Probe probe({{"a.example", "b.example"}, 2s, 1s, false, peer.Address()});
  ASSERT_TRUE(probe.Start());
  // a.example is due at 0 s and b.example at 1 s, so their first timeouts fall at about 1 s and 2
  // s, well inside the 10 s limit.
  ASSERT_TRUE(waitFor(probe, [](const auto& f) {
    return count(f[0], ProbeResult::Timeout) >= 1 && count(f[1], ProbeResult::Timeout) >= 1;
  }));
  // Right after the second name's timeout the first is in flight again
  // (due every 2 s, timed out after 1 s): the stop drops it.
  const auto before = std::chrono::steady_clock::now();
  probe.Stop();
  // The lookup in flight has most of its 1 s timeout left, so a stop that waited for it would
  // exceed 500 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
  for (const auto& f : probe.Figures()->Snapshot()) {
    EXPECT_EQ(f.durations.Snapshot().count, 0u);
    // The dropped lookup must not be booked as a failure of another kind.
    EXPECT_EQ(count(f, ProbeResult::Other), 0u);
    EXPECT_EQ(count(f, ProbeResult::Success), 0u);
  }
}

// With the timeout as long as the interval, a lookup left unanswered is still
// in flight when its name's next turn comes. It ends as a timeout all the
// same and is never dropped for a fresh one: every lookup the resolver was
// sent is counted, all but one still in flight at the stop.
TEST(Probe, ALookupInFlightIsNeverReplaced) {
  testing_systemd::BusDir dir;
  testing_systemd::PrivateBus bus(dir.Path());
  REQUIRE_READY(bus, "A private message bus");
  testing_systemd::SilentResolver resolver(bus.Address());
  REQUIRE_READY(resolver, "The silent resolver");
  // Off the millisecond grid, so that a turn comes now just before the last
  // lookup's deadline, now just after it; turns enough for both to come many
  // times, and fewer than the bus lets one caller leave unanswered.
  const auto interval = 50ms + 700us;
  constexpr int kLookups = 30;
  resolver::Probe probe({{"a.example"}, interval, interval, false, bus.Address()});
  ASSERT_TRUE(probe.Start());
  ASSERT_TRUE(resolver.WaitLookups(kLookups, 60s));
  probe.Stop();
  // Gone from the bus, so every lookup the probe sent has reached the resolver.
  ASSERT_TRUE(resolver.WaitCallersGone(10s));
  const auto f = probe.Figures()->Snapshot()[0];
  const std::uint64_t counted = std::accumulate(f.results.begin(), f.results.end(), std::uint64_t{0});
  EXPECT_EQ(count(f, ProbeResult::Timeout), counted) << "an unanswered lookup is a timeout";
  const auto sent = static_cast<std::uint64_t>(resolver.Lookups());
  EXPECT_GE(sent, counted);
  EXPECT_LE(sent, counted + 1) << sent << " lookups sent, " << counted << " counted: " << sent - counted - 1
                               << " or more lost without a trace";
}

}  // namespace
