/*
 * Checks what a Registry accepts at registration and what it returns from a gather, by comparing
 * complete error texts and the resulting families. Collectors are built from lambdas: registration
 * hands over their descriptors, and a later Gather runs the lambda, which sends samples into a
 * Sink. Most lambdas capture local variables by reference, so those variables must stay alive
 * until the last Gather of the test. Each test or table case builds its own Registry, so no
 * registration carries over from one to the next.
 */
#include "expose/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "support.h"

namespace expose {
namespace {

using testing::FuncCollector;
using testing::Gauge;
using utils::Deadline;
using utils::kNoDeadline;

// The descriptors are what the collector announces at registration, and the function is what it
// sends during a gather. The default function sends nothing, which is enough for tests that only
// register.
std::shared_ptr<Collector> checked(
    std::vector<DescPtr> descs, std::function<void(Sink&)> f = [](Sink&) {}) {
  return std::make_shared<FuncCollector>(std::move(descs), std::move(f));
}
// Describing no descriptors is what makes a collector unchecked: registration has nothing to
// compare, and its samples are judged only when they are gathered.
std::shared_ptr<Collector> unchecked(std::function<void(Sink&)> f) { return checked({}, std::move(f)); }

// Keeps the order of the errors, so comparisons against a list also fix the order in which a
// gather reports them.
std::vector<std::string> texts(const std::vector<utils::Error>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.Text());
  return out;
}

TEST(RegistryRegister, RefusesBadOrClashingDescriptors) {
  const auto a = NewDesc("a", "help a", {"type"});
  struct Case {
    const char* what;
    std::vector<DescPtr> descs;
    std::string error;
  };
  // The "other help" case also has an extra constant label, yet the expected error speaks only of
  // help, so help is compared before label names. The "other labels" text lists [kind zone],
  // showing that constant label names count along with variable ones.
  const Case cases[] = {
      {"invalid",
       {NewDesc("bad name", "h", {})},
       "descriptor of metric \"bad name\" is invalid: \"bad name\" is not a valid metric name"},
      {"identical duplicate",
       {NewDesc("a", "help a", {"type"})},
       "a descriptor of metric \"a\" with the same constant label values is already registered"},
      {"other help",
       {NewDesc("a", "other", {"type"}, {{"zone", "x"}})},
       "descriptor of metric \"a\" has help \"other\" but one already registered has \"help a\""},
      {"other labels",
       {NewDesc("a", "help a", {"kind"}, {{"zone", "x"}})},
       "descriptor of metric \"a\" has label names [kind zone] but one already registered has [type]"},
      {"duplicate within one collector",
       {NewDesc("b", "h", {}), NewDesc("b", "h", {})},
       "a descriptor of metric \"b\" with the same constant label values is already registered"},
      {"null", {nullptr}, "collector described a null descriptor"},
  };
  for (const auto& c : cases) {
    Registry reg;
    ASSERT_TRUE(reg.Register(checked({a})).ok());
    // In the case of a duplicate within one collector, the first "b" is acceptable by itself.
    // Registering "b" again below therefore succeeds only if a refusal keeps none of the
    // collector's descriptors, not even those checked before the failing one.
    auto st = reg.Register(checked(c.descs));
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().Text(), c.error) << c.what;
    // A refused collector leaves nothing behind: its names stay free.
    EXPECT_TRUE(reg.Register(checked({NewDesc("b", "h", {})})).ok()) << c.what;
  }
  Registry reg;
  EXPECT_EQ(reg.Register(nullptr).error().Text(), "cannot register a null collector");
}

TEST(RegistryRegister, AcceptsSameNameWithOtherConstantValuesAndAnyUncheckedCollector) {
  Registry reg;
  // Name, help and label names agree between the two collectors and only the constant value
  // differs, x against y, which is enough to tell the descriptors apart.
  ASSERT_TRUE(reg.Register(checked({NewDesc("a", "h", {"t"}, {{"zone", "x"}})})).ok());
  EXPECT_TRUE(reg.Register(checked({NewDesc("a", "h", {"t"}, {{"zone", "y"}})})).ok());
  auto collector = unchecked([](Sink&) {});
  EXPECT_TRUE(reg.Register(collector).ok());
  // Even the same object may be registered twice, because it describes nothing that could clash.
  EXPECT_TRUE(reg.Register(collector).ok());
}

TEST(RegistryGather, SortsFamiliesByNameAndSamplesByLabelValueBytes) {
  auto z = NewDesc("zeta", "z", {"a", "b"});
  auto y = NewDesc("Yotta", "y", {});
  Registry reg;
  // The samples are sent out of order on purpose, and the values 1 to 4 serve as tags that
  // identify them after sorting.
  ASSERT_TRUE(reg.Register(unchecked([=](Sink& s) {
                   s.Send(Gauge(z, 1, {"b", "1"}));
                   s.Send(Gauge(z, 2, {"B", "2"}));
                   s.Send(Gauge(z, 3, {"a", "9"}));
                   s.Send(Gauge(z, 4, {"a", "10"}));
                   s.Send(Gauge(y, 5));
                 }))
                  .ok());
  const auto g = reg.Gather();
  ASSERT_TRUE(g.errors.empty());
  ASSERT_EQ(g.families.size(), 2u);
  EXPECT_EQ(g.families[0].name, "Yotta");  // upper case before lower case
  EXPECT_EQ(g.families[1].name, "zeta");
  std::vector<double> order;
  for (const auto& m : g.families[1].metric) order.push_back(m.value);
  // Label values are compared as bytes, first "a" and then "b". "B" sorts before "a", which puts 2
  // first; under "a", the string "10" sorts before "9", so 4 precedes 3; "b" comes last with 1.
  EXPECT_EQ(order, (std::vector<double>{2, 4, 3, 1}));
  EXPECT_EQ(g.families[1].help, "z");
  EXPECT_EQ(g.families[1].type, MetricType::Gauge);
}

// Each bad sample is sent after a good one of the same scrape; the good one
// survives, the bad one is dropped with exactly its error.
TEST(RegistryGather, EachCheckDropsTheSampleWithItsError) {
  auto cache = NewDesc("cache_info", "cache info", {"type"});
  // Goes first in each scrape, so it fixes the help, kind and label values that the bad sample is
  // then measured against.
  auto good = [&](Sink& s) { s.Send(Gauge(cache, 1201, {"hits"})); };
  struct Case {
    const char* what;
    std::function<void(Sink&)> bad;
    std::string error;
  };
  const Case cases[] = {
      {"duplicate", [&](Sink& s) { s.Send(Gauge(cache, 1201, {"hits"})); },
       "collected metric \"cache_info\" { label:<name:\"type\" value:\"hits\" > gauge:<value:1201 > } was collected "
       "before with the same name and label values"},
      {"invalid descriptor",
       [](Sink& s) {
         // NewDesc reports no error itself for the repeated label name. The descriptor carries the
         // error, and it surfaces when a sample using it is gathered.
         s.Send(Gauge(NewDesc("x", "h", {"a", "a"}), 1, {"1", "2"}));
       },
       "collected metric \"x\" has an invalid descriptor: duplicate label name \"a\" in descriptor of metric \"x\""},
      {"no descriptor", [](Sink& s) { s.Send(Sample{}); }, "collected a sample without a descriptor"},
      {"descriptor assembled by hand with an invalid name",
       [](Sink& s) {
         // Filling in a Desc directly bypasses NewDesc, so no error is recorded in it and the
         // gather has to check the name for itself.
         auto d = std::make_shared<Desc>();
         d->fqName = "cache info";
         Sample sample;
         sample.desc = d;
         s.Send(sample);
       },
       "collected metric \"cache info\" has an invalid name"},
      {"other help", [](Sink& s) { s.Send(Gauge(NewDesc("cache_info", "other", {"type"}), 2, {"misses"})); },
       "collected metric \"cache_info\" { label:<name:\"type\" value:\"misses\" > gauge:<value:2 > } has help "
       "\"other\" but should have \"cache info\""},
      {"other kind", [&](Sink& s) { s.Send(NewConstMetric(cache, MetricType::Counter, 2, {"misses"}).value()); },
       "collected metric \"cache_info\" { label:<name:\"type\" value:\"misses\" > counter:<value:2 > } is a counter "
       "but should be a gauge"},
      {"invalid label name",
       [&](Sink& s) {
         auto sample = Gauge(cache, 2, {"misses"});
         // Labels added after the sample was built escape the checks made on its descriptor. The
         // error text shows them sorted by name, with "bad-name" ahead of "type" although it was
         // appended last.
         sample.labels.push_back({"bad-name", "v"});
         s.Send(sample);
       },
       "collected metric \"cache_info\" { label:<name:\"bad-name\" value:\"v\" > label:<name:\"type\" "
       "value:\"misses\" > gauge:<value:2 > } has invalid label name \"bad-name\""},
      {"repeated label name",
       [&](Sink& s) {
         auto sample = Gauge(cache, 2, {"misses"});
         sample.labels.push_back({"type", "again"});
         s.Send(sample);
       },
       "collected metric \"cache_info\" { label:<name:\"type\" value:\"misses\" > label:<name:\"type\" "
       "value:\"again\" > gauge:<value:2 > } has two or more labels with the same name \"type\""},
      {"label value not UTF-8",
       [&](Sink& s) {
         auto sample = Gauge(cache, 2, {"misses"});
         // The byte 0xFF cannot occur in UTF-8. The expected error shows it twice in different
         // notations: as octal \377 inside the rendered sample and as \xff in the quoted value.
         sample.labels[0].value = "mi\xffss";
         s.Send(sample);
       },
       "collected metric \"cache_info\" { label:<name:\"type\" value:\"mi\\377ss\" > gauge:<value:2 > } has label "
       "\"type\" with a value that is not valid UTF-8: \"mi\\xffss\""},
  };
  for (const auto& c : cases) {
    Registry reg;
    ASSERT_TRUE(reg.Register(unchecked([&](Sink& s) {
                     good(s);
                     c.bad(s);
                   }))
                    .ok());
    const auto g = reg.Gather();
    EXPECT_EQ(texts(g.errors), std::vector<std::string>{c.error}) << c.what;
    // Two of the bad samples use other metric names, so a single family also shows that a dropped
    // sample leaves no empty family behind.
    ASSERT_EQ(g.families.size(), 1u) << c.what;
    ASSERT_EQ(g.families[0].metric.size(), 1u) << c.what;
    EXPECT_EQ(g.families[0].metric[0].value, 1201) << c.what;
  }
}

// A summary also exposes the series _sum and _count, and a histogram those two and _bucket.
// Another metric under such a name would collide in the output, whichever of the two is collected
// first.
TEST(RegistryGather, DerivedNamesOfSummariesAndHistogramsAreReserved) {
  auto lat = NewDesc("lat", "latency", {});
  auto summary = [&](Sink& s) { s.Send(NewConstSummary(lat, 1, 2, {}, {}).value()); };
  auto histogram = [&](Sink& s) { s.Send(NewConstHistogram(lat, 1, 2, {}, {}).value()); };
  // Returns a collecting function for an unlabelled gauge. The inner lambda copies the pointer,
  // since the parameter is gone by the time a gather runs it.
  auto gauge = [](const char* name) { return [=](Sink& s) { s.Send(Gauge(NewDesc(name, "h", {}), 1)); }; };
  struct Case {
    std::function<void(Sink&)> first, second;
    std::string error;
  };
  // The sample that arrives second is the one refused, so the wording depends on the order. A late
  // gauge collides with the existing metric, while a late summary or histogram is rejected for the
  // series name it would need.
  const Case cases[] = {
      {summary, gauge("lat_count"),
       "collected metric \"lat_count\" { gauge:<value:1 > } collides with metric \"lat\" of kind summary"},
      {summary, gauge("lat_sum"),
       "collected metric \"lat_sum\" { gauge:<value:1 > } collides with metric \"lat\" of kind summary"},
      {histogram, gauge("lat_bucket"),
       "collected metric \"lat_bucket\" { gauge:<value:1 > } collides with metric \"lat\" of kind histogram"},
      {gauge("lat_sum"), summary,
       "collected metric \"lat\" { summary:<sample_count:1 sample_sum:2 > } is a summary whose series name "
       "\"lat_sum\" collides with an existing metric"},
      {gauge("lat_bucket"), histogram,
       "collected metric \"lat\" { histogram:<sample_count:1 sample_sum:2 > } is a histogram whose series name "
       "\"lat_bucket\" collides with an existing metric"},
  };
  for (const auto& c : cases) {
    Registry reg;
    ASSERT_TRUE(reg.Register(unchecked([&](Sink& s) {
                     c.first(s);
                     c.second(s);
                   }))
                    .ok());
    const auto g = reg.Gather();
    EXPECT_EQ(texts(g.errors), std::vector<std::string>{c.error});
    EXPECT_EQ(g.families.size(), 1u);
  }
  // A summary's _bucket name is free, and so is a gauge beside it.
  Registry reg;
  // A summary has no buckets and so does not claim lat_bucket. The same gauge would be refused
  // beside a histogram.
  ASSERT_TRUE(reg.Register(unchecked([&](Sink& s) {
                   summary(s);
                   gauge("lat_bucket")(s);
                 }))
                  .ok());
  EXPECT_TRUE(reg.Gather().errors.empty());
}

// These label names are the ones the format itself uses to tell quantiles and buckets apart.
// Building the samples succeeds, so the refusal comes from the gather, and the second error shows
// that collecting goes on after the first.
TEST(RegistryGather, ReservedLabelsOfSummariesAndHistograms) {
  auto s = NewDesc("s", "h", {"quantile"});
  auto h = NewDesc("h", "h", {"le"});
  Registry reg;
  ASSERT_TRUE(reg.Register(unchecked([&](Sink& sink) {
                   sink.Send(NewConstSummary(s, 1, 1, {}, {"x"}).value());
                   sink.Send(NewConstHistogram(h, 1, 1, {}, {"x"}).value());
                 }))
                  .ok());
  EXPECT_EQ(texts(reg.Gather().errors),
            (std::vector<std::string>{
                "collected metric \"s\" { label:<name:\"quantile\" value:\"x\" > summary:<sample_count:1 "
                "sample_sum:1 > } is a summary and must not have a label named \"quantile\"",
                "collected metric \"h\" { label:<name:\"le\" value:\"x\" > histogram:<sample_count:1 "
                "sample_sum:1 > } is a histogram and must not have a label named \"le\""}));
}

// Value 2 has an undescribed name, value 3 a described name with different help, and value 4 a
// descriptor that only another collector described. All three are refused, so the permission
// belongs to the collector and covers the whole descriptor, not just its name.
TEST(RegistryGather, CheckedCollectorsMayOnlySendWhatTheyDescribed) {
  auto described = NewDesc("a", "h", {});
  auto other = NewDesc("b", "h", {});
  auto otherHelp = NewDesc("a", "different", {});
  Registry reg;
  ASSERT_TRUE(reg.Register(checked({described},
                                   [&](Sink& s) {
                                     s.Send(Gauge(described, 1));
                                     s.Send(Gauge(other, 2));
                                     s.Send(Gauge(otherHelp, 3));
                                   }))
                  .ok());
  ASSERT_TRUE(reg.Register(checked({NewDesc("c", "h", {})}, [&](Sink& s) { s.Send(Gauge(described, 4)); })).ok());
  // The same descriptor built twice is still the described one.
  ASSERT_TRUE(
      reg.Register(checked({NewDesc("d", "h", {})}, [&](Sink& s) { s.Send(Gauge(NewDesc("d", "h", {}), 5)); })).ok());
  const auto g = reg.Gather();
  EXPECT_EQ(texts(g.errors), (std::vector<std::string>{
                                 "collected metric \"b\" { gauge:<value:2 > } with unregistered descriptor",
                                 "collected metric \"a\" { gauge:<value:3 > } with unregistered descriptor",
                                 "collected metric \"a\" { gauge:<value:4 > } with unregistered descriptor",
                             }));
  // Only "a" and "d" remain. Collector "c" sent nothing acceptable, so describing a metric does
  // not by itself produce a family.
  ASSERT_EQ(g.families.size(), 2u);
  EXPECT_EQ(g.families[0].metric[0].value, 1);
  EXPECT_EQ(g.families[1].metric[0].value, 5);
}

TEST(RegistryGather, CollectsInRegistrationOrderAndReportsEveryError) {
  std::vector<int> order;
  auto d = NewDesc("d", "h", {});
  Registry reg;
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop variable no longer exists when Gather runs
    // the lambda. The order vector and the descriptor are shared by reference.
    ASSERT_TRUE(reg.Register(unchecked([&, i](Sink& s) {
                     order.push_back(i);
                     s.Send(Gauge(d, i));
                   }))
                    .ok());
  }
  const auto g = reg.Gather();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // The three samples share a name and have no labels, so the second and third are duplicates of
  // the first, and each is reported separately.
  EXPECT_EQ(g.errors.size(), 2u);
  ASSERT_EQ(g.families.size(), 1u);
  EXPECT_EQ(g.families[0].metric[0].value, 0);  // the first one collected is kept
}

TEST(RegistryGather, ConcurrentGathersEachSeeTheWholeScrape) {
  Registry reg;
  ASSERT_TRUE(reg.Register(testing::ResolverFamilies()).ok());
  std::vector<std::thread> threads;
  // Sized before the threads start, so the elements never move and each thread writes only its own
  // slot without a lock.
  std::vector<size_t> counts(4);
  for (size_t t = 0; t < counts.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const auto g = reg.Gather();
        // Each error weighs 1000, so a scrape with errors cannot add up to the expected total of
        // 10. That total is 3 cache, 4 DNSSEC, 1 status and 2 transaction samples.
        size_t n = g.errors.size() * 1000;
        for (const auto& f : g.families) n += f.metric.size();
        counts[t] = n;
      }
    });
  }
  // Joining comes before the comparison because the counts may be read only once no thread can
  // still write them.
  for (auto& th : threads) th.join();
  EXPECT_EQ(counts, (std::vector<size_t>(4, 10)));
}

TEST(RegistryGather, EveryCollectorSeesTheGathersDeadline) {
  // Nothing waits for these three seconds; the time point only has to be recognisable when a
  // collector reads it back from its sink.
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<Deadline> seen;
  Registry reg;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(reg.Register(unchecked([&](Sink& s) { seen.push_back(s.GatherDeadline()); })).ok());
  }
  (void)reg.Gather(deadline);
  (void)reg.Gather();
  // Two collectors run in each of two gathers. The first pair sees the deadline that was passed
  // in, and the second pair sees kNoDeadline, so a deadline does not linger into the next gather.
  EXPECT_EQ(seen, (std::vector<Deadline>{deadline, deadline, kNoDeadline, kNoDeadline}));
}

}  // namespace
}  // namespace expose
