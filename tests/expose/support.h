// Fixtures shared by the exposition tests.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "expose/model.h"
#include "expose/registry.h"
#include "fixtures/resolver.h"

namespace expose::testing {

// A collector made of a description and a collect function; with no
// descriptors it is registered unchecked.
class FuncCollector : public Collector {
 public:
  FuncCollector(std::vector<DescPtr> descs, std::function<void(Sink&)> collect)
      : descs_(std::move(descs)), collect_(std::move(collect)) {}
  void Describe(std::vector<DescPtr>& out) const override { out.insert(out.end(), descs_.begin(), descs_.end()); }
  void Collect(Sink& sink) const override { collect_(sink); }

 private:
  std::vector<DescPtr> descs_;
  std::function<void(Sink&)> collect_;
};

inline Sample Gauge(const DescPtr& desc, double value, const std::vector<std::string>& labelValues = {}) {
  return NewConstMetric(desc, MetricType::Gauge, value, labelValues).value();
}

// The four resolver families as one unchecked collector, sending in the
// order the service collects them.
inline std::shared_ptr<Collector> ResolverFamilies() {
  auto cache = NewDesc("cache_info", "cache info", {"type"});
  auto dnssec = NewDesc("dns_sec_info", "dns sec info", {"type"});
  auto status = NewDesc("exporter_status", "exporter status", {});
  auto transactions = NewDesc("transactions_info", "transactions info", {"type"});
  return std::make_shared<FuncCollector>(std::vector<DescPtr>{}, [=](Sink& sink) {
    sink.Send(Gauge(cache, 61, {"size"}));
    sink.Send(Gauge(cache, 1.5e6, {"hits"}));
    sink.Send(Gauge(cache, 823, {"misses"}));
    sink.Send(Gauge(dnssec, 14, {"secure"}));
    sink.Send(Gauge(dnssec, 1203, {"insecure"}));
    sink.Send(Gauge(dnssec, 0, {"bogus"}));
    sink.Send(Gauge(dnssec, 3, {"Indeterminate"}));
    sink.Send(Gauge(status, 1));
    sink.Send(Gauge(transactions, 2, {"current"}));
    sink.Send(Gauge(transactions, 1874, {"total"}));
  });
}

inline constexpr const char* kResolverText = fixtures::kExposition;

}  // namespace expose::testing
