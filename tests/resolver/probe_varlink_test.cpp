// The probe over the resolver's varlink socket, against a fake one, and its
// rate through an outage on either path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/varlink_server.h"
#include "logger/capture.h"
#include "resolver/dbus_peers.h"
#include "resolver/probe.h"
#include "resolver/resolve_sockets.h"
#include "scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using fixtures::Message;
using fixtures::VarlinkAct;
using fixtures::VarlinkServer;
using resolver::ProbeResult;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

std::uint64_t count(const resolver::ProbeNameFigures& f, ProbeResult r) {
  return f.results[static_cast<std::size_t>(r)];
}

template <class Done>
bool waitFor(const resolver::Probe& p, Done done, std::chrono::milliseconds limit = 10s) {
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    if (done(p.Figures()->Snapshot())) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

int countMessages(const logger::ScopedCapture& cap, const std::string& part) {
  int n = 0;
  for (const auto& m : cap.Messages()) n += m.find(part) != std::string::npos;
  return n;
}

TEST(ProbeResult, VarlinkErrorsMapToTheResultsOfTheirBusTwins) {
  struct Case {
    const char* error;
    std::optional<std::int64_t> rcode;
    const char* want;
  };
  const Case cases[] = {
      {"io.systemd.Resolve.DNSError", 3, "nxdomain"},
      {"io.systemd.Resolve.DNSError", 2, "servfail"},
      {"io.systemd.Resolve.DNSError", 5, "other"},  // REFUSED
      {"io.systemd.Resolve.DNSError", std::nullopt, "other"},
      {"io.systemd.Resolve.NoSuchResourceRecord", std::nullopt, "no_data"},
      {"io.systemd.Resolve.DNSSECValidationFailed", std::nullopt, "dnssec_failed"},
      {"io.systemd.Resolve.NoTrustAnchor", std::nullopt, "dnssec_failed"},
      {"io.systemd.Resolve.QueryTimedOut", std::nullopt, "timeout"},
      {"io.systemd.Resolve.MaxAttemptsReached", std::nullopt, "timeout"},
      {"io.systemd.Resolve.NoNameServers", std::nullopt, "no_servers"},
      {"io.systemd.Resolve.NetworkDown", std::nullopt, "other"},
      {"io.systemd.Resolve.InvalidReply", std::nullopt, "other"},
      {"io.systemd.Resolve.QueryAborted", std::nullopt, "other"},
      {"io.systemd.System", std::nullopt, "other"},
      {"org.varlink.service.MethodNotFound", std::nullopt, "other"},
      {"org.freedesktop.resolve1.NoSuchRR", std::nullopt, "other"},  // a bus name is no varlink name
      {"", std::nullopt, "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolver::ProbeResultName(resolver::ClassifyVarlinkResolveError(c.error, c.rcode)), c.want)
        << c.error << " " << c.rcode.value_or(-1);
  }
}

// A fake io.systemd.Resolve in a folder of its own.
class ProbeVarlink : public ::testing::Test {
 protected:
  void Serve(VarlinkServer::Handler handler) {
    server_.reset();
    server_ = std::make_unique<VarlinkServer>(dir_.Path() / resolver::kResolveSocket, std::move(handler));
    ASSERT_TRUE(server_->Ready());
  }
  resolver::ProbeOptions Options(std::vector<std::string> names, std::chrono::milliseconds interval,
                                 std::chrono::milliseconds timeout, bool bypass = false) {
    // A bus that is not there: a lookup that took it would count as other.
    return {std::move(names),    interval, timeout, bypass, "unix:path=" + (dir_.Path() / "no-bus").string(),
            dir_.Path().string()};
  }
  tarvik_test::ScratchDir dir_{"tarvik-probe-varlink"};
  std::unique_ptr<VarlinkServer> server_;
};

TEST_F(ProbeVarlink, LooksUpAsNssResolveDoesAndMapsTheAnswers) {
  logger::ScopedCapture cap;
  logger::SetLevel(logger::Level::Info);
  Serve([](const std::string& call) -> std::vector<VarlinkAct> {
    auto has = [&](const char* s) { return call.find(s) != std::string::npos; };
    if (has("\"ok.example\"")) {
      // Authenticated (bit 9) and from the network.
      return {Message(R"({"parameters":{"addresses":[{"family":2,"address":[192,0,2,1]}],"name":"ok.example",)"
                      R"("flags":8389121}})")};
    }
    if (has("\"plain.example\"")) {
      return {Message(R"({"parameters":{"addresses":[{"family":2,"address":[192,0,2,1]}],"name":"plain.example",)"
                      R"("flags":8388609}})")};
    }
    if (has("\"nx.example\"")) return {Message(R"({"error":"io.systemd.Resolve.DNSError","parameters":{"rcode":3}})")};
    if (has("\"bogus.example\"")) {
      return {Message(
          R"({"error":"io.systemd.Resolve.DNSSECValidationFailed","parameters":{"result":"signature-expired"}})")};
    }
    // The protocol's own refusal: no lookup took place.
    return {Message(R"({"error":"org.varlink.service.InvalidParameter","parameters":{"parameter":"name"}})")};
  });
  resolver::Probe probe(
      Options({"ok.example", "plain.example", "nx.example", "bogus.example", "refused.example"}, 1s, 1s));
  ASSERT_TRUE(probe.Start());
  ASSERT_TRUE(waitFor(probe, [](const auto& f) {
    for (const auto& n : f) {
      std::uint64_t total = 0;
      for (auto r : n.results) total += r;
      if (total < 2) return false;
    }
    return true;
  }));
  probe.Stop();
  const auto f = probe.Figures()->Snapshot();
  EXPECT_GE(count(f[0], ProbeResult::Success), 2u);
  EXPECT_EQ(f[0].authenticated, count(f[0], ProbeResult::Success));
  EXPECT_GE(count(f[1], ProbeResult::Success), 2u);
  EXPECT_EQ(f[1].authenticated, 0u);
  EXPECT_TRUE(f[1].lastSuccess);
  EXPECT_GE(count(f[2], ProbeResult::Nxdomain), 2u);
  EXPECT_GE(count(f[3], ProbeResult::DnssecFailed), 2u);
  EXPECT_GE(count(f[4], ProbeResult::Other), 2u);
  // Answers are timed, the protocol's own refusals are not.
  for (int i = 0; i < 4; ++i) EXPECT_GE(f[i].durations.Snapshot().count, 2u) << i;
  EXPECT_EQ(f[4].durations.Snapshot().count, 0u);
  // What went over the wire: the name alone (any interface, either family),
  // one connection per lookup.
  const auto calls = server_->Calls();
  EXPECT_THAT(calls, ::testing::Contains(
                         R"({"method":"io.systemd.Resolve.ResolveHostname","parameters":{"name":"ok.example"}})"));
  EXPECT_EQ(server_->Connections(), static_cast<int>(calls.size()));
  // Said once, and nothing about the bus.
  EXPECT_EQ(countMessages(cap, "Probe looks names up over varlink at " + (dir_.Path() / "io.systemd.Resolve").string()),
            1);
  EXPECT_EQ(countMessages(cap, "bus"), 0);
}

TEST_F(ProbeVarlink, BypassingTheCacheAsksForNoCache) {
  Serve([](const std::string&) {
    return std::vector<VarlinkAct>{Message(R"({"parameters":{"addresses":[],"name":"a.example","flags":0}})")};
  });
  resolver::Probe probe(Options({"a.example"}, 1s, 1s, /*bypass=*/true));
  ASSERT_TRUE(probe.Start());
  ASSERT_TRUE(waitFor(probe, [](const auto& f) { return count(f[0], ProbeResult::Success) >= 1; }));
  probe.Stop();
  EXPECT_THAT(server_->Calls(),
              ::testing::ElementsAre(
                  R"({"method":"io.systemd.Resolve.ResolveHostname","parameters":{"name":"a.example","flags":4096}})"));
}

TEST_F(ProbeVarlink, AnOutageKeepsTheRateWhenTheTimeoutIsTheInterval) {
  // The resolver takes the calls and never answers: each lookup runs its
  // whole timeout, which is the whole interval.
  Serve([](const std::string&) { return std::vector<VarlinkAct>{{"", 0ms, false, true}}; });
  resolver::Probe probe(Options({"a.example", "b.example"}, 500ms, 500ms));
  ASSERT_TRUE(probe.Start());
  std::this_thread::sleep_for(3400ms);
  probe.Stop();
  const auto f = probe.Figures()->Snapshot();
  const auto calls = server_->Calls().size();
  // Due at 0, 0.5, ... 3.0 s: seven lookups of a, and of b (due at 0.25 s
  // on), all but the last of each timed out by 3.4 s (the last of b just
  // so). Turns skipped behind a lookup in flight made it four of each.
  EXPECT_GE(count(f[0], ProbeResult::Timeout), 6u);
  EXPECT_GE(count(f[1], ProbeResult::Timeout), 5u);
  // None lost: every lookup sent is counted, bar the two the stop dropped.
  const auto counted = count(f[0], ProbeResult::Timeout) + count(f[1], ProbeResult::Timeout);
  EXPECT_GE(calls, counted);
  EXPECT_LE(calls, counted + 2);
  for (const auto& n : f) EXPECT_EQ(n.durations.Snapshot().count, 0u);
  // The client closed each timed-out lookup's connection.
  EXPECT_GE(server_->ClosedByClient(), static_cast<int>(counted) - 1);
}

TEST_F(ProbeVarlink, ResolverGoneCountsAsOtherSaidOnceAndComesBack) {
  logger::ScopedCapture cap;
  logger::SetLevel(logger::Level::Info);
  // The socket is there, nothing listens: a resolver that stopped.
  Serve([](const std::string&) { return std::vector<VarlinkAct>{}; });
  {
    // Bound again, without listening, after the server's own went.
    server_->Stop();
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, (dir_.Path() / resolver::kResolveSocket).c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  resolver::Probe probe(Options({"a.example"}, 1s, 1s));
  ASSERT_TRUE(probe.Start());
  ASSERT_TRUE(waitFor(probe, [](const auto& f) { return count(f[0], ProbeResult::Other) >= 2; }));
  // Back: the next lookup finds it.
  Serve([](const std::string&) {
    return std::vector<VarlinkAct>{Message(R"({"parameters":{"addresses":[],"name":"a.example","flags":0}})")};
  });
  ASSERT_TRUE(waitFor(probe, [](const auto& f) { return count(f[0], ProbeResult::Success) >= 1; }));
  probe.Stop();
  const auto f = probe.Figures()->Snapshot()[0];
  EXPECT_EQ(f.durations.Snapshot().count, count(f, ProbeResult::Success));  // no time for what never reached it
  EXPECT_EQ(countMessages(cap, "Probe cannot reach the resolver at "), 1);
  EXPECT_EQ(countMessages(cap, "connection refused"), 1);
  EXPECT_EQ(countMessages(cap, "Probe reached the resolver at "), 1);
}

TEST_F(ProbeVarlink, ThePathFollowsTheSocketAndIsSaidAtEachChange) {
  logger::ScopedCapture cap;
  logger::SetLevel(logger::Level::Info);
  // No socket yet: the bus, which is not there either.
  resolver::Probe probe(Options({"a.example"}, 1s, 1s));
  ASSERT_TRUE(probe.Start());
  ASSERT_TRUE(waitFor(probe, [](const auto& f) { return count(f[0], ProbeResult::Other) >= 1; }));
  Serve([](const std::string&) {
    return std::vector<VarlinkAct>{Message(R"({"parameters":{"addresses":[],"name":"a.example","flags":0}})")};
  });
  ASSERT_TRUE(waitFor(probe, [](const auto& f) { return count(f[0], ProbeResult::Success) >= 2; }));
  probe.Stop();
  EXPECT_EQ(countMessages(cap, "Probe looks names up over the bus at "), 1);
  EXPECT_EQ(countMessages(cap, ": there is no " + (dir_.Path() / "io.systemd.Resolve").string()), 1);
  EXPECT_EQ(countMessages(cap, "Probe looks names up over varlink at "), 1);
}

TEST_F(ProbeVarlink, TheStopDoesNotWaitForLookupsInFlight) {
  Serve([](const std::string&) { return std::vector<VarlinkAct>{{"", 0ms, false, true}}; });
  resolver::Probe probe(Options({"a.example", "b.example", "c.example"}, 10s, 10s));
  ASSERT_TRUE(probe.Start());
  for (auto until = Clock::now() + 5s; server_->Calls().empty() && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(server_->Calls().size(), 1u);
  const auto before = Clock::now();
  probe.Stop();
  EXPECT_LT(Clock::now() - before, 500ms);
  for (const auto& f : probe.Figures()->Snapshot()) EXPECT_EQ(count(f, ProbeResult::Timeout), 0u);
}

// The bus path, through a peer that takes the connection and never answers:
// the same rate through the outage.
TEST(ProbeBus, AnOutageKeepsTheRateWhenTheTimeoutIsTheInterval) {
  testing_systemd::BusDir dir;
  testing_systemd::SilentPeer peer(dir.Path() / "silent", true);
  ASSERT_TRUE(peer.Ready());
  resolver::Probe probe({{"a.example"}, 500ms, 500ms, false, peer.Address()});
  ASSERT_TRUE(probe.Start());
  std::this_thread::sleep_for(3400ms);
  probe.Stop();
  // Due at 0, 0.5, ... 3.0 s: seven lookups, six timed out by 3.4 s (the
  // last still out). Turns skipped behind a lookup in flight made it four.
  EXPECT_GE(count(probe.Figures()->Snapshot()[0], ProbeResult::Timeout), 6u);
}

}  // namespace
