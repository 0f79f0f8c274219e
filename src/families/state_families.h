// The resolver's state beyond its nine statistics, as systemd-resolved's bus
// reports it: its settings, whether DNSSEC is supported, its servers, and the
// same per link. One family per series name, each reading the scrape's one
// bus reading; when a scrape's statistics come from the tool, which reports
// nothing of this, they send nothing, so the tool's exposition stays as it
// was.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "expose/model.h"
#include "resolver/resolver_state.h"
#include "resolver/source.h"

namespace families {

// The first part of every name these families send. It keeps them apart from
// the four fixed families and from any exporter of the same host.
inline constexpr std::string_view kStatePrefix = "resolved_";

class StateFamily final : public expose::Collector {
 public:
  // Sends the family's samples of desc for one reading.
  using Emit = void (*)(const expose::DescPtr& desc, const resolver::BusReading& reading, expose::Sink& sink);

  StateFamily(expose::DescPtr desc, std::shared_ptr<const resolver::StatsSource> source, Emit emit)
      : desc_(std::move(desc)), source_(std::move(source)), emit_(emit) {}
  void Describe(std::vector<expose::DescPtr>& out) const override { out.push_back(desc_); }
  // A scrape of its own.
  void Collect(expose::Sink& sink) const override;
  // One of the families of scrape.
  void Collect(expose::Sink& sink, resolver::Scrape& scrape) const;

 private:
  expose::DescPtr desc_;
  std::shared_ptr<const resolver::StatsSource> source_;
  Emit emit_;
};

// The state families, reading source, in the order they are collected in.
std::vector<std::shared_ptr<const StateFamily>> NewStateFamilies(
    const std::shared_ptr<const resolver::StatsSource>& source);

}  // namespace families
