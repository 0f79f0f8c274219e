/*
 * Keeps the registered collectors and turns their samples into sorted, checked metric families.
 * Register tests all descriptors of a collector before it stores any of them, and keeps them with
 * the collector for later use. Gather copies the list of collectors under the lock, runs them one
 * after another without it, and feeds each sample to one Checker together with what its collector
 * described. The Checker files good samples under their family and turns each bad one into an
 * error, so one bad sample does not end the gather. Its Finish must come last, since it sorts the
 * families and moves them into the result.
 */
#include "expose/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "expose/encode.h"
#include "expose/names.h"
#include "utils/text.h"

namespace expose {
namespace {

// The bytes 0xfe and 0xff never occur in names (ASCII) or in valid UTF-8,
// so they separate the parts of a key without ambiguity.
constexpr char kPairSep = '\xfe';
constexpr char kItemSep = '\xff';

// The identity of a descriptor: its name and constant labels, which must be sorted for equal sets
// to give equal keys. Name m with a="b" gives m, 0xff, a, 0xfe, b, 0xff. Help and variable labels
// are left out, so two descriptors that differ only in those get the same key and cannot both be
// registered.
std::string descId(const Desc& d) {
  std::string id = d.fqName;
  id += kItemSep;
  for (const auto& l : d.constLabels) {
    id += l.name;
    id += kPairSep;
    id += l.value;
    id += kItemSep;
  }
  return id;
}

// Constant and variable names are merged and sorted, so descriptors agree when the full set of
// names is the same, whichever of them are constant: constant a with variable b matches constant b
// with variable a.
std::vector<std::string> labelNames(const Desc& d) {
  std::vector<std::string> names;
  for (const auto& l : d.constLabels) names.push_back(l.name);
  names.insert(names.end(), d.variableLabels.begin(), d.variableLabels.end());
  std::sort(names.begin(), names.end());
  return names;
}

// Compares help and variable labels too, which descId does not cover. The order of the variable
// labels counts.
bool sameDesc(const Desc& a, const Desc& b) {
  return a.fqName == b.fqName && a.help == b.help && a.constLabels == b.constLabels &&
         a.variableLabels == b.variableLabels;
}

// Gathers the samples of one collector at a time; Gather empties it before each. Send takes no
// lock, so a collector must not call it from several threads at once.
class VectorSink : public Sink {
 public:
  explicit VectorSink(utils::Deadline deadline) : deadline_(deadline) {}
  void Send(Sample sample) override { samples.push_back(std::move(sample)); }
  utils::Deadline GatherDeadline() const override { return deadline_; }
  std::vector<Sample> samples;

 private:
  utils::Deadline deadline_;
};

// The samples of one family so far, with a set of their label sets for
// finding repeats. The set holds indexes into family.metric and hashes and
// compares the labels they point at, so no key is built per sample.
struct FamilyState {
  struct LabelsHash {
    const std::vector<Metric>* metrics;
    // The result depends on the order of the labels, so they must be sorted by name before an
    // index is inserted; otherwise equal sets could hash differently and a repeat would be missed.
    size_t operator()(uint32_t i) const {
      size_t h = 0;
      for (const auto& l : (*metrics)[i].label) {
        h = h * 1099511628211u ^ std::hash<std::string_view>()(l.name);
        h = h * 1099511628211u ^ std::hash<std::string_view>()(l.value);
      }
      return h;
    }
  };
  struct LabelsEqual {
    const std::vector<Metric>* metrics;
    bool operator()(uint32_t a, uint32_t b) const { return (*metrics)[a].label == (*metrics)[b].label; }
  };

  // Both functors keep the address of this object's own family.metric. A copy or move would leave
  // them pointing into the old object, so copying is deleted, which rules out moving as well, and
  // Checker holds each state through a unique_ptr.
  FamilyState() : seen(16, LabelsHash{&family.metric}, LabelsEqual{&family.metric}) {}
  FamilyState(const FamilyState&) = delete;
  FamilyState& operator=(const FamilyState&) = delete;

  MetricFamily family;
  std::unordered_set<uint32_t, LabelsHash, LabelsEqual> seen;
};

// Byte order of the label values, position by position; a shorter list that
// is a prefix of a longer one comes first.
bool lessByLabelValues(const Metric& a, const Metric& b) {
  // Label names are not compared. Samples with equal values under different names tie, and the
  // stable sort then leaves them in the order they were collected.
  const size_t n = std::min(a.label.size(), b.label.size());
  for (size_t i = 0; i < n; ++i) {
    const int c = a.label[i].value.compare(b.label[i].value);
    if (c != 0) return c < 0;
  }
  return a.label.size() < b.label.size();
}

// Sorts an order of indexes and moves each sample once, instead of moving
// whole samples around during the sort.
void sortByLabelValues(std::vector<Metric>& metrics) {
  std::vector<uint32_t> order(metrics.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // The comparison reads metrics through the indexes, so no sample may be moved until the sort is
  // done.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return lessByLabelValues(metrics[a], metrics[b]); });
  std::vector<Metric> sorted;
  sorted.reserve(metrics.size());
  for (const uint32_t i : order) sorted.push_back(std::move(metrics[i]));
  metrics = std::move(sorted);
}

// A reader pairs deltas with the buckets the spans declare; a mismatch
// would shift every count after it.
std::string nativeProblem(const NativeHistogram& n) {
  for (const bool positive : {false, true}) {
    const auto& spans = positive ? n.positiveSpans : n.negativeSpans;
    const auto& deltas = positive ? n.positiveDeltas : n.negativeDeltas;
    uint64_t buckets = 0;
    for (const auto& span : spans) buckets += span.length;
    if (buckets != deltas.size()) {
      return fmt::format("has {} {} native bucket(s) in its spans but {} delta(s)", buckets,
                         positive ? "positive" : "negative", deltas.size());
    }
  }
  return {};
}

// Collects the families of one gather across all its collectors, which is how it finds repeats and
// clashes between them. The first good sample of a name fixes the help and type of its family, so
// the order of collection decides which of two conflicting samples is refused.
class Checker {
 public:
  explicit Checker(Gathered& out) : out_(out) {}

  // Files one sample or records one error and drops it. The tests run from the descriptor through
  // the labels to the family, and a family is created only after all of them have passed, so a
  // refused sample leaves no trace that later ones could clash with. The labels, quantiles,
  // buckets and native buckets are moved out of s; its descriptor and type stay usable.
  void Add(Sample& s, const std::unordered_map<std::string, DescPtr>& described) {
    if (!s.desc) {
      fail("collected a sample without a descriptor");
      return;
    }
    const Desc& desc = *s.desc;
    const std::string& name = desc.fqName;
    if (desc.err) {
      fail(fmt::format("collected metric {} has an invalid descriptor: {}",
                       utils::Quote(name, utils::QuoteEscapes::LineBreaks), desc.err->Text()));
      return;
    }
    // Descriptors from NewDesc have been checked already; one assembled by hand has not.
    if (!IsValidMetricName(name)) {
      fail(fmt::format("collected metric {} has an invalid name", utils::Quote(name, utils::QuoteEscapes::LineBreaks)));
      return;
    }
    Metric m;
    m.label = std::move(s.labels);
    m.value = s.value;
    m.sampleCount = s.sampleCount;
    m.sampleSum = s.sampleSum;
    m.quantiles = std::move(s.quantiles);
    m.buckets = std::move(s.buckets);
    m.native = std::move(s.native);
    // Sorted order is needed three times below: it puts repeated names side by side, makes equal
    // label sets compare equal, and fixes the positions by which samples are ordered. Testing
    // first spares the usual sorted case the stable sort.
    if (!std::is_sorted(m.label.begin(), m.label.end(),
                        [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; })) {
      std::stable_sort(m.label.begin(), m.label.end(),
                       [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
    }
    // Renders the sample only when an error needs it. It reads m, so it must not be called after m
    // has been moved into its family.
    auto head = [&] {
      return fmt::format("collected metric {} {{ {}}}", utils::Quote(name, utils::QuoteEscapes::LineBreaks),
                         CompactTextOf(m, s.type));
    };

    // An empty map means the collector is unchecked and may send any descriptor. Otherwise the key
    // must be known and the rest must match as well; the pointer test skips the full comparison
    // when the sample carries the very descriptor that was registered.
    if (!described.empty()) {
      const auto it = described.find(descId(desc));
      if (it == described.end() || (it->second != s.desc && !sameDesc(*it->second, desc))) {
        fail(head() + " with unregistered descriptor");
        return;
      }
    }
    for (size_t i = 0; i < m.label.size(); ++i) {
      const auto& l = m.label[i];
      if (!IsValidLabelName(l.name)) {
        fail(
            fmt::format("{} has invalid label name {}", head(), utils::Quote(l.name, utils::QuoteEscapes::LineBreaks)));
        return;
      }
      // Comparing neighbours is enough because the labels are sorted by name.
      if (i > 0 && m.label[i - 1].name == l.name) {
        fail(fmt::format("{} has two or more labels with the same name {}", head(),
                         utils::Quote(l.name, utils::QuoteEscapes::LineBreaks)));
        return;
      }
      if (!IsValidUtf8(l.value)) {
        fail(fmt::format("{} has label {} with a value that is not valid UTF-8: {}", head(),
                         utils::Quote(l.name, utils::QuoteEscapes::LineBreaks),
                         utils::Quote(l.value, utils::QuoteEscapes::LineBreaks)));
        return;
      }
      // The text format itself writes these labels, quantile on each quantile of a summary and le
      // on each bucket of a histogram, so a label of the same name would appear twice on a line.
      if ((s.type == MetricType::Summary && l.name == "quantile") ||
          (s.type == MetricType::Histogram && l.name == "le")) {
        fail(fmt::format("{} is a {} and must not have a label named {}", head(), MetricTypeName(s.type),
                         utils::Quote(l.name, utils::QuoteEscapes::LineBreaks)));
        return;
      }
    }
    if (m.native) {
      if (s.type != MetricType::Histogram) {
        fail(fmt::format("{} is a {} and must not have native buckets", head(), MetricTypeName(s.type)));
        return;
      }
      if (auto problem = nativeProblem(*m.native); !problem.empty()) {
        fail(fmt::format("{} {}", head(), problem));
        return;
      }
    }

    // A known family has passed the test for derived names already, so only a new name goes
    // through derivedNameClash.
    auto found = index_.find(name);
    if (found != index_.end()) {
      const MetricFamily& f = families_[found->second]->family;
      if (f.help != desc.help) {
        fail(fmt::format("{} has help {} but should have {}", head(),
                         utils::Quote(desc.help, utils::QuoteEscapes::LineBreaks),
                         utils::Quote(f.help, utils::QuoteEscapes::LineBreaks)));
        return;
      }
      if (f.type != s.type) {
        fail(fmt::format("{} is a {} but should be a {}", head(), MetricTypeName(s.type), MetricTypeName(f.type)));
        return;
      }
    } else if (auto clash = derivedNameClash(name, s.type); !clash.empty()) {
      fail(fmt::format("{} {}", head(), clash));
      return;
    }

    FamilyState* state;
    if (found != index_.end()) {
      state = families_[found->second].get();
    } else {
      // The size before the append is the index the new family will get, so this must precede
      // emplace_back.
      index_.emplace(name, families_.size());
      state = families_.emplace_back(std::make_unique<FamilyState>()).get();
      state->family.name = name;
      state->family.help = desc.help;
      state->family.type = s.type;
    }
    auto& metrics = state->family.metric;
    // The sample has to be in the vector before its index goes into seen, because the hash and the
    // comparison read it from there. On a repeat the set is left unchanged and the sample is taken
    // out again. The first sample of a new family cannot be a repeat, so no family ends up empty.
    metrics.push_back(std::move(m));
    if (!state->seen.insert(static_cast<uint32_t>(metrics.size() - 1)).second) {
      fail(fmt::format("collected metric {} {{ {}}} was collected before with the same name and label values",
                       utils::Quote(name, utils::QuoteEscapes::LineBreaks), CompactTextOf(metrics.back(), s.type)));
      metrics.pop_back();
    }
  }

  // Call once, after the last Add: sorting makes the indexes in seen stale, and the families are
  // moved away. Names are unique through index_, so the order of the families is fully determined.
  void Finish() {
    out_.families.reserve(families_.size());
    for (auto& state : families_) {
      sortByLabelValues(state->family.metric);
      out_.families.push_back(std::move(state->family));
    }
    std::sort(out_.families.begin(), out_.families.end(),
              [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  }

 private:
  void fail(std::string text) { out_.errors.emplace_back(std::move(text)); }

  bool hasFamily(const std::string& name, MetricType type) const {
    const auto it = index_.find(name);
    return it != index_.end() && families_[it->second]->family.type == type;
  }
  bool hasFamily(const std::string& name) const { return index_.count(name) != 0; }

  // A summary or histogram X is written with the series X_sum and X_count,
  // and a histogram also with X_bucket; no other family may take those names.
  std::string derivedNameClash(const std::string& name, MetricType type) const {
    // Looks for an existing summary or histogram whose series would include this name: x_count
    // clashes with either kind of x, while x_bucket clashes with a histogram only.
    for (const std::string_view suffix : {"_count", "_sum", "_bucket"}) {
      if (!name.ends_with(suffix)) continue;
      const std::string base = name.substr(0, name.size() - suffix.size());
      if (hasFamily(base, MetricType::Histogram) || (suffix != "_bucket" && hasFamily(base, MetricType::Summary))) {
        return fmt::format("collides with metric {} of kind {}", utils::Quote(base, utils::QuoteEscapes::LineBreaks),
                           hasFamily(base, MetricType::Histogram) ? "histogram" : "summary");
      }
    }
    // The same test the other way round, for when the plain metric came first: with x_count
    // already collected, a histogram x is refused, whatever kind x_count is.
    if (type == MetricType::Summary || type == MetricType::Histogram) {
      for (const std::string_view suffix : {"_count", "_sum", "_bucket"}) {
        if (suffix == "_bucket" && type != MetricType::Histogram) continue;
        const std::string derived = name + std::string(suffix);
        if (hasFamily(derived)) {
          return fmt::format("is a {} whose series name {} collides with an existing metric", MetricTypeName(type),
                             utils::Quote(derived, utils::QuoteEscapes::LineBreaks));
        }
      }
    }
    return {};
  }

  Gathered& out_;
  std::vector<std::unique_ptr<FamilyState>> families_;  // in order of first appearance
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace

// All or nothing: new descriptors gather in entry and firstOfName, and the registry's own maps
// change only after the last one has passed, so an error return leaves the registry as it was.
// Describe is called before the lock is taken, so it does not hold up other users of the registry.
utils::Status Registry::Register(std::shared_ptr<const Collector> collector) {
  if (!collector) return utils::Error("cannot register a null collector");
  std::vector<DescPtr> descs;
  collector->Describe(descs);

  auto entry = std::make_shared<Entry>();
  entry->collector = std::move(collector);
  std::lock_guard lock(mu_);
  // Checked against the registry and against the collector's own earlier descriptors.
  std::unordered_map<std::string, DescPtr> firstOfName;
  for (const auto& d : descs) {
    if (!d) return utils::Error("collector described a null descriptor");
    if (d->err) {
      return utils::Error(fmt::format("descriptor of metric {} is invalid: {}",
                                      utils::Quote(d->fqName, utils::QuoteEscapes::LineBreaks), d->err->Text()));
    }
    std::string id = descId(*d);
    if (descsById_.count(id) != 0 || entry->described.count(id) != 0) {
      return utils::Error(
          fmt::format("a descriptor of metric {} with the same constant label values is already registered",
                      utils::Quote(d->fqName, utils::QuoteEscapes::LineBreaks)));
    }
    // Some earlier descriptor of the same name, from the registry or from this collector. All
    // descriptors of a name must agree on help and label names, so comparing with one of them is
    // enough.
    const DescPtr* other = nullptr;
    if (auto it = descsByName_.find(d->fqName); it != descsByName_.end()) {
      other = &it->second;
    } else if (auto own = firstOfName.find(d->fqName); own != firstOfName.end()) {
      other = &own->second;
    }
    if (other) {
      if ((*other)->help != d->help) {
        return utils::Error(fmt::format("descriptor of metric {} has help {} but one already registered has {}",
                                        utils::Quote(d->fqName, utils::QuoteEscapes::LineBreaks),
                                        utils::Quote(d->help, utils::QuoteEscapes::LineBreaks),
                                        utils::Quote((*other)->help, utils::QuoteEscapes::LineBreaks)));
      }
      if (labelNames(**other) != labelNames(*d)) {
        return utils::Error(
            fmt::format("descriptor of metric {} has label names [{}] but one already registered has [{}]",
                        utils::Quote(d->fqName, utils::QuoteEscapes::LineBreaks), fmt::join(labelNames(*d), " "),
                        fmt::join(labelNames(**other), " ")));
      }
    } else {
      // Reached only for names the registry does not have yet, so the later emplace into
      // descsByName_ adds each of them.
      firstOfName.emplace(d->fqName, d);
    }
    // Kept with the collector as well, since Checker::Add tests each sample against what its own
    // collector described.
    entry->described.emplace(std::move(id), d);
  }
  for (const auto& [id, d] : entry->described) descsById_.emplace(id, d);
  for (const auto& [name, d] : firstOfName) descsByName_.emplace(name, d);
  collectors_.push_back(std::move(entry));
  return {};
}

Gathered Registry::Gather(utils::Deadline deadline) const {
  std::vector<std::shared_ptr<const Entry>> entries;
  {
    std::lock_guard lock(mu_);
    // The copied pointers keep the entries alive, so Collect can run without the lock. A slow
    // collector then does not block Register, and a collector added meanwhile is first seen by the
    // next gather.
    entries = collectors_;
  }
  Gathered out;
  // One Checker serves all collectors, so samples of the same family may come from several of
  // them. It writes into out, which must therefore outlive it.
  Checker checker(out);
  VectorSink sink(deadline);
  for (const auto& entry : entries) {
    // Samples left from the collector before would otherwise be checked again, against the wrong
    // descriptors.
    sink.samples.clear();
    entry->collector->Collect(sink);
    for (auto& sample : sink.samples) checker.Add(sample, entry->described);
  }
  checker.Finish();
  return out;
}

}  // namespace expose
