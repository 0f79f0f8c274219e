#include "expose/collectors.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "expose/encode.h"
#include "expose/registry.h"
#include "support.h"

namespace expose {
namespace {

std::map<std::string, const MetricFamily*> byName(const Gathered& g) {
  std::map<std::string, const MetricFamily*> out;
  for (const auto& f : g.families) out[f.name] = &f;
  return out;
}

TEST(ProcessCollector, NineFamiliesWithTheirKindsHelpAndPlausibleFigures) {
  Registry reg;
  ASSERT_TRUE(reg.Register(NewProcessCollector()).ok());
  const auto g = reg.Gather();
  ASSERT_TRUE(g.errors.empty()) << g.errors.front().Text();
  const auto fams = byName(g);
  struct Row {
    const char* name;
    MetricType type;
    const char* help;
  };
  const Row rows[] = {
      {"process_cpu_seconds_total", MetricType::Counter, "Total user and system CPU time spent in seconds."},
      {"process_open_fds", MetricType::Gauge, "Number of open file descriptors."},
      {"process_max_fds", MetricType::Gauge, "Maximum number of open file descriptors."},
      {"process_virtual_memory_bytes", MetricType::Gauge, "Virtual memory size in bytes."},
      {"process_virtual_memory_max_bytes", MetricType::Gauge, "Maximum amount of virtual memory available in bytes."},
      {"process_resident_memory_bytes", MetricType::Gauge, "Resident memory size in bytes."},
      {"process_start_time_seconds", MetricType::Gauge, "Start time of the process since unix epoch in seconds."},
      {"process_network_receive_bytes_total", MetricType::Counter,
       "Number of bytes received by the process over the network."},
      {"process_network_transmit_bytes_total", MetricType::Counter,
       "Number of bytes sent by the process over the network."},
  };
  ASSERT_EQ(fams.size(), std::size(rows));
  for (const auto& row : rows) {
    ASSERT_TRUE(fams.count(row.name)) << row.name;
    const auto& f = *fams.at(row.name);
    EXPECT_EQ(f.type, row.type) << row.name;
    EXPECT_EQ(f.help, row.help) << row.name;
    ASSERT_EQ(f.metric.size(), 1u) << row.name;
    EXPECT_TRUE(f.metric[0].label.empty()) << row.name;
    EXPECT_GE(f.metric[0].value, 0) << row.name;
  }
  auto value = [&](const char* name) { return fams.at(name)->metric[0].value; };
  rlimit files{}, as{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_EQ(getrlimit(RLIMIT_AS, &as), 0);
  EXPECT_EQ(value("process_max_fds"), static_cast<double>(files.rlim_cur));
  EXPECT_EQ(value("process_virtual_memory_max_bytes"), static_cast<double>(as.rlim_cur));
  EXPECT_GE(value("process_open_fds"), 3);  // at least the standard streams
  EXPECT_GT(value("process_resident_memory_bytes"), 0);
  EXPECT_GT(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(value("process_start_time_seconds"), now + 1);
  EXPECT_GT(value("process_start_time_seconds"), now - 24 * 3600);  // this test binary is not that old
}

TEST(ProcessCollector, OpenFdsFollowsTheProcess) {
  const auto c = NewProcessCollector();
  auto fds = [&] {
    Registry reg;
    EXPECT_TRUE(reg.Register(c).ok());
    for (const auto& f : reg.Gather().families) {
      if (f.name == "process_open_fds") return f.metric[0].value;
    }
    return -1.0;
  };
  const double before = fds();
  std::ifstream a("/proc/self/stat"), b("/proc/self/status");
  EXPECT_EQ(fds(), before + 2);
}

TEST(RuntimeCollector, DescribedFamiliesAndFigures) {
  Registry reg;
  ASSERT_TRUE(reg.Register(NewRuntimeCollector()).ok());
  const auto g = reg.Gather();
  ASSERT_TRUE(g.errors.empty()) << g.errors.front().Text();
  const auto fams = byName(g);
  for (const auto& [name, f] : fams) {
    EXPECT_TRUE(name.starts_with("runtime_")) << name;
    EXPECT_EQ(f->type, MetricType::Gauge) << name;
    EXPECT_FALSE(f->help.empty()) << name;
  }
  ASSERT_TRUE(fams.count("runtime_build_info"));
  const auto& build = fams.at("runtime_build_info")->metric.at(0);
  EXPECT_EQ(build.value, 1);
  ASSERT_EQ(build.label.size(), 3u);
  EXPECT_EQ(build.label[0].name, "compiler");
  EXPECT_EQ(build.label[1].name, "cplusplus");
  EXPECT_EQ(build.label[1].value, std::to_string(__cplusplus));
  EXPECT_EQ(build.label[2].name, "libc");
  EXPECT_TRUE(build.label[2].value.starts_with("2.")) << build.label[2].value;

  ASSERT_TRUE(fams.count("runtime_threads"));
  const double before = fams.at("runtime_threads")->metric.at(0).value;
  EXPECT_GE(before, 1);
  std::thread extra([&] {
    const auto again = reg.Gather();
    for (const auto& f : again.families) {
      if (f.name == "runtime_threads") {
        EXPECT_EQ(f.metric.at(0).value, before + 1);
      }
    }
  });
  extra.join();
  for (const char* name : {"runtime_heap_arena_bytes", "runtime_heap_mmapped_bytes", "runtime_heap_in_use_bytes",
                           "runtime_heap_free_bytes"}) {
    EXPECT_TRUE(fams.count(name)) << name;
  }
}

TEST(StandardCollectors, SortInBetweenTheResolverFamilies) {
  Registry reg;
  ASSERT_TRUE(reg.Register(NewRuntimeCollector()).ok());
  ASSERT_TRUE(reg.Register(NewProcessCollector()).ok());
  ASSERT_TRUE(reg.Register(testing::ResolverFamilies()).ok());
  // Registering the same checked collector again is refused as a duplicate.
  EXPECT_FALSE(reg.Register(NewProcessCollector()).ok());
  const auto g = reg.Gather();
  ASSERT_TRUE(g.errors.empty());
  std::vector<std::string> names;
  for (const auto& f : g.families) names.push_back(f.name);
  ASSERT_GE(names.size(), 4u + 9u);
  EXPECT_EQ(names[0], "cache_info");
  EXPECT_EQ(names[1], "dns_sec_info");
  EXPECT_EQ(names[2], "exporter_status");
  EXPECT_EQ(names.back(), "transactions_info");
  std::string text;
  for (const auto& f : g.families) EncodeText(f, text);
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
}

}  // namespace
}  // namespace expose
