// Threads for request work that must not run on the server's I/O thread
// (bcrypt, gathering the metrics), with a bound on what may wait for them.
//
// A request is taken while a thread or a place to wait is free, and refused
// at once beyond: its client hears now, instead of after a wait that would
// make the answer come too late to count. A request that had to wait is
// dropped when its client left meanwhile: working for nobody would only hold
// a thread from those behind it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/types.h"
#include "utils/log_gate.h"

namespace web {

class BoundedPool {
 public:
  struct Options {
    // Threads started; at least one.
    int threads = 1;
    // Requests that may wait for a thread.
    std::size_t waiting = 0;
    // Names the pool's work in its own error lines ("Basic auth: ...").
    std::string name;
    // Answers a request the pool does not run: over the bound, or still
    // waiting when the pool goes.
    http::Handler refuse;
    // Told the count of refusals since start, at the first and then at most
    // once a second (utils::LogGate): the count covers the rest, and
    // a client hammering a held service cannot flood the log. May be empty.
    std::function<void(std::uint64_t refused)> onRefused;
    // Told the count of drops since start in the same way. May be empty.
    std::function<void(std::uint64_t dropped)> onDropped;
  };

  explicit BoundedPool(Options options);
  // Answers what still waits with refuse, then waits for what runs.
  ~BoundedPool();
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // work(req, reply) on one of the threads, or refuse(req, reply) at once
  // when the threads and the places to wait are all taken. req stays valid
  // until the reply is given, as for any handler.
  void Submit(const http::Request& req, http::Reply reply, http::Handler work);

 private:
  struct Queued {
    const http::Request* req = nullptr;
    http::Reply reply;
    http::Handler work;
    bool waited = false;
  };

  void loop();
  void run(Queued& q);

  const Options options_;
  const std::size_t limit_;  // running and waiting together
  std::mutex mu_;            // guards what follows
  std::condition_variable cv_;
  std::deque<Queued> queue_;
  std::size_t busy_ = 0;
  bool stop_ = false;
  utils::LogGate refused_;
  utils::LogGate dropped_;
  std::vector<std::thread> threads_;  // last: the threads start once the rest is ready
};

}  // namespace web
