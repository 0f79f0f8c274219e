/*
 * Reports the running process as gauges: a constant 1 whose labels carry the build facts, the
 * thread count, and four allocator figures. The descriptors are built once with the collector and
 * used by both Describe and Collect, so each sample belongs to a descriptor that was described.
 * Readings are taken afresh on each Collect; a thread count that cannot be read is left out, not
 * sent as zero.
 */
#include <fmt/format.h>
#include <gnu/libc-version.h>
#include <malloc.h>

#include <optional>
#include <string>

#include "expose/collectors.h"
#include "expose/procfs.h"

namespace expose {
namespace {

// Clang is tested first because it defines __GNUC__ as well and would otherwise be reported as
// gcc.
std::string compilerText() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

std::optional<double> threadCount() {
  const auto status = ReadProcFile("/proc/self/status");
  if (!status) return std::nullopt;
  for (const auto line : SplitLines(*status)) {
    if (!line.starts_with("Threads:")) continue;
    // The label is 8 characters long, so substr(8) keeps just what follows the colon; anything but
    // one field there gives no count.
    const auto fields = SplitFields(line.substr(8));
    if (fields.size() != 1) return std::nullopt;
    return ParseUint(fields[0]);
  }
  return std::nullopt;
}

class RuntimeCollector : public Collector {
 public:
  void Describe(std::vector<DescPtr>& out) const override {
    out.insert(out.end(), {build_, threads_, arena_, mmapped_, inUse_, free_});
  }

  void Collect(Sink& sink) const override {
    auto send = [&](const DescPtr& desc, double value, const std::vector<std::string>& labels = {}) {
      if (auto sample = NewConstMetric(desc, MetricType::Gauge, value, labels)) sink.Send(std::move(sample).value());
    };
    // The values stand in the order of build_'s label names: compiler, cplusplus, libc.
    send(build_, 1, {compilerText(), std::to_string(__cplusplus), gnu_get_libc_version()});
    if (const auto threads = threadCount()) send(threads_, *threads);
    // One call supplies all four figures. The fields of mallinfo2 are size_t, where the int fields
    // of the older mallinfo wrap on large heaps.
    const struct mallinfo2 mi = mallinfo2();
    send(arena_, static_cast<double>(mi.arena));
    send(mmapped_, static_cast<double>(mi.hblkhd));
    send(inUse_, static_cast<double>(mi.uordblks));
    send(free_, static_cast<double>(mi.fordblks));
  }

 private:
  DescPtr build_ = NewDesc("runtime_build_info",
                           "A constant 1 labelled with the compiler, the C++ standard and the C library version the "
                           "exporter runs on.",
                           {"compiler", "cplusplus", "libc"});
  DescPtr threads_ = NewDesc("runtime_threads", "Number of operating-system threads in the process.", {});
  DescPtr arena_ = NewDesc("runtime_heap_arena_bytes",
                           "Bytes the allocator obtained for its heap arenas, not counting mapped blocks.", {});
  DescPtr mmapped_ = NewDesc("runtime_heap_mmapped_bytes", "Bytes in blocks the allocator mapped directly.", {});
  DescPtr inUse_ = NewDesc("runtime_heap_in_use_bytes", "Bytes in use by allocations in the allocator's arenas.", {});
  DescPtr free_ = NewDesc("runtime_heap_free_bytes", "Bytes free in the allocator's arenas.", {});
};

}  // namespace

std::shared_ptr<const Collector> NewRuntimeCollector() { return std::make_shared<RuntimeCollector>(); }

}  // namespace expose
