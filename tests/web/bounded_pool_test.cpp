// The bounded pool on its own: what it runs, refuses and drops, and what it
// tells about them.
#include "web/bounded_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "logger/capture.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The bodies of the answers given, in order, and the counts the pool told.
struct Record {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> answers;
  std::vector<std::uint64_t> refusedTold;
  std::vector<std::uint64_t> droppedTold;

  void Add(std::string body) {
    std::lock_guard lock(mu);
    answers.push_back(std::move(body));
    cv.notify_all();
  }
  bool WaitAnswers(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return answers.size() >= n; });
  }
  std::vector<std::string> Answers() {
    std::lock_guard lock(mu);
    return answers;
  }
};

http::Response answer(std::string body) {
  http::Response res;
  res.body() = std::move(body);
  return res;
}

std::unique_ptr<web::BoundedPool> newPool(Record& record, int threads, std::size_t waiting) {
  return std::make_unique<web::BoundedPool>(web::BoundedPool::Options{
      .threads = threads,
      .waiting = waiting,
      .name = "Test",
      .refuse = [](const http::Request&, http::Reply reply) { reply(answer("refused")); },
      .onRefused =
          [&record](std::uint64_t n) {
            std::lock_guard lock(record.mu);
            record.refusedTold.push_back(n);
          },
      .onDropped =
          [&record](std::uint64_t n) {
            std::lock_guard lock(record.mu);
            record.droppedTold.push_back(n);
          },
  });
}

http::Reply replyTo(Record& record, bool clientGone = false) {
  return http::Reply([&record](http::Response&& res) { record.Add(res.body()); }, [clientGone] { return clientGone; });
}

// Holds the work that passes it until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;

  void Pass() {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return open; });
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return entered >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

http::Handler held(Gate& gate, std::string body) {
  return [&gate, body](const http::Request&, http::Reply reply) {
    gate.Pass();
    reply(answer(body));
  };
}

const http::Request kRequest{boost::beast::http::verb::get, "/", 11};

// One running and two waiting; the five after them are refused on the spot,
// and a burst of refusals is told once, with the first count.
TEST(BoundedPoolTest, BeyondTheBoundRefusedAtOnceAndToldOnceABurst) {
  Record record;
  Gate gate;
  auto pool = newPool(record, 1, 2);
  pool->Submit(kRequest, replyTo(record), held(gate, "first"));
  ASSERT_TRUE(gate.WaitEntered(1));
  pool->Submit(kRequest, replyTo(record), held(gate, "second"));
  pool->Submit(kRequest, replyTo(record), held(gate, "third"));
  for (int i = 0; i < 5; ++i) pool->Submit(kRequest, replyTo(record), held(gate, "never"));
  EXPECT_EQ(record.Answers(), std::vector<std::string>(5, "refused"));
  gate.Open();
  ASSERT_TRUE(record.WaitAnswers(8));
  EXPECT_THAT(record.Answers(),
              ElementsAre("refused", "refused", "refused", "refused", "refused", "first", "second", "third"));
  pool.reset();
  EXPECT_THAT(record.refusedTold, ElementsAre(1u));
  EXPECT_TRUE(record.droppedTold.empty());
}

// Only a request that waited is asked whether its client is still there; one
// whose client left runs nothing, gets no answer and is counted. Drops are
// told as refusals are: a burst once, with the first count.
TEST(BoundedPoolTest, AWaitedRequestWhoseClientLeftIsDropped) {
  Record record;
  Gate gate;
  auto pool = newPool(record, 1, 4);
  std::atomic<int> ran{0};
  auto counted = [&ran](std::string body) {
    return [&ran, body](const http::Request&, http::Reply reply) {
      ++ran;
      reply(answer(body));
    };
  };
  // Its client looks gone, but it did not wait: it runs.
  pool->Submit(kRequest, replyTo(record, true), held(gate, "ran at once"));
  ASSERT_TRUE(gate.WaitEntered(1));
  pool->Submit(kRequest, replyTo(record, true), counted("gone"));
  pool->Submit(kRequest, replyTo(record, true), counted("gone too"));
  // Last: once it is answered, the one thread has been through the others.
  pool->Submit(kRequest, replyTo(record, false), counted("stayed"));
  gate.Open();
  ASSERT_TRUE(record.WaitAnswers(2));
  pool.reset();
  EXPECT_THAT(record.Answers(), ElementsAre("ran at once", "stayed"));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_THAT(record.droppedTold, ElementsAre(1u));
}

// Work that throws loses its own answer, logged with the pool's name; the
// thread goes on with the next.
TEST(BoundedPoolTest, WorkThatFailsCostsOnlyItsOwnAnswer) {
  Record record;
  auto pool = newPool(record, 1, 4);
  logger::ScopedCapture cap;
  pool->Submit(kRequest, replyTo(record), [](const http::Request&, http::Reply) { throw std::runtime_error("boom"); });
  pool->Submit(kRequest, replyTo(record), [](const http::Request&, http::Reply reply) { reply(answer("next")); });
  ASSERT_TRUE(record.WaitAnswers(1));
  pool.reset();
  EXPECT_THAT(record.Answers(), ElementsAre("next"));
  EXPECT_THAT(cap.Messages(), ElementsAre("Test: a request failed on its thread: boom"));
}

}  // namespace
