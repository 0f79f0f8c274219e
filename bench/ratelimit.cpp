// Cost of taking a token: granted (a refill-free bucket large enough for the
// whole run) and refused (an empty bucket), on one thread and under
// contention from several.
#include "ratelimit/ratelimit.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>

namespace {

using namespace std::chrono_literals;

std::shared_ptr<ratelimit::RateLimiter> make(std::int64_t size) {
  auto made = ratelimit::NewRateLimiter(24h, size);
  return made.ok() ? *made : nullptr;
}

// Made once, on first use; the benchmark threads only take from them.
ratelimit::RateLimiter& fullBucket() {
  static const auto limiter = make(std::numeric_limits<std::int64_t>::max());
  return *limiter;
}

ratelimit::RateLimiter& emptyBucket() {
  static const auto limiter = [] {
    auto l = make(1);
    (void)l->Get();
    return l;
  }();
  return *limiter;
}

void BM_GetGranted(benchmark::State& state) {
  auto& bucket = fullBucket();
  for (auto _ : state) {
    auto took = bucket.Get();
    benchmark::DoNotOptimize(took);
  }
  if (state.thread_index() == 0) state.SetItemsProcessed(state.iterations() * state.threads());
}
BENCHMARK(BM_GetGranted)->ThreadRange(1, 4)->UseRealTime();

void BM_GetRefused(benchmark::State& state) {
  auto& bucket = emptyBucket();
  for (auto _ : state) {
    auto took = bucket.Get();
    benchmark::DoNotOptimize(took);
  }
  if (state.thread_index() == 0) state.SetItemsProcessed(state.iterations() * state.threads());
}
BENCHMARK(BM_GetRefused)->ThreadRange(1, 4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
