#include "expose/registry.h"

#include <algorithm>
#include <map>

namespace expose {
namespace {

class VectorSink : public Sink {
 public:
  void Send(Sample sample) override { samples.push_back(std::move(sample)); }
  std::vector<Sample> samples;
};

}  // namespace

utils::Status Registry::Register(std::shared_ptr<const Collector> collector) {
  if (!collector) return utils::Error("cannot register a null collector");
  std::vector<DescPtr> descs;
  collector->Describe(descs);
  std::lock_guard lock(mu_);
  for (const auto& d : descs) {
    if (d->err) return *d->err;
  }
  collectors_.push_back(std::move(collector));
  described_.insert(described_.end(), descs.begin(), descs.end());
  return {};
}

Gathered Registry::Gather() const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  VectorSink sink;
  for (const auto& c : collectors) c->Collect(sink);
  Gathered out;
  std::map<std::string, MetricFamily> families;
  for (auto& s : sink.samples) {
    if (!s.desc) continue;
    if (s.desc->err) {
      out.errors.push_back(*s.desc->err);
      continue;
    }
    auto& f = families[s.desc->fqName];
    f.name = s.desc->fqName;
    f.help = s.desc->help;
    f.type = s.type;
    f.metric.push_back(Metric{std::move(s.labels), s.value});
  }
  for (auto& [name, f] : families) out.families.push_back(std::move(f));
  return out;
}

}  // namespace expose
