// The metrics route's bound on the scrapes it takes, seen from its log: a
// burst of refused scrapes, and one of scrapes whose clients left while they
// waited, are each one line with a count, not a line each.
#include "service/metrics_route.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger/capture.h"
#include "service/texts.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Holds every gather in its collector until opened.
class HeldCollector final : public expose::Collector {
 public:
  void Describe(std::vector<expose::DescPtr>& /*out*/) const override {}
  void Collect(expose::Sink& /*sink*/) const override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(lock, 30s, [this] { return open_; });
  }
  bool WaitEntered(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return entered_ >= n; });
  }
  void Open() const {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int entered_ = 0;
  mutable bool open_ = false;
};

// What the route's replies saw: answers by status, and how often a waiting
// scrape asked whether its client was still there.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<unsigned> statuses;
  int asked = 0;

  http::Reply Reply(bool clientGone) {
    return http::Reply(
        [this](http::Response&& res) {
          std::lock_guard lock(mu);
          statuses.push_back(res.result_int());
          cv.notify_all();
        },
        [this, clientGone] {
          std::lock_guard lock(mu);
          ++asked;
          cv.notify_all();
          return clientGone;
        });
  }
  template <class Done>
  bool WaitFor(Done done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return done(*this); });
  }
};

std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& start) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.starts_with(start)) out.push_back(line);
  }
  return out;
}

// Every worker held, every place to wait taken by a scrape whose client
// leaves: the scrapes beyond are refused at once, and once the workers are
// free the waiting ones are dropped. Each burst is one line.
TEST(MetricsRoute, BurstsOfRefusedAndDroppedScrapesAreOneLineEach) {
  logger::ScopedCapture capture;
  auto registry = std::make_shared<expose::Registry>();
  auto held = std::make_shared<HeldCollector>();
  ASSERT_TRUE(registry->Register(held).ok());
  auto route = std::make_unique<MetricsRoute>(registry, 10s);
  const http::Request req{boost::beast::http::verb::get, "/metrics", 11};
  Seen seen;

  for (int i = 0; i < MetricsRoute::kScrapeWorkers; ++i) route->ServeHTTP(req, seen.Reply(false));
  ASSERT_TRUE(held->WaitEntered(MetricsRoute::kScrapeWorkers));
  for (int i = 0; i < MetricsRoute::kScrapeQueue; ++i) route->ServeHTTP(req, seen.Reply(true));
  constexpr int kRefused = 20;
  for (int i = 0; i < kRefused; ++i) route->ServeHTTP(req, seen.Reply(false));
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return s.statuses.size() == kRefused; }));

  held->Open();
  ASSERT_TRUE(seen.WaitFor([](Seen& s) {
    return s.asked == MetricsRoute::kScrapeQueue && s.statuses.size() == kRefused + MetricsRoute::kScrapeWorkers;
  }));
  route.reset();  // its workers are done with the drops' lines once it is gone

  std::vector<unsigned> want(kRefused, 503);
  want.insert(want.end(), MetricsRoute::kScrapeWorkers, 200);
  EXPECT_EQ(seen.statuses, want);
  const auto lines = capture.Messages();
  EXPECT_THAT(
      Matching(lines, "Too many scrapes in progress"),
      ElementsAre("Too many scrapes in progress: 4 running and 8 waiting, answered 503 (1 refused since start)"));
  EXPECT_THAT(Matching(lines, "Scrape dropped"),
              ElementsAre("Scrape dropped: its client left while it waited for a worker (1 dropped since start)"));
}

}  // namespace
}  // namespace service
