// What the server tests share: a server of the test's own, served from a
// thread of its own and shut down when the test ends; replies parked until
// the test answers them; and a process left without a descriptor to spare.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/server.h"
#include "utils/fd.h"

namespace http::testing {

// Guards against a hang, never a speed check: a broken server fails the test
// instead of stalling the suite.
inline constexpr std::chrono::seconds kHangGuard{30};
// How late past its bound a connection may be closed on a loaded machine;
// never early.
inline constexpr std::chrono::milliseconds kCloseSlack = std::chrono::seconds(10);

// Keeps replies until the test answers them, from whichever thread it likes.
class Parking {
 public:
  struct Parked {
    const Request* req;
    Reply reply;
  };

  Handler handler() {
    return [this](const Request& req, Reply reply) {
      std::lock_guard lock(mu_);
      parked_.push_back(Parked{&req, std::move(reply)});
      cv_.notify_all();
    };
  }

  // Waits for the next parked request and hands it over.
  std::optional<Parked> Take() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kHangGuard, [this] { return !parked_.empty(); })) return std::nullopt;
    Parked p = std::move(parked_.front());
    parked_.pop_front();
    return p;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Parked> parked_;
};

// A test with a server of its own. Members are destroyed server first, then
// what it parked, as a handler's owner outlives the server it serves.
class ServingTest : public ::testing::Test {
 protected:
  // Listens on the server's address and serves it until the test ends.
  void StartServing(std::unique_ptr<Server> server) {
    server_ = std::move(server);
    auto st = server_->Listen();
    ASSERT_TRUE(st.ok()) << st.error().Text();
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  void TearDown() override {
    if (!server_) return;
    (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ExpectServingEndedClosed();
  }

  void ExpectServingEndedClosed() {
    if (!serving_.valid()) return;
    ASSERT_EQ(serving_.wait_for(kHangGuard), std::future_status::ready);
    auto st = serving_.get();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(IsServerClosed(st.error())) << st.error().Text();
    EXPECT_EQ(st.error().Text(), kErrServerClosed);
  }

  Parking parking_;
  std::unique_ptr<Server> server_;
  std::future<utils::Status> serving_;
  unsigned short port_ = 0;
};

// While it lasts, the process can open no descriptor (an accept included):
// the open-file limit is lowered to just above the highest descriptor open,
// and the room left below it is filled. Release gives both back early.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 1;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    lowered_ = true;
    for (int fd; (fd = ::dup(STDIN_FILENO)) >= 0;) filler_.emplace_back(fd);
  }
  ~DescriptorsExhausted() { Release(); }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

  // False when the limit could not be lowered: nothing was exhausted.
  bool Lowered() const { return lowered_; }

  void Release() {
    filler_.clear();
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    lowered_ = false;
  }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  std::vector<utils::Fd> filler_;
};

}  // namespace http::testing
