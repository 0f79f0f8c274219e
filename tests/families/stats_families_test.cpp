/*
 * Tests the statistics families at three depths: each family alone against a fixed source, the
 * families together in one collect, and whole scrapes that run a fake tool. A Collect reads the
 * source through the Scrape it is given, looks up its own rows and sends them to a sink, while
 * problems go to the log and not to the caller. The tests therefore compare two ordered lists, the
 * samples a sink recorded and the messages a capture caught. The capture has to exist before
 * Collect is called, or the messages would be missed.
 */
#include "families/stats_families.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "expose/encode.h"
#include "expose/registry.h"
#include "families/resolver_families.h"
#include "fixtures/resolver.h"
#include "logger/capture.h"
#include "resolver/fake_tool.h"
#include "resolver/systemd_resolved.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// What a sample boils down to for these tests.
struct Got {
  std::string name;
  std::string labels;  // name=value,...
  double value;
  bool operator==(const Got&) const = default;
};
// GoogleTest prints values through this operator, so a failed comparison shows readable samples
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Got& g) { return os << g.name << "{" << g.labels << "} " << g.value; }

// Keeps samples in the order they were sent, which lets the tests check row order as well as
// content. The mutex guards the list both when a sample is added and when it is read.
class RecordingSink : public expose::Sink {
 public:
  void Send(expose::Sample sample) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(sample.type, expose::MetricType::Gauge);
    std::string labels;
    // The separator goes before each label but the first, so one label gives "type=size" and no
    // labels give an empty string.
    for (const auto& l : sample.labels) labels += (labels.empty() ? "" : ",") + l.name + "=" + l.value;
    got_.push_back({sample.desc->fqName, labels, sample.value});
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<Got> Samples() const {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Got> got_;
};

// Hands out the same statistics on each read and counts the reads. Get is const, so the counter
// has to be mutable. The using declaration keeps the base class's other Get overloads visible,
// which the override would otherwise hide.
class FixedSource : public resolver::StatsSource {
 public:
  explicit FixedSource(resolver::Stats stats) : stats_(std::move(stats)) {}
  using resolver::StatsSource::Get;
  resolver::Stats Get(resolver::Scrape& /*scrape*/) const override {
    ++calls;
    return stats_;
  }
  mutable std::atomic<int> calls{0};

 private:
  resolver::Stats stats_;
};

// The nine values all differ, so a row that picked up the wrong statistic would fail its
// comparison. 1.5e6 also exercises the exponent form of the text encoding.
const resolver::Stats kAllNine = {
    {"Current Transactions", 2}, {"Total Transactions", 1874},
    {"Current Cache Size", 61},  {"Cache Hits", 1.5e6},
    {"Cache Misses", 823},       {"Secure", 14},
    {"Insecure", 1203},          {"Bogus", 0},
    {"Indeterminate", 3},
};

TEST(Families, SendRowsInOrderWithValuesUnchanged) {
  auto source = std::make_shared<FixedSource>(kAllNine);
  RecordingSink sink;
  resolver::Scrape scrape;
  logger::ScopedCapture capture;
  families::NewCache("cache_info", "cache info", {"type"}, source)->Collect(sink, scrape);
  families::NewDnsSec("dns_sec_info", "dns sec info", {"type"}, source)->Collect(sink, scrape);
  families::NewStatus("exporter_status", "exporter status", {})->Collect(sink, scrape);
  families::NewTransactions("transactions_info", "transactions info", {"type"}, source)->Collect(sink, scrape);
  // Rows come in each family's fixed order, not in the order of the statistics list. The label
  // Indeterminate keeps its capital letter, unlike the other label values.
  EXPECT_THAT(sink.Samples(),
              ElementsAre(Got{"cache_info", "type=size", 61}, Got{"cache_info", "type=hits", 1.5e6},
                          Got{"cache_info", "type=misses", 823}, Got{"dns_sec_info", "type=secure", 14},
                          Got{"dns_sec_info", "type=insecure", 1203}, Got{"dns_sec_info", "type=bogus", 0},
                          Got{"dns_sec_info", "type=Indeterminate", 3}, Got{"exporter_status", "", 1},
                          Got{"transactions_info", "type=current", 2}, Got{"transactions_info", "type=total", 1874}));
  EXPECT_THAT(capture.Messages(), IsEmpty());
  // Cache, DNSSEC and transactions make three reads; the status family is built without a source.
  EXPECT_EQ(source->calls, 3) << "each resolver family reads the statistics once";
}

TEST(Families, MissingStatisticCostsOnlyItsOwnSample) {
  struct Case {
    const char* name;
    resolver::Stats stats;
    std::vector<Got> samples;
    std::vector<std::string> logs;
  };
  // Each case pairs the samples that remain with one log line per absent statistic, in row order.
  // The message for Current Cache Size says only "Current Cache". A statistic that no family
  // knows, such as Other with 4, yields neither a sample nor a log line.
  const std::vector<Case> cases = {
      {"no Cache Misses",
       {{"Current Cache Size", 5},
        {"Cache Hits", 7},
        {"Secure", 1},
        {"Insecure", 1},
        {"Bogus", 1},
        {"Indeterminate", 1},
        {"Current Transactions", 1},
        {"Total Transactions", 1}},
       {{"cache_info", "type=size", 5},
        {"cache_info", "type=hits", 7},
        {"dns_sec_info", "type=secure", 1},
        {"dns_sec_info", "type=insecure", 1},
        {"dns_sec_info", "type=bogus", 1},
        {"dns_sec_info", "type=Indeterminate", 1},
        {"transactions_info", "type=current", 1},
        {"transactions_info", "type=total", 1}},
       {"get Cache Misses failed"}},
      {"no DNSSEC verdicts",
       {{"Current Cache Size", 1},
        {"Cache Hits", 1},
        {"Cache Misses", 1},
        {"Current Transactions", 1},
        {"Total Transactions", 1},
        {"Other", 4}},
       {{"cache_info", "type=size", 1},
        {"cache_info", "type=hits", 1},
        {"cache_info", "type=misses", 1},
        {"transactions_info", "type=current", 1},
        {"transactions_info", "type=total", 1}},
       {"get Secure failed", "get Insecure failed", "get Bogus failed", "get Indeterminate failed"}},
      {"only Total Transactions",
       {{"Total Transactions", 1e6}},
       {{"transactions_info", "type=total", 1e6}},
       {"get Current Cache failed", "get Cache Hits failed", "get Cache Misses failed", "get Secure failed",
        "get Insecure failed", "get Bogus failed", "get Indeterminate failed", "get Current Transactions failed"}},
  };
  for (const auto& c : cases) {
    auto source = std::make_shared<FixedSource>(c.stats);
    RecordingSink sink;
    resolver::Scrape scrape;
    logger::ScopedCapture capture;
    families::NewCache("cache_info", "cache info", {"type"}, source)->Collect(sink, scrape);
    families::NewDnsSec("dns_sec_info", "dns sec info", {"type"}, source)->Collect(sink, scrape);
    families::NewTransactions("transactions_info", "transactions info", {"type"}, source)->Collect(sink, scrape);
    EXPECT_THAT(sink.Samples(), ElementsAreArray(c.samples)) << c.name;
    EXPECT_THAT(capture.Messages(), ElementsAreArray(c.logs)) << c.name;
    for (const auto& e : capture.Entries()) EXPECT_EQ(e.level, logger::Level::Error);
  }
}

TEST(Families, RefusedSampleIsLoggedAndSkipped) {
  // Label names and values that do not agree make the metrics model refuse
  // the sample; the family goes on with its other rows.
  auto source = std::make_shared<FixedSource>(kAllNine);
  RecordingSink sink;
  resolver::Scrape scrape;
  logger::ScopedCapture capture;
  // The cache family has no label name but sends one label value per row, so its three rows are
  // refused one by one. The status family below has a label name but no value, which adds a fourth
  // refusal.
  families::NewCache("cache_info", "cache info", {}, source)->Collect(sink, scrape);
  families::NewStatus("exporter_status", "exporter status", {"type"})->Collect(sink, scrape);
  families::NewTransactions("transactions_info", "transactions info", {"type"}, source)->Collect(sink, scrape);
  EXPECT_THAT(sink.Samples(),
              ElementsAre(Got{"transactions_info", "type=current", 2}, Got{"transactions_info", "type=total", 1874}));
  auto logs = capture.Messages();
  ASSERT_THAT(logs, SizeIs(4));
  // The collects ran in sequence, so the three cache refusals come first and the status refusal
  // last. Only the prefix is compared because the rest is the metrics model's own text.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(logs[i].starts_with("Failed to collect cache_info: ")) << logs[i];
  EXPECT_TRUE(logs[3].starts_with("Failed to collect exporter_status: ")) << logs[3];
}

// Reports what each Get saw of its scrape.
class ScrapeRecordingSource : public resolver::StatsSource {
 public:
  using resolver::StatsSource::Get;
  resolver::Stats Get(resolver::Scrape& scrape) const override {
    std::lock_guard lock(mu);
    // The address is kept only to tell whether reads shared a Scrape; nothing here reads through
    // it after the collect.
    seen.push_back({&scrape, scrape.deadline});
    return kAllNine;
  }
  mutable std::mutex mu;
  mutable std::vector<std::pair<const resolver::Scrape*, utils::Deadline>> seen;
};

// Gives the gather a deadline. A plain RecordingSink keeps the base behaviour, which the test
// below expects to mean no deadline.
class DeadlineSink : public RecordingSink {
 public:
  explicit DeadlineSink(utils::Deadline d) : deadline_(d) {}
  utils::Deadline GatherDeadline() const override { return deadline_; }

 private:
  utils::Deadline deadline_;
};

TEST(Families, OneCollectIsOneScrapeEndingAtTheSinksDeadline) {
  // The families of one collect must share one Scrape (so a source can hand
  // them one reading) and see the gather's deadline; two collects must not.
  auto source = std::make_shared<ScrapeRecordingSource>();
  // The second argument is the list of state families, left empty so that only the statistics
  // families run.
  const families::ResolverFamilies registry(families::NewStatsFamilies(source), {});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(7);
  DeadlineSink first(deadline);
  registry.Collect(first);
  // Three of the four families read the source, so one collect leaves three entries. The size is
  // asserted first because the loop and the later checks index into the list.
  ASSERT_THAT(source->seen, SizeIs(3));
  for (const auto& [scrape, d] : source->seen) {
    EXPECT_EQ(scrape, source->seen[0].first);
    EXPECT_EQ(d, deadline);
  }
  RecordingSink unbounded;
  registry.Collect(unbounded);
  // The second collect appends entries 3 to 5. Entry 3 must show no deadline, which proves the
  // first collect's seven seconds were not carried over.
  ASSERT_THAT(source->seen, SizeIs(6));
  EXPECT_EQ(source->seen[3].second, utils::kNoDeadline);
  // 3 cache rows + 4 DNSSEC rows + 1 status + 2 transactions rows.
  EXPECT_THAT(first.Samples(), SizeIs(10));
}

// Alone, a family is a collector of its own: the metrics registry checks what
// it describes, and each gather is a scrape of its own ending at the gather's
// deadline.
TEST(Families, AFamilyAloneIsACheckedCollector) {
  auto source = std::make_shared<ScrapeRecordingSource>();
  expose::Registry promReg;
  ASSERT_TRUE(promReg.Register(families::NewCache("cache_info", "cache info", {"type"}, source)).ok());
  // A second family with the same descriptor has to be refused, even though it is a separate
  // object.
  EXPECT_FALSE(promReg.Register(families::NewCache("cache_info", "cache info", {"type"}, source)).ok());
  ASSERT_TRUE(promReg.Register(families::NewStatus("exporter_status", "exporter status", {})).ok());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(7);
  auto gathered = promReg.Gather(deadline);
  EXPECT_THAT(gathered.errors, IsEmpty());
  std::string text;
  for (const auto& f : gathered.families) expose::EncodeText(f, text);
  // The registry sorts the series by label value, so the text reads hits, misses, size although
  // the family sends size, hits, misses.
  EXPECT_EQ(text,
            "# HELP cache_info cache info\n# TYPE cache_info gauge\ncache_info{type=\"hits\"} 1.5e+06\n"
            "cache_info{type=\"misses\"} 823\ncache_info{type=\"size\"} 61\n"
            "# HELP exporter_status exporter status\n# TYPE exporter_status gauge\nexporter_status 1\n");
  // Registering the family twice and describing it must not read the source; the single entry
  // comes from the gather.
  ASSERT_THAT(source->seen, SizeIs(1));
  EXPECT_EQ(source->seen[0].second, deadline);
}

TEST(Families, DescriptorsAndRegistrationOrder) {
  // Only Describe is called on these families, never Collect, so this test needs no fake tool.
  auto stats = families::NewStatsFamilies(std::make_shared<resolver::ToolStatsSource>());
  ASSERT_THAT(stats, SizeIs(4));
  struct Want {
    const char* name;
    const char* help;
    std::vector<std::string> labels;
  };
  // The list is in alphabetical order of names, the same order in which a collect sends the
  // samples.
  const Want want[] = {{"cache_info", "cache info", {"type"}},
                       {"dns_sec_info", "dns sec info", {"type"}},
                       {"exporter_status", "exporter status", {}},
                       {"transactions_info", "transactions info", {"type"}}};
  for (std::size_t i = 0; i < 4; ++i) {
    std::vector<expose::DescPtr> described;
    stats[i]->Describe(described);
    ASSERT_THAT(described, SizeIs(1));
    const auto& f = described[0];
    EXPECT_EQ(f->fqName, want[i].name);
    EXPECT_EQ(f->help, want[i].help);
    EXPECT_EQ(f->variableLabels, want[i].labels);
    EXPECT_THAT(f->constLabels, IsEmpty());
    // A descriptor carries a construction error in this field, so matching names alone would not
    // show that it is valid.
    EXPECT_FALSE(f->err.has_value());
  }
}

// Whole scrapes of the four families, with a fake tool on PATH.
class ScrapeTest : public ::testing::Test {
 protected:
  std::shared_ptr<const families::ResolverFamilies> families_ = std::make_shared<families::ResolverFamilies>(
      families::NewStatsFamilies(std::make_shared<resolver::ToolStatsSource>()),
      std::vector<std::shared_ptr<const families::StateFamily>>{});
  testing_systemd::FakeTool tool_;
  // Captures from the start of each test, so the message checks below cover everything logged
  // until then, not just the last call.
  logger::ScopedCapture capture_;
};

using fixtures::kToolOutput;

TEST_F(ScrapeTest, TextExpositionOfAFullScrape) {
  tool_.SetExit(kToolOutput, 0);
  expose::Registry promReg;
  ASSERT_TRUE(promReg.Register(families_).ok());
  auto gathered = promReg.Gather();
  EXPECT_THAT(gathered.errors, IsEmpty());
  std::string text;
  for (const auto& f : gathered.families) expose::EncodeText(f, text);
  EXPECT_EQ(text, fixtures::kExposition);
  // Although the families share one Scrape, this source runs the tool once for each of the three
  // that read it.
  EXPECT_EQ(tool_.Runs(), 3);
  EXPECT_THAT(capture_.Messages(), IsEmpty());
}

TEST_F(ScrapeTest, ToolMissingLogsTwelveLinesAndKeepsStatus) {
  // The lookup on PATH now finds no tool, so every read fails before a process starts.
  std::filesystem::remove(tool_.Tool());
  RecordingSink sink;
  families_->Collect(sink);
  EXPECT_THAT(sink.Samples(), ElementsAre(Got{"exporter_status", "", 1}));
  const std::string start =
      R"(Failed to get systemd-resolved stats: exec: "systemd-resolve": executable file not found in $PATH)";
  // Each reading family logs the failed read and then each of its rows: (1 + 3) + (1 + 4) + (1 +
  // 2) = 12 lines. The start message repeats because each family reads for itself.
  EXPECT_THAT(capture_.Messages(),
              ElementsAre(start, "get Current Cache failed", "get Cache Hits failed", "get Cache Misses failed", start,
                          "get Secure failed", "get Insecure failed", "get Bogus failed", "get Indeterminate failed",
                          start, "get Current Transactions failed", "get Total Transactions failed"));
  for (const auto& e : capture_.Entries()) EXPECT_EQ(e.level, logger::Level::Error);
}

TEST_F(ScrapeTest, FailingToolStillReportsWhatItPrinted) {
  tool_.SetExit("Cache Hits: 5\nSecure: 1\nTotal Transactions: 9\n", 2);
  RecordingSink sink;
  families_->Collect(sink);
  // A non-zero exit does not discard the output: the three printed statistics are sent, and only
  // the six others are logged as absent. The exit message still appears once for each reading
  // family.
  EXPECT_THAT(sink.Samples(), ElementsAre(Got{"cache_info", "type=hits", 5}, Got{"dns_sec_info", "type=secure", 1},
                                          Got{"exporter_status", "", 1}, Got{"transactions_info", "type=total", 9}));
  const std::string exit = "Failed to get systemd-resolved stats: exit status 2";
  EXPECT_THAT(capture_.Messages(),
              ElementsAre(exit, "get Current Cache failed", "get Cache Misses failed", exit, "get Insecure failed",
                          "get Bogus failed", "get Indeterminate failed", exit, "get Current Transactions failed"));
}

// One stuck run costs the scrape its deadline once: that run is killed, the
// families after it start nothing, and the status is still sent.
TEST_F(ScrapeTest, HangingToolCostsOneDeadlineAndKeepsStatus) {
  tool_.SetHang(kToolOutput);
  const auto start = std::chrono::steady_clock::now();
  // The deadline is counted from the same start as the elapsed time checked below. The ten-second
  // limit there leaves room for a slow machine while still catching a collect that waits on the
  // stuck tool.
  DeadlineSink sink(start + std::chrono::milliseconds(500));
  families_->Collect(sink);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The output given to the hanging tool must not turn into samples once its run is killed.
  EXPECT_THAT(sink.Samples(), ElementsAre(Got{"exporter_status", "", 1}));
  // The first family uses up the whole deadline; the two reading families after it find it passed
  // and start no run.
  EXPECT_EQ(tool_.Runs(), 1);
  // The killed run must not remain as a child process of the test.
  EXPECT_TRUE(testing_systemd::NoChildren());
  const auto logs = capture_.Messages();
  const std::string late =
      "Failed to get systemd-resolved stats: timed out: the scrape's deadline passed before "
      "systemd-resolve could start";
  ASSERT_THAT(logs, SizeIs(12));
  // Only the start is compared, since the message ends with a measured time.
  EXPECT_TRUE(
      logs[0].starts_with("Failed to get systemd-resolved stats: timed out: systemd-resolve was still running "
                          "at the scrape's deadline, killed after "))
      << logs[0];
  // The remaining 11 lines are 3 cache rows, then the late message with 4 DNSSEC rows, then the
  // late message with 2 transactions rows.
  EXPECT_THAT(std::vector<std::string>(logs.begin() + 1, logs.end()),
              ElementsAre("get Current Cache failed", "get Cache Hits failed", "get Cache Misses failed", late,
                          "get Secure failed", "get Insecure failed", "get Bogus failed", "get Indeterminate failed",
                          late, "get Current Transactions failed", "get Total Transactions failed"));
}

TEST_F(ScrapeTest, TwoConcurrentScrapesRunTheToolSixTimes) {
  tool_.SetExit(kToolOutput, 0);
  // Each thread has its own sink, so samples of the two scrapes cannot mix, and both threads are
  // joined before the sinks are read.
  RecordingSink sinks[2];
  std::thread a([&] { families_->Collect(sinks[0]); });
  std::thread b([&] { families_->Collect(sinks[1]); });
  a.join();
  b.join();
  // Two scrapes with three reading families each: concurrent scrapes do not share runs.
  EXPECT_EQ(tool_.Runs(), 6);
  for (const auto& sink : sinks) {
    EXPECT_THAT(sink.Samples(), SizeIs(10));
    // Position 6 follows three cache rows and secure, insecure and bogus at 3 to 5. The
    // parentheses around Got keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(sink.Samples().at(6), (Got{"dns_sec_info", "type=Indeterminate", 3}));
  }
  EXPECT_THAT(capture_.Messages(), IsEmpty());
}

}  // namespace
