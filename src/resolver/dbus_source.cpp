#include "resolver/dbus_source.h"

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "logger/logger.h"
#include "resolver/sd_bus_library.h"
#include "utils/fd.h"
#include "utils/result.h"

namespace resolver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultAddress = "unix:path=/run/dbus/system_bus_socket";
constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kObject = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";

// A property is a struct of unsigned 64-bit counters; its members become the
// statistics named here, in order.
struct Property {
  const char* name;
  const char* members;  // the struct's member signature
  std::array<const char*, 4> stats;
};

constexpr std::array<Property, 3> kProperties = {{
    {"TransactionStatistics", "tt", {"Current Transactions", "Total Transactions"}},
    {"CacheStatistics", "ttt", {"Current Cache Size", "Cache Hits", "Cache Misses"}},
    {"DNSSECStatistics", "tttt", {"Secure", "Insecure", "Bogus", "Indeterminate"}},
}};

std::string busErrorText(const SdBusLibrary& sd, const sd_bus_error* e) {
  if (e->message != nullptr && *e->message != '\0') return e->message;
  if (e->name != nullptr && *e->name != '\0') return e->name;
  return utils::ErrnoDescription(sd.errorGetErrno(e));
}

// One property read in flight. Its reply handler runs inside sd_bus_process
// on the thread of the Get that issued it.
struct PendingRead {
  const SdBusLibrary* sd = nullptr;
  const Property* prop = nullptr;
  Stats* stats = nullptr;
  bool done = false;
  std::string error;
};

int readCounters(const SdBusLibrary& sd, sd_bus_message* m, const Property& p, Stats& stats) {
  const std::string structSig = fmt::format("({})", p.members);
  int r = sd.messageEnterContainer(m, SD_BUS_TYPE_VARIANT, structSig.c_str());
  if (r <= 0) return r < 0 ? r : -EBADMSG;
  r = sd.messageEnterContainer(m, SD_BUS_TYPE_STRUCT, p.members);
  if (r <= 0) return r < 0 ? r : -EBADMSG;
  const std::size_t n = std::strlen(p.members);
  std::array<std::uint64_t, 4> values{};
  for (std::size_t i = 0; i < n; ++i) {
    r = sd.messageReadBasic(m, SD_BUS_TYPE_UINT64, &values[i]);
    if (r <= 0) return r < 0 ? r : -EBADMSG;
  }
  // Only a fully read property counts, so a malformed reply adds nothing.
  for (std::size_t i = 0; i < n; ++i) stats.insert_or_assign(p.stats[i], static_cast<double>(values[i]));
  return 0;
}

int onReply(sd_bus_message* m, void* userdata, sd_bus_error* /*unused*/) {
  auto* read = static_cast<PendingRead*>(userdata);
  read->done = true;
  if (const sd_bus_error* e = read->sd->messageGetError(m)) {
    read->error = busErrorText(*read->sd, e);
    return 0;
  }
  if (int r = readCounters(*read->sd, m, *read->prop, *read->stats); r < 0) {
    read->error = fmt::format("unexpected value of {}: {}", read->prop->name, utils::ErrnoDescription(-r));
  }
  return 0;
}

// A slot exists only once the library has loaded.
struct SlotUnref {
  void operator()(sd_bus_slot* s) const {
    if (auto sd = LoadSdBus()) (*sd)->slotUnref(s);
  }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

std::uint64_t usecUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<std::uint64_t>(left) : 0;
}

void addOnce(std::vector<std::string>& errors, std::string text) {
  if (std::find(errors.begin(), errors.end(), text) == errors.end()) errors.push_back(std::move(text));
}

}  // namespace

std::string SystemBusAddress() {
  const char* env = ::secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return env != nullptr ? env : kDefaultAddress;
}

void DbusStatsSource::BusUnref::operator()(sd_bus* bus) const {
  // Closing without flushing: a stuck peer must not hold up dropping it. A
  // bus exists only once the library has loaded.
  if (auto sd = LoadSdBus()) (*sd)->closeUnref(bus);
}

DbusStatsSource::DbusStatsSource(DbusOptions options) : options_(std::move(options)) {}

DbusStatsSource::~DbusStatsSource() = default;

bool DbusStatsSource::acquire(Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  if (!released_.wait_until(lock, deadline, [this] { return !busy_; })) return false;
  busy_ = true;
  return true;
}

void DbusStatsSource::release() const {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  released_.notify_one();
}

Stats DbusStatsSource::Get(Scrape& scrape) const {
  Stats stats;
  std::vector<std::string> errors;
  const auto deadline = std::min(Clock::now() + options_.deadline, scrape.deadline);
  if (acquire(deadline)) {
    struct Releaser {
      const DbusStatsSource* self;
      ~Releaser() { self->release(); }
    } held{this};
    read(stats, errors, deadline);
  } else {
    errors.push_back(
        fmt::format("timed out after {}ms waiting for an earlier read on the bus", options_.deadline.count()));
  }
  for (const auto& e : errors) logger::Errorf("Failed to get systemd-resolved stats: {}", e);
  return stats;
}

void DbusStatsSource::read(Stats& stats, std::vector<std::string>& errors, Clock::time_point deadline) const {
  auto loaded = LoadSdBus();
  if (!loaded) {
    errors.push_back(loaded.error().Text());
    return;
  }
  const SdBusLibrary& sd = **loaded;
  const std::string address = options_.address.empty() ? SystemBusAddress() : options_.address;
  if (!bus_) {
    // Started here but driven below under the deadline: sd-bus's own wait for
    // the handshake would otherwise last far longer.
    sd_bus* raw = nullptr;
    int r = sd.busNew(&raw);
    BusPtr bus(raw);
    if (r >= 0) r = sd.setAddress(raw, address.c_str());
    if (r >= 0) r = sd.setBusClient(raw, 1);
    if (r >= 0) r = sd.start(raw);
    if (r < 0) {
      errors.push_back(fmt::format("cannot connect to the bus at {}: {}", address, utils::ErrnoDescription(-r)));
      return;
    }
    bus_ = std::move(bus);
  }

  bool drop = false;
  {
    // The three reads go out together and are answered in one round trip.
    std::array<PendingRead, kProperties.size()> reads;
    std::array<SlotPtr, kProperties.size()> slots;  // after reads: cancelled before the records go
    std::size_t issued = 0;
    for (std::size_t i = 0; i < kProperties.size(); ++i) {
      reads[i].sd = &sd;
      reads[i].prop = &kProperties[i];
      reads[i].stats = &stats;
      sd_bus_slot* slot = nullptr;
      int r = sd.callMethodAsync(bus_.get(), &slot, kService, kObject, "org.freedesktop.DBus.Properties", "Get",
                                 onReply, &reads[i], "ss", kManager, kProperties[i].name);
      if (r < 0) {
        errors.push_back(fmt::format("cannot send to the bus at {}: {}", address, utils::ErrnoDescription(-r)));
        drop = true;
        break;
      }
      slots[i].reset(slot);
      ++issued;
    }
    auto pending = [&] {
      return std::any_of(reads.begin(), reads.begin() + static_cast<std::ptrdiff_t>(issued),
                         [](const PendingRead& p) { return !p.done; });
    };
    while (!drop && pending()) {
      int r = sd.process(bus_.get(), nullptr);
      if (r > 0) continue;
      if (r == 0) {
        const std::uint64_t left = usecUntil(deadline);
        if (left == 0) {
          errors.push_back(
              fmt::format("timed out after {}ms waiting for the bus at {}", options_.deadline.count(), address));
          drop = true;
          break;
        }
        r = sd.wait(bus_.get(), left);
        if (r >= 0 || r == -EINTR) continue;
      }
      errors.push_back(fmt::format("lost the bus at {}: {}", address, utils::ErrnoDescription(-r)));
      drop = true;
    }
    for (std::size_t i = 0; i < issued; ++i) {
      if (!reads[i].error.empty()) addOnce(errors, reads[i].error);
    }
  }
  if (drop || sd.isOpen(bus_.get()) <= 0) bus_.reset();
}

}  // namespace resolver
