// The series of the resolver's Monitor interface, against a fake Monitor
// socket: what a scrape sends, and what a stuck, refusing or broken Monitor
// costs.
#include "families/monitor_families.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/monitor_replies.h"
#include "fixtures/varlink_server.h"
#include "logger/capture.h"
#include "resolver/resolve_sockets.h"
#include "scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using fixtures::kServerState;
using fixtures::kStatistics;
using fixtures::Message;
using fixtures::VarlinkAct;
using fixtures::VarlinkServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

// A scrape's samples: "name{labels}" to value, and the type of each family.
class RecordingSink : public expose::Sink {
 public:
  void Send(expose::Sample sample) override {
    std::string key = sample.desc->fqName + "{";
    for (const auto& l : sample.labels) key += l.name + "=" + l.value + ",";
    samples[key + "}"] = sample.value;
    types[sample.desc->fqName] = sample.type;
  }
  std::map<std::string, double> samples;
  std::map<std::string, expose::MetricType> types;
};

// Reads the bus, or (bus false) is the tool: the Monitor only goes with the bus.
class BusOrTool : public resolver::StatsSource {
 public:
  explicit BusOrTool(bool bus) : bus_(bus) {}
  using resolver::StatsSource::Get;
  resolver::Stats Get(resolver::Scrape& /*scrape*/) const override { return {}; }
  const resolver::BusReading* Reading(resolver::Scrape& scrape) const override {
    if (!bus_) return nullptr;
    if (!scrape.reading) scrape.reading.emplace();
    return &*scrape.reading;
  }

 private:
  bool bus_;
};

// A fake Monitor socket in a folder of its own, and a source and the
// families reading it, on a clock the test moves.
class Monitor : public ::testing::Test {
 protected:
  void Serve(VarlinkServer::Handler handler) {
    server_ = std::make_unique<VarlinkServer>(dir_.Path() / resolver::kMonitorSocket, std::move(handler));
    ASSERT_TRUE(server_->Ready());
  }
  // Answers each method with its own reply.
  void ServeReplies(std::string statistics, std::string servers) {
    Serve([statistics, servers](const std::string& call) {
      if (call.find("DumpStatistics") != std::string::npos) return std::vector<VarlinkAct>{Message(statistics)};
      return std::vector<VarlinkAct>{Message(servers)};
    });
  }
  std::shared_ptr<resolver::MonitorSource> Source(std::chrono::milliseconds bound = 1000ms) {
    resolver::MonitorOptions o;
    o.dir = dir_.Path().string();
    o.deadline = bound;
    o.retry = 300s;
    o.clock = [this] { return now_.load(); };
    return std::make_shared<resolver::MonitorSource>(std::move(o));
  }
  RecordingSink Scrape(const families::MonitorFamilies& families,
                       Clock::time_point deadline = Clock::time_point::max()) {
    RecordingSink sink;
    resolver::Scrape scrape;
    scrape.deadline = deadline;
    families.Collect(sink, scrape);
    return sink;
  }
  void Advance(std::chrono::seconds by) { now_ = now_.load() + by; }

  tarvik_test::ScratchDir dir_{"tarvik-monitor"};
  std::unique_ptr<VarlinkServer> server_;
  std::atomic<Clock::time_point> now_{Clock::now()};
};

TEST_F(Monitor, EverySeriesFromBothRepliesOnOneConnection) {
  ServeReplies(kStatistics, kServerState);
  families::MonitorFamilies families(std::make_shared<BusOrTool>(true), Source());
  auto got = Scrape(families);

  const std::map<std::string, double> counters = {
      {"resolved_transaction_timeouts_total{}", 7},
      {"resolved_transaction_timeouts_served_stale_total{}", 2},
      {"resolved_failed_responses_total{}", 5},
      {"resolved_failed_responses_served_stale_total{}", 1},
  };
  for (const auto& [key, value] : counters) {
    ASSERT_EQ(got.samples.count(key), 1u) << key;
    EXPECT_EQ(got.samples[key], value) << key;
  }
  EXPECT_EQ(got.types["resolved_transaction_timeouts_total"], expose::MetricType::Counter);
  EXPECT_EQ(got.types["resolved_server_failed_attempts"], expose::MetricType::Gauge);

  // A series' key, its labels in name order as the sink has them.
  using Labels = std::map<std::string, std::string>;
  auto key = [](const std::string& name, const Labels& labels) {
    std::string k = name + "{";
    for (const auto& [n, v] : labels) k += n + "=" + v + ",";
    return k + "}";
  };
  const Labels global = {{"server", "127.0.0.1:5300"}, {"type", "system"}, {"link", ""}};
  const Labels fallback = {{"server", "192.0.2.98:5353"}, {"type", "fallback"}, {"link", ""}};
  const Labels link = {{"server", "[2001:db8::53]:853#dns.example"}, {"type", "link"}, {"link", "rr0"}};
  auto plus = [](Labels l, const char* name, const char* value) {
    l[name] = value;
    return l;
  };
  const std::map<std::string, double> servers = {
      {key("resolved_server_dnssec_supported", global), 1},
      {key("resolved_server_dnssec_supported", fallback), 0},
      {key("resolved_server_failed_attempts", plus(global, "transport", "tcp")), 3},
      {key("resolved_server_failed_attempts", plus(global, "transport", "udp")), 0},
      {key("resolved_server_failed_attempts", plus(fallback, "transport", "udp")), 2},
      {key("resolved_server_received_udp_fragment_max_bytes", fallback), 1232},
      {key("resolved_server_packet_anomaly", plus(global, "anomaly", "bad_opt")), 1},
      {key("resolved_server_packet_anomaly", plus(fallback, "anomaly", "do_off")), 1},
      {key("resolved_server_packet_anomaly", plus(link, "anomaly", "truncated")), 0},
  };
  for (const auto& [k, value] : servers) {
    ASSERT_EQ(got.samples.count(k), 1u) << k;
    EXPECT_EQ(got.samples[k], value) << k;
  }
  // The info series' labels, sorted by name.
  for (const char* info :
       {"resolved_server_info{dnssec_mode=no,link=,possible_feature_level=UDP+EDNS0,server=127.0.0.1:5300,type=system,"
        "verified_feature_level=UDP+EDNS0,}",
        "resolved_server_info{dnssec_mode=allow-downgrade,link=,possible_feature_level=TLS+EDNS0+DO,server=192.0.2.98:"
        "5353,type=fallback,verified_feature_level=n/a,}",
        "resolved_server_info{dnssec_mode=yes,link=rr0,possible_feature_level=TLS+EDNS0,server=[2001:db8::53]:853#dns."
        "example,type=link,verified_feature_level=TLS+EDNS0,}"}) {
    ASSERT_EQ(got.samples.count(info), 1u) << info;
    EXPECT_EQ(got.samples[info], 1);
  }
  // Per server: info, support, two transports, fragment, five anomalies.
  EXPECT_EQ(got.samples.size(), 4u + 3 * (1 + 1 + 2 + 1 + 5));

  // One connection, each method once, with {} as parameters.
  EXPECT_EQ(server_->Connections(), 1);
  EXPECT_THAT(server_->Calls(),
              ElementsAre(R"({"method":"io.systemd.Resolve.Monitor.DumpStatistics","parameters":{}})",
                          R"({"method":"io.systemd.Resolve.Monitor.DumpServerState","parameters":{}})"));
}

TEST_F(Monitor, NothingWhenTheStatisticsComeFromTheTool) {
  ServeReplies(kStatistics, kServerState);
  families::MonitorFamilies families(std::make_shared<BusOrTool>(false), Source());
  EXPECT_THAT(Scrape(families).samples, IsEmpty());
  EXPECT_EQ(server_->Connections(), 0);
}

TEST_F(Monitor, AStuckMonitorCostsItsBoundAndOnlyItsSeries) {
  // Accepts and reads, answers nothing.
  Serve([](const std::string&) { return std::vector<VarlinkAct>{{"", 0ms, false, true}}; });
  families::MonitorFamilies families(std::make_shared<BusOrTool>(true), Source(300ms));
  auto start = Clock::now();
  EXPECT_THAT(Scrape(families).samples, IsEmpty());
  EXPECT_LT(Clock::now() - start, 2s);
  // The scrape's own deadline, when sooner, ends it sooner.
  start = Clock::now();
  EXPECT_THAT(Scrape(families, start + 100ms).samples, IsEmpty());
  EXPECT_LT(Clock::now() - start, 250ms);
  // A stuck Monitor is no refusal: the next scrape asks again.
  EXPECT_EQ(server_->Connections(), 2);

  // The statistics answered and the server state stuck: the counters stay.
  server_.reset();
  Serve([](const std::string& call) {
    if (call.find("DumpStatistics") != std::string::npos) return std::vector<VarlinkAct>{Message(kStatistics)};
    return std::vector<VarlinkAct>{{"", 0ms, false, true}};
  });
  auto got = Scrape(families);
  EXPECT_EQ(got.samples.count("resolved_transaction_timeouts_total{}"), 1u);
  EXPECT_EQ(got.samples.size(), 4u);
}

TEST_F(Monitor, MissingMethodsAreLeftAloneForAWhileWithoutAWord) {
  logger::ScopedCapture cap;
  logger::SetLevel(logger::Level::Info);
  // As 252 answers root.
  Serve([](const std::string& call) {
    const auto method = call.substr(call.find("io.systemd"), call.find("\",") - call.find("io.systemd"));
    return std::vector<VarlinkAct>{
        Message(R"({"error":"org.varlink.service.MethodNotFound","parameters":{"method":")" + method + "\"}}")};
  });
  families::MonitorFamilies families(std::make_shared<BusOrTool>(true), Source());
  for (int i = 0; i < 5; ++i) {
    EXPECT_THAT(Scrape(families).samples, IsEmpty());
    Advance(30s);
  }
  EXPECT_EQ(server_->Calls().size(), 2u);  // asked once each, in the first scrape
  Advance(180s);                           // past the retry
  EXPECT_THAT(Scrape(families).samples, IsEmpty());
  EXPECT_EQ(server_->Calls().size(), 4u);
  EXPECT_EQ(server_->Connections(), 2);
  EXPECT_THAT(cap.Messages(), IsEmpty());
}

TEST_F(Monitor, ARefusalIsSaidOnceAndAskedAgainOnlyEveryFewMinutes) {
  logger::ScopedCapture cap;
  logger::SetLevel(logger::Level::Info);
  std::atomic<bool> granted{false};
  // As 257 answers a user polkit does not allow, until a rule allows it.
  Serve([&](const std::string& call) {
    if (granted) {
      return std::vector<VarlinkAct>{
          Message(call.find("DumpStatistics") != std::string::npos ? kStatistics : kServerState)};
    }
    return std::vector<VarlinkAct>{Message(R"({"error":"org.varlink.service.PermissionDenied","parameters":{}})")};
  });
  families::MonitorFamilies families(std::make_shared<BusOrTool>(true), Source());
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 10; ++i) {
      EXPECT_THAT(Scrape(families).samples, IsEmpty());
      Advance(31s);
    }
  }
  // 930 s of scrapes every 31 s: asked at 0, 310 and 620 s.
  EXPECT_EQ(server_->Connections(), 3);
  EXPECT_EQ(server_->Calls().size(), 6u);
  const auto messages = cap.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], HasSubstr("systemd-resolved refuses its Monitor interface"));
  EXPECT_THAT(messages[0], HasSubstr("org.varlink.service.PermissionDenied"));
  EXPECT_THAT(messages[0], HasSubstr("org.freedesktop.resolve1.dump-statistics"));
  EXPECT_THAT(messages[0], HasSubstr("org.freedesktop.resolve1.dump-server-state"));

  // Granted: the series come at the next try, and nothing more is said.
  granted = true;
  Advance(300s);
  EXPECT_EQ(Scrape(families).samples.size(), 34u);
  EXPECT_EQ(Scrape(families).samples.size(), 34u);
  EXPECT_EQ(cap.Messages().size(), 1u);
}

TEST_F(Monitor, OneMethodRefusedTheOtherRead) {
  // A rule that grants only the server state.
  Serve([](const std::string& call) {
    if (call.find("DumpStatistics") != std::string::npos) {
      return std::vector<VarlinkAct>{Message(R"({"error":"org.varlink.service.PermissionDenied","parameters":{}})")};
    }
    return std::vector<VarlinkAct>{Message(kServerState)};
  });
  families::MonitorFamilies families(std::make_shared<BusOrTool>(true), Source());
  logger::ScopedCapture cap;
  for (int i = 0; i < 3; ++i) {
    auto got = Scrape(families);
    EXPECT_EQ(got.samples.count("resolved_transaction_timeouts_total{}"), 0u);
    EXPECT_EQ(got.samples.size(), 30u);
    Advance(10s);
  }
  EXPECT_THAT(server_->Calls(), ElementsAre(HasSubstr("DumpStatistics"), HasSubstr("DumpServerState"),
                                            HasSubstr("DumpServerState"), HasSubstr("DumpServerState")));
}

TEST_F(Monitor, GarbageAndBrokenRepliesCostThatScrapeOnly) {
  std::atomic<int> round{0};
  Serve([&](const std::string&) -> std::vector<VarlinkAct> {
    switch (round.load()) {
      case 0: return {Message("{\"parameters\":")};            // not JSON
      case 1: return {{R"({"parameters":{"tra)", 0ms, true}};  // cut, then closed
      case 2: return {{std::string(2 << 20, 'x')}};            // beyond the bound
      default: return {Message(R"({"error":"io.systemd.System","parameters":{"errno":12}})")};
    }
  });
  families::MonitorFamilies families(std::make_shared<BusOrTool>(true), Source());
  for (int i = 0; i < 4; ++i) {
    round = i;
    EXPECT_THAT(Scrape(families).samples, IsEmpty()) << i;
  }
  // None of them is a refusal: every scrape asked.
  EXPECT_EQ(server_->Connections(), 4);
}

TEST_F(Monitor, NoResolverNoSeriesAndAskedAgainNextScrape) {
  logger::ScopedCapture cap;
  logger::SetLevel(logger::Level::Info);
  families::MonitorFamilies families(std::make_shared<BusOrTool>(true), Source());
  EXPECT_THAT(Scrape(families).samples, IsEmpty());  // no socket at all
  ServeReplies(kStatistics, kServerState);
  EXPECT_EQ(Scrape(families).samples.size(), 34u);
  EXPECT_THAT(cap.Messages(), IsEmpty());
}

}  // namespace
