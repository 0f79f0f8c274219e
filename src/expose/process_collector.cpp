/*
 * Reports CPU time, memory, descriptors, limits, start time and network traffic of the running
 * process from files under /proc. Each collection reads the files afresh through small readers
 * that return nothing on failure, and a metric without a value is left out rather than sent as
 * zero. CPU time, memory and start time share one read of the stat file, and the two limits share
 * one read of theirs, so they appear or vanish according to that file. The collector holds nothing
 * but its descriptors, so no state passes from one collection to the next.
 */
#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expose/collectors.h"
#include "expose/procfs.h"

namespace expose {
namespace {

struct Stat {
  double cpuSeconds;
  double virtualBytes;
  double residentBytes;
  double startTicks;  // clock ticks after boot
};

std::optional<Stat> readStat() {
  const auto text = ReadProcFile("/proc/self/stat");
  if (!text) return std::nullopt;
  // The command name in parentheses may hold spaces and parentheses itself;
  // the fields that follow start after the last closing parenthesis.
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const auto fields = SplitFields(std::string_view(*text).substr(close + 1));
  // fields[0] is field 3 (state) of proc(5).
  auto field = [&](size_t number) -> std::optional<double> {
    // The numbers follow proc(5), which counts from 1, so 14 (utime) becomes fields[11]. A number
    // below 3 would wrap around to a huge index and yield nothing.
    if (number - 3 >= fields.size()) return std::nullopt;
    return ParseUint(fields[number - 3]);
  };
  const auto utime = field(14), stime = field(15), start = field(22), vsize = field(23), rss = field(24);
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  // All or nothing: one missing field drops every metric taken from this file. sysconf returns -1
  // on failure, which the tests on ticks and page catch before the values are used.
  if (!utime || !stime || !start || !vsize || !rss || ticks <= 0 || page <= 0) return std::nullopt;
  // Ticks are divided into seconds, for the start time as well, and resident pages are multiplied
  // into bytes; vsize is in bytes already. At 100 ticks per second, a utime of 250 and a stime of
  // 50 give 3 seconds.
  return Stat{(*utime + *stime) / static_cast<double>(ticks), *vsize, *rss * static_cast<double>(page),
              *start / static_cast<double>(ticks)};
}

std::optional<double> bootTime() {
  const auto text = ReadProcFile("/proc/stat");
  if (!text) return std::nullopt;
  for (const auto line : SplitLines(*text)) {
    const auto fields = SplitFields(line);
    // The btime row gives the boot time in seconds since the epoch. The first such row decides,
    // even if its number cannot be read.
    if (fields.size() == 2 && fields[0] == "btime") return ParseUint(fields[1]);
  }
  return std::nullopt;
}

std::optional<double> openFds() {
  struct CloseDir {
    void operator()(DIR* d) const { closedir(d); }
  };
  const std::unique_ptr<DIR, CloseDir> dir(opendir("/proc/self/fd"));
  if (!dir) return std::nullopt;
  // The descriptor reading the directory is this collector's own, not the process's.
  const std::string own = std::to_string(dirfd(dir.get()));
  double count = 0;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == own) continue;
    ++count;
  }
  return count;
}

// The soft limit of a /proc/self/limits row; "unlimited" is the kernel's
// all-ones value, as getrlimit reports it.
std::optional<double> softLimit(const std::string& limits, std::string_view row) {
  for (const auto line : SplitLines(limits)) {
    if (!line.starts_with(row)) continue;
    // Row names contain spaces, so the name is matched as a prefix and cut off before splitting.
    // "Max open files 1024 4096 files" leaves 1024, the soft limit, as the first field.
    const auto fields = SplitFields(line.substr(row.size()));
    if (fields.empty()) return std::nullopt;
    // A double cannot hold 64 one bits exactly; the value rounds up to 2^64.
    if (fields[0] == "unlimited") return static_cast<double>(~uint64_t{0});
    return ParseUint(fields[0]);
  }
  return std::nullopt;
}

struct NetBytes {
  double received = 0;
  double sent = 0;
};

// /proc/self/net/dev rather than /proc/net/dev: both show the network
// namespace of the reader, but this one says whose namespace it is.
std::optional<NetBytes> netBytes() {
  const auto text = ReadProcFile("/proc/self/net/dev");
  if (!text) return std::nullopt;
  // The sum runs over every interface row, loopback included, as none is filtered by name.
  NetBytes sum;
  bool any = false;
  for (const auto line : SplitLines(*text)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two heading lines
    const auto fields = SplitFields(line.substr(colon + 1));
    // Sent bytes are in fields[8], behind the eight receive columns. A row that cannot be read
    // discards the whole sum, because a total lacking one interface would look like a counter that
    // went down.
    if (fields.size() < 9) return std::nullopt;
    const auto rx = ParseUint(fields[0]), tx = ParseUint(fields[8]);
    if (!rx || !tx) return std::nullopt;
    sum.received += *rx;
    sum.sent += *tx;
    any = true;
  }
  if (!any) return std::nullopt;
  return sum;
}

class ProcessCollector : public Collector {
 public:
  // Each descriptor used in Collect has to be listed here, since the registry turns samples with
  // other descriptors into errors once a collector has described some.
  void Describe(std::vector<DescPtr>& out) const override {
    out.insert(out.end(), {cpu_, openFds_, maxFds_, vsize_, vsizeMax_, rss_, start_, rx_, tx_});
  }

  void Collect(Sink& sink) const override {
    // Skips a missing value, and also a sample that NewConstMetric could not build, without
    // reporting either.
    auto send = [&](const DescPtr& desc, MetricType type, std::optional<double> value) {
      if (!value) return;
      if (auto sample = NewConstMetric(desc, type, *value, {})) sink.Send(std::move(sample).value());
    };
    const auto stat = readStat();
    send(cpu_, MetricType::Counter, stat ? std::optional(stat->cpuSeconds) : std::nullopt);
    send(openFds_, MetricType::Gauge, openFds());
    const auto limits = ReadProcFile("/proc/self/limits");
    send(maxFds_, MetricType::Gauge, limits ? softLimit(*limits, "Max open files") : std::nullopt);
    send(vsize_, MetricType::Gauge, stat ? std::optional(stat->virtualBytes) : std::nullopt);
    send(vsizeMax_, MetricType::Gauge, limits ? softLimit(*limits, "Max address space") : std::nullopt);
    send(rss_, MetricType::Gauge, stat ? std::optional(stat->residentBytes) : std::nullopt);
    const auto boot = bootTime();
    // Both terms are in seconds: readStat has already divided startTicks by the clock rate.
    // Without a boot time there is no metric, as the sum would not be a date.
    send(start_, MetricType::Gauge, stat && boot ? std::optional(*boot + stat->startTicks) : std::nullopt);
    const auto net = netBytes();
    send(rx_, MetricType::Counter, net ? std::optional(net->received) : std::nullopt);
    send(tx_, MetricType::Counter, net ? std::optional(net->sent) : std::nullopt);
  }

 private:
  DescPtr cpu_ = NewDesc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", {});
  DescPtr openFds_ = NewDesc("process_open_fds", "Number of open file descriptors.", {});
  DescPtr maxFds_ = NewDesc("process_max_fds", "Maximum number of open file descriptors.", {});
  DescPtr vsize_ = NewDesc("process_virtual_memory_bytes", "Virtual memory size in bytes.", {});
  DescPtr vsizeMax_ =
      NewDesc("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.", {});
  DescPtr rss_ = NewDesc("process_resident_memory_bytes", "Resident memory size in bytes.", {});
  DescPtr start_ = NewDesc("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", {});
  DescPtr rx_ =
      NewDesc("process_network_receive_bytes_total", "Number of bytes received by the process over the network.", {});
  DescPtr tx_ =
      NewDesc("process_network_transmit_bytes_total", "Number of bytes sent by the process over the network.", {});
};

}  // namespace

std::shared_ptr<const Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }

}  // namespace expose
