#include "web/bounded_pool.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "logger/logger.h"

namespace web {

BoundedPool::BoundedPool(Options options)
    : options_(std::move(options)), limit_(static_cast<std::size_t>(std::max(options_.threads, 1)) + options_.waiting) {
  const int count = std::max(options_.threads, 1);
  for (int i = 0; i < count; ++i) {
    try {
      threads_.emplace_back([this] { loop(); });
    } catch (const std::exception& e) {
      logger::Errorf("{}: cannot start a thread: {}", options_.name, e.what());
      break;
    }
  }
}

BoundedPool::~BoundedPool() {
  std::deque<Queued> left;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    left.swap(queue_);
  }
  cv_.notify_all();
  for (auto& q : left) options_.refuse(*q.req, std::move(q.reply));
  for (auto& t : threads_) {
    // Work that drops the pool's last owner cannot wait for itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void BoundedPool::Submit(const http::Request& req, http::Reply reply, http::Handler work) {
  bool taken = false;
  std::optional<std::uint64_t> tell;
  {
    std::lock_guard lock(mu_);
    if (!threads_.empty() && !stop_ && queue_.size() + busy_ < limit_) {
      const bool waits = queue_.size() + busy_ >= threads_.size();
      queue_.push_back(Queued{&req, std::move(reply), std::move(work), waits});
      taken = true;
    }
  }
  if (!taken) tell = refused_.Take();
  if (taken) {
    cv_.notify_one();
    return;
  }
  if (tell && options_.onRefused) options_.onRefused(*tell);
  options_.refuse(req, std::move(reply));
}

void BoundedPool::loop() {
  for (;;) {
    Queued q;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping
      q = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
    }
    run(q);
    q = Queued{};  // the reply goes now, not when the next request arrives
    std::lock_guard lock(mu_);
    --busy_;
  }
}

void BoundedPool::run(Queued& q) {
  if (q.waited && q.reply.ClientGone()) {
    const std::optional<std::uint64_t> tell = dropped_.Take();
    // A burst of clients that left (a scraper's retries against a held
    // service) is one line, not one each.
    if (tell && options_.onDropped) options_.onDropped(*tell);
    return;
  }
  try {
    q.work(*q.req, std::move(q.reply));
  } catch (const std::exception& e) {
    // As on the I/O thread: the request's reply is dropped with it and its
    // connection closes.
    logger::Errorf("{}: a request failed on its thread: {}", options_.name, e.what());
  }
}

}  // namespace web
