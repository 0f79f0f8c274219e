/*
 * Turns one snapshot of the query stream's counts into samples. Collect reads the counts once,
 * sends the four labelled groups through sendEach, then the up gauge and two counters without
 * labels. sendEach takes the label for a count from the list entry at the same index, so a list
 * and its count array must keep the same order.
 */
#include "families/query_families.h"

#include <string>
#include <vector>

#include "families/family.h"
#include "families/state_families.h"

namespace families {
namespace {

using expose::MetricType;

expose::DescPtr family(const char* name, const char* help, std::vector<std::string> labels) {
  return expose::NewDesc(std::string(kStatePrefix) + name, help, std::move(labels));
}

// The two overloads let sendEach work on lists of plain names and lists of named codes alike; the
// entry's type picks one.
std::string_view nameOf(std::string_view name) { return name; }
std::string_view nameOf(const resolver::NamedCode& code) { return code.name; }

// One counter per entry of a fixed list, zeros included.
template <class List, std::size_t N>
void sendEach(expose::Sink& sink, const expose::DescPtr& desc, const List& names,
              const std::array<std::uint64_t, N>& counts) {
  // A list and a count array of different lengths fail the build. The check cannot see a
  // difference in order, which would put counts under the wrong labels.
  static_assert(std::tuple_size_v<List> == N);
  for (std::size_t i = 0; i < N; ++i) {
    // Counts of {4, 0} send two samples, 4 under the first name and 0 under the second.
    SendSample(sink, desc, MetricType::Counter, {std::string(nameOf(names[i]))}, static_cast<double>(counts[i]));
  }
}

class QueryFamilies final : public expose::Collector {
 public:
  explicit QueryFamilies(std::shared_ptr<const resolver::QueryCounts> counts) : counts_(std::move(counts)) {}

  void Describe(std::vector<expose::DescPtr>& out) const override {
    out.insert(out.end(), {queries_, rcodes_, questions_, dnssec_, up_, reconnects_, dropped_});
  }

  void Collect(expose::Sink& sink) const override {
    // All the series below come from this one snapshot, so none of them reads the counts a second
    // time.
    const resolver::QueryCounts::Snapshot s = counts_->Read();
    sendEach(sink, queries_, resolver::kQueryStates, s.states);
    sendEach(sink, rcodes_, resolver::kRcodes, s.rcodes);
    sendEach(sink, questions_, resolver::kRecordTypes, s.questions);
    sendEach(sink, dnssec_, resolver::kDnssecResults, s.dnssecResults);
    // When the subscription is down this is 0, and the counters are still sent with the values in
    // the snapshot.
    SendGauge(sink, up_, {}, s.up ? 1 : 0);
    SendSample(sink, reconnects_, MetricType::Counter, {}, static_cast<double>(s.reconnects));
    SendSample(sink, dropped_, MetricType::Counter, {}, static_cast<double>(s.dropped));
  }

 private:
  std::shared_ptr<const resolver::QueryCounts> counts_;
  expose::DescPtr queries_ = family(
      "queries_total", "Lookups systemd-resolved completed since the service started, by how they ended", {"state"});
  expose::DescPtr rcodes_ =
      family("query_rcode_failures_total", "Lookups that ended with a failure answer code, by the code", {"rcode"});
  expose::DescPtr questions_ =
      family("query_questions_total", "Questions of the lookups systemd-resolved completed, by record type", {"type"});
  expose::DescPtr dnssec_ = family("query_dnssec_failures_total",
                                   "Lookups that failed DNSSEC validation, by the resolver's result", {"result"});
  expose::DescPtr up_ =
      family("query_monitor_up", "1 while the service is subscribed to the resolver's query stream", {});
  expose::DescPtr reconnects_ =
      family("query_monitor_reconnects_total",
             "Times the subscription to the query stream was made again after it was lost", {});
  expose::DescPtr dropped_ =
      family("query_monitor_dropped_messages_total",
             "Messages of the query stream left uncounted: longer than the bound, or no lookup's result", {});
};

}  // namespace

std::shared_ptr<const expose::Collector> NewQueryFamilies(std::shared_ptr<const resolver::QueryCounts> counts) {
  return std::make_shared<QueryFamilies>(std::move(counts));
}

}  // namespace families
