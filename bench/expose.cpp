// Gather plus encode through the exposition handler: the ten-sample resolver
// scrape, and a synthetic registry of 100,000 samples in every format and
// compression. Throughput is counted in uncompressed body bytes.
#include <benchmark/benchmark.h>

#include <functional>

#include "expose/encode.h"
#include "expose/handler.h"

namespace {

using namespace expose;

// Turns a callable into a collector, so each registry below can be written as one lambda. Describe
// adds no descriptors; the metrics become known only when Collect runs the callable.
class FuncCollector : public Collector {
 public:
  explicit FuncCollector(std::function<void(Sink&)> collect) : collect_(std::move(collect)) {}
  void Describe(std::vector<DescPtr>&) const override {}
  void Collect(Sink& sink) const override { collect_(sink); }

 private:
  std::function<void(Sink&)> collect_;
};

// Label values go by position against the names given to NewDesc: for the synthetic families the
// first is the instance and the second the shard.
void send(Sink& sink, const DescPtr& d, double v, std::vector<std::string> labels) {
  sink.Send(NewConstMetric(d, MetricType::Gauge, v, labels).value());
}

// The registry is a function-local static, and so is the flag whose initializer registers the
// collector. Registration therefore runs once, on the first call, and later calls just return the
// same registry.
Registry& resolver() {
  static Registry reg;
  static const bool once = [] {
    auto cache = NewDesc("cache_info", "cache info", {"type"});
    auto dnssec = NewDesc("dns_sec_info", "dns sec info", {"type"});
    auto status = NewDesc("exporter_status", "exporter status", {});
    auto tx = NewDesc("transactions_info", "transactions info", {"type"});
    // The descriptors are captured by value because the collector stays in the static registry
    // long after this initializer and its locals are gone.
    return reg
        .Register(std::make_shared<FuncCollector>([=](Sink& s) {
          send(s, cache, 61, {"size"});
          send(s, cache, 1.5e6, {"hits"});
          send(s, cache, 823, {"misses"});
          send(s, dnssec, 14, {"secure"});
          send(s, dnssec, 1203, {"insecure"});
          send(s, dnssec, 0, {"bogus"});
          send(s, dnssec, 3, {"Indeterminate"});
          send(s, status, 1, {});
          send(s, tx, 2, {"current"});
          send(s, tx, 1874, {"total"});
        }))
        .ok();
  }();
  (void)once;
  return reg;
}

// 100 families of 1,000 samples, two labels each, values of mixed magnitude.
Registry& synthetic() {
  static Registry reg;
  static const bool once = [] {
    std::vector<DescPtr> descs;
    for (int f = 0; f < 100; ++f) {
      descs.push_back(
          NewDesc("synthetic_family_" + std::to_string(f), "A synthetic family for measuring.", {"instance", "shard"}));
    }
    return reg
        .Register(std::make_shared<FuncCollector>([descs](Sink& s) {
          // 100 families times 1,000 samples gives 100,000 sends per Collect. The metrics are
          // built anew each time, so that cost is part of what a gather measures.
          for (size_t f = 0; f < descs.size(); ++f) {
            for (int i = 0; i < 1000; ++i) {
              // The multiplier and modulus scatter the magnitudes: i=1 gives 7919 * 1.37 =
              // 10849.03, while i=13 wraps to 2944 * 1.37 = 4033.28, each plus the family index.
              // Host names repeat every 50 samples, but the shard is i itself, so no label pair
              // occurs twice within a family.
              send(s, descs[f], (i * 7919 % 100003) * 1.37 + static_cast<double>(f),
                   {"host-" + std::to_string(i % 50) + ".example.net", std::to_string(i)});
            }
          }
        }))
        .ok();
  }();
  (void)once;
  return reg;
}

const char* acceptFor(Format f) {
  switch (f) {
    case Format::Text: return "";
    case Format::Delimited:
      return "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
    case Format::ProtoText:
      return "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text";
    case Format::CompactText:
      return "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text";
  }
  // Reached only for a value outside the four cases; the switch has no default.
  return "";
}

// Indexed by the second benchmark argument, so the order and length must match the encoding loop
// in args.
const char* const kEncodings[] = {"identity", "gzip", "zstd"};

void serve(benchmark::State& state, Registry& reg) {
  const auto format = static_cast<Format>(state.range(0));
  const std::vector<std::string_view> enc{kEncodings[state.range(1)]};
  // Taken once before the timed loop, with no encodings offered, to get the uncompressed length
  // for this format.
  const size_t plainSize = Serve(reg, acceptFor(format), {}).body.size();
  size_t bodySize = 0;
  for (auto _ : state) {
    auto r = Serve(reg, acceptFor(format), enc);
    bodySize = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  // Counting plain bytes keeps the encodings comparable: 10 iterations over a 4,000-byte plain
  // body count as 40,000 bytes however small the compressed body was.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plainSize));
  state.counters["body_bytes"] = static_cast<double>(bodySize);
  state.counters["plain_bytes"] = static_cast<double>(plainSize);
}

void BM_Resolver(benchmark::State& state) { serve(state, resolver()); }
void BM_Synthetic100k(benchmark::State& state) { serve(state, synthetic()); }

// The same registry without encoding or compression, so the difference from BM_Synthetic100k is
// the share of those two steps.
void BM_Synthetic100kGatherOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(synthetic().Gather());
}

// Registers the full grid of 4 formats by 3 encodings, 12 runs per benchmark; serve reads the pair
// back through range(0) and range(1).
void args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"format", "encoding"});
  for (int f = 0; f < 4; ++f) {
    for (int e = 0; e < 3; ++e) b->Args({f, e});
  }
}

BENCHMARK(BM_Resolver)->Apply(args);
BENCHMARK(BM_Synthetic100kGatherOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Synthetic100k)->Apply(args)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
