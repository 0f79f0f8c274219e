/*
 * Turns the probe's running figures into histogram, counter and gauge samples. A collect takes one
 * snapshot and walks it beside the list of names, joining the two by index. Every result of
 * building a sample goes through send, which forwards the sample or logs the refusal, so one
 * refused sample does not stop those after it. The descriptors are made with the collector and
 * serve both Describe and Collect.
 */
#include "families/probe_collector.h"

#include <string_view>

#include "expose/histogram.h"
#include "families/state_families.h"
#include "logger/logger.h"

namespace families {
namespace {

using resolver::kProbeResultCount;
using resolver::ProbeFigures;
using resolver::ProbeNameFigures;
using resolver::ProbeResult;
using resolver::ProbeResultName;

std::string named(std::string_view name) { return std::string(kStatePrefix) + std::string(name); }

class ProbeCollector final : public expose::Collector {
 public:
  ProbeCollector(std::vector<std::string> names, std::shared_ptr<const ProbeFigures> figures)
      : names_(std::move(names)), figures_(std::move(figures)) {}

  void Describe(std::vector<expose::DescPtr>& out) const override {
    // Because these are described, the registry checks them when the collector is registered.
    out.insert(out.end(), {duration_, results_, authenticated_, lastSuccess_});
  }

  void Collect(expose::Sink& sink) const override {
    const auto figures = figures_->Snapshot();
    // The second bound keeps the index inside the snapshot if the lengths differ: three names with
    // two figures send series for the first two names.
    for (std::size_t i = 0; i < names_.size() && i < figures.size(); ++i) {
      const std::string& name = names_[i];
      const ProbeNameFigures& f = figures[i];
      send(sink, expose::NewConstHistogram(duration_, f.durations.Snapshot(), {name}));
      // r is both the index into results and the enum's value, so the values of ProbeResult must
      // run from 0 without gaps, in the order of the array.
      for (std::size_t r = 0; r < kProbeResultCount; ++r) {
        send(sink, expose::NewConstMetric(results_, expose::MetricType::Counter, static_cast<double>(f.results[r]),
                                          {name, std::string(ProbeResultName(static_cast<ProbeResult>(r)))}));
      }
      send(sink, expose::NewConstMetric(authenticated_, expose::MetricType::Counter,
                                        static_cast<double>(f.authenticated), {name}));
      // No series until there is a success to report: a 0 would read as a success at the epoch.
      if (f.lastSuccess) {
        send(sink, expose::NewConstMetric(lastSuccess_, expose::MetricType::Gauge, *f.lastSuccess, {name}));
      }
    }
  }

 private:
  // Takes the result by value, so the sample can be moved on to the sink.
  static void send(expose::Sink& sink, utils::Result<expose::Sample> sample) {
    // The names were checked when the configuration was read; a refusal here
    // is a fault of this program, not of the scrape.
    if (!sample) {
      logger::Errorf("Probe series left out: {}", sample.error().Text());
      return;
    }
    sink.Send(std::move(*sample));
  }

  std::vector<std::string> names_;
  std::shared_ptr<const ProbeFigures> figures_;
  expose::DescPtr duration_ =
      expose::NewDesc(named("probe_duration_seconds"),
                      "Wall time of the probe's lookups through the resolver, timeouts left out", {"name"});
  expose::DescPtr results_ =
      expose::NewDesc(named("probe_results_total"), "The probe's lookups by what came of them", {"name", "result"});
  expose::DescPtr authenticated_ = expose::NewDesc(named("probe_authenticated_total"),
                                                   "Successful lookups the resolver marked authenticated", {"name"});
  expose::DescPtr lastSuccess_ =
      expose::NewDesc(named("probe_last_success_timestamp_seconds"),
                      "When a lookup of the name last succeeded, in seconds since the epoch", {"name"});
};

}  // namespace

std::shared_ptr<const expose::Collector> NewProbeCollector(std::vector<std::string> names,
                                                           std::shared_ptr<const resolver::ProbeFigures> figures) {
  return std::make_shared<ProbeCollector>(std::move(names), std::move(figures));
}

}  // namespace families
