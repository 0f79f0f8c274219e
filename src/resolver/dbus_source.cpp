#include "resolver/dbus_source.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <set>
#include <vector>

#include "logger/logger.h"
#include "resolver/bus_decode.h"
#include "resolver/bus_names.h"
#include "resolver/sd_bus_library.h"
#include "utils/fd.h"
#include "utils/result.h"

namespace resolver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultAddress = "unix:path=/run/dbus/system_bus_socket";

std::string busErrorText(const SdBusLibrary& sd, const sd_bus_error* e) {
  if (e->message != nullptr && *e->message != '\0') return e->message;
  if (e->name != nullptr && *e->name != '\0') return e->name;
  return utils::ErrnoDescription(sd.errorGetErrno(e));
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

// A value of a bus address with its %xx escapes undone; none when an escape
// is malformed.
std::optional<std::string> unescapeAddressValue(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (i + 2 >= v.size()) return std::nullopt;
    const int high = hex(v[i + 1]);
    const int low = hex(v[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

void addOnce(std::vector<std::string>& errors, std::string text) {
  if (std::find(errors.begin(), errors.end(), text) == errors.end()) errors.push_back(std::move(text));
}

// A message of the library's, released once sent (the bus keeps its own
// reference while the call is in flight).
struct MessageUnref {
  const SdBusLibrary* sd;
  void operator()(sd_bus_message* m) const { sd->messageUnref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct Calls;

// One method call in flight. Its reply handler runs inside sd_bus_process on
// the thread of the reading that issued it.
struct Call {
  enum class What { Manager, LinkFolder, Link } what;
  Calls* calls;
  std::size_t link = 0;  // for a link: its place in Calls::links
  SlotPtr slot;
};

// Everything one reading has in flight. The calls go last, so their slots
// are cancelled before the records their handlers write to go.
struct Calls {
  Calls(const SdBusLibrary& s, sd_bus* b, BusReading& r, std::vector<std::string>& e)
      : sd(&s), bus(b), reading(&r), errors(&e) {}
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  const SdBusLibrary* sd;
  sd_bus* bus;
  BusReading* reading;
  std::vector<std::string>* errors;
  // One entry per link object asked: whether its reply was decoded, and
  // whether this reading's listing names it.
  std::vector<LinkNode> nodes;
  std::vector<LinkState> links;
  std::vector<bool> linkRead;
  std::vector<bool> listed;
  std::optional<std::vector<LinkNode>> listing;
  std::size_t pending = 0;
  int sendError = 0;
  std::deque<Call> calls;  // a deque keeps each call where its handler finds it

  void send(Call::What what, const char* path, const char* member, const char* interface, std::size_t link = 0);
  void sendLink(const LinkNode& node, bool isListed) {
    nodes.push_back(node);
    links.emplace_back().ifindex = node.ifindex;
    linkRead.push_back(false);
    listed.push_back(isListed);
    const std::string path = std::string(kResolvedLinkFolder) + "/" + node.node;
    send(Call::What::Link, path.c_str(), "GetAll", "org.freedesktop.DBus.Properties", links.size() - 1);
  }
  // The listing is in: links asked ahead that it names count, and those it
  // names that were not asked ahead are asked now.
  void takeListing(std::vector<LinkNode> all) {
    for (const auto& node : all) {
      auto it = std::find_if(nodes.begin(), nodes.end(), [&](const LinkNode& n) { return n.node == node.node; });
      if (it != nodes.end()) {
        listed[static_cast<std::size_t>(it - nodes.begin())] = true;
      } else {
        sendLink(node, true);
      }
    }
    listing = std::move(all);
  }
};

int onReply(sd_bus_message* m, void* userdata, sd_bus_error* /*unused*/) {
  auto* call = static_cast<Call*>(userdata);
  Calls& c = *call->calls;
  --c.pending;
  const SdBusLibrary& sd = *c.sd;
  const sd_bus_error* e = sd.messageGetError(m);
  switch (call->what) {
    case Call::What::Manager:
      if (e != nullptr) {
        c.errors->push_back(busErrorText(sd, e));
      } else {
        DecodeManager(sd, m, *c.reading, *c.errors);
      }
      break;
    case Call::What::LinkFolder:
      // Without the list the per-link series rest on the links asked ahead;
      // the statistics and the global state do not depend on it.
      if (e != nullptr) {
        logger::Debugf("Cannot list systemd-resolved's links: {}", busErrorText(sd, e));
        break;
      }
      if (const char* doc = nullptr; sd.messageReadBasic(m, SD_BUS_TYPE_STRING, &doc) > 0)
        c.takeListing(LinkNodes(doc));
      break;
    case Call::What::Link:
      // A link that went away since it was listed is simply not reported.
      if (e != nullptr) {
        logger::Debugf("Cannot read systemd-resolved's link {}: {}", c.links[call->link].ifindex, busErrorText(sd, e));
      } else {
        c.linkRead[call->link] = DecodeLink(sd, m, c.links[call->link]);
      }
      break;
  }
  return 0;
}

void Calls::send(Call::What what, const char* path, const char* member, const char* interface, std::size_t link) {
  if (sendError != 0) return;
  Call& call = calls.emplace_back(Call{what, this, link, nullptr});
  sd_bus_message* raw = nullptr;
  int r = sd->messageNewMethodCall(bus, &raw, kResolvedService, path, interface, member);
  const MessagePtr m(raw, MessageUnref{sd});
  if (r >= 0 && what != Call::What::LinkFolder)
    r = sd->messageAppendBasic(m.get(), SD_BUS_TYPE_STRING,
                               what == Call::What::Manager ? kResolvedManager : kResolvedLink);
  // A resolver that is not running is reported, never started: the bus
  // would otherwise have it launched (or try to, and log that) at every
  // scrape.
  if (r >= 0) r = sd->messageSetAutoStart(m.get(), 0);
  sd_bus_slot* slot = nullptr;
  if (r >= 0) r = sd->callAsync(bus, &slot, m.get(), onReply, &call, 0);
  if (r < 0) {
    sendError = r;
    return;
  }
  call.slot.reset(slot);
  ++pending;
}

}  // namespace

std::string SystemBusAddress() {
  const char* env = ::secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return env != nullptr ? env : kDefaultAddress;
}

bool NoSocketAt(std::string_view address) {
  constexpr std::string_view kUnix = "unix:";
  if (!address.starts_with(kUnix) || address.find(';') != std::string_view::npos) return false;
  std::optional<std::string> path;
  for (std::string_view rest = address.substr(kUnix.size()); !rest.empty();) {
    const std::size_t comma = rest.find(',');
    const std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (pair.starts_with("path=")) {
      path = unescapeAddressValue(pair.substr(5));
    } else if (!pair.starts_with("guid=")) {
      return false;  // abstract=, tmpdir=, runtime=...: only a connect tells
    }
  }
  if (!path || path->empty()) return false;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return !S_ISSOCK(st.st_mode);
}

std::string DbusStatsSource::Address() const {
  return options_.address.empty() ? SystemBusAddress() : options_.address;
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

Stats DbusStatsSource::Get(Scrape& scrape) const { return take(scrape).stats; }

const BusReading* DbusStatsSource::Reading(Scrape& scrape) const { return &take(scrape); }

const BusReading& DbusStatsSource::take(Scrape& scrape) const {
  if (scrape.reading) return *scrape.reading;
  BusReading reading;
  std::vector<std::string> errors;
  const auto start = Clock::now();
  const auto deadline = std::min(start + options_.deadline, scrape.deadline);
  // What the message names: the bus deadline, or the scrape's when that
  // comes first.
  const auto allowed =
      std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start));
  if (acquire(deadline)) {
    struct Releaser {
      const DbusStatsSource* self;
      ~Releaser() { self->release(); }
    } held{this};
    read(reading, errors, deadline, allowed);
  } else {
    errors.push_back(fmt::format("timed out after {}ms waiting for an earlier read on the bus", allowed.count()));
  }
  report(reading, errors, scrape.toolAfterBus);
  return scrape.reading.emplace(std::move(reading));
}

void DbusStatsSource::report(const BusReading& reading, const std::vector<std::string>& errors,
                             bool toolAfterBus) const {
  const bool failed = !reading.complete || !errors.empty();
  // Under the lock, so that of readings ending together one logs the start
  // and one the end, in the order they counted.
  std::lock_guard lock(reportMu_);
  if (!failed) {
    if (failed_ == 0) return;
    logger::Infof("Got systemd-resolved stats over the bus again after {} failed {}", failed_,
                  failed_ == 1 ? "scrape" : "scrapes");
    failed_ = 0;
    return;
  }
  if (failed_++ > 0) return;
  std::string why;
  for (const auto& e : errors) why += (why.empty() ? "" : "; ") + e;
  if (why.empty()) why = "not all nine statistics arrived";
  if (toolAfterBus) {
    logger::Warnf("Failed to get systemd-resolved stats over the bus, running systemd-resolve instead: {}", why);
  } else {
    logger::Errorf("Failed to get systemd-resolved stats: {}", why);
  }
}

void DbusStatsSource::read(BusReading& reading, std::vector<std::string>& errors, Clock::time_point deadline,
                           std::chrono::milliseconds allowed) const {
  auto loaded = LoadSdBus();
  if (!loaded) {
    errors.push_back(loaded.error().Text());
    return;
  }
  const SdBusLibrary& sd = **loaded;
  const std::string address = Address();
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
    // The manager's properties, the list of links and the properties of the
    // links the last reading found go out together, so that while the links
    // stay the same a reading is one round trip; a link the list adds is
    // asked as soon as the list is in. All within the one deadline.
    Calls calls(sd, bus_.get(), reading, errors);
    calls.send(Call::What::Manager, kResolvedObject, "GetAll", "org.freedesktop.DBus.Properties");
    calls.send(Call::What::LinkFolder, kResolvedLinkFolder, "Introspect", "org.freedesktop.DBus.Introspectable");
    for (const auto& node : links_) calls.sendLink(node, false);
    while (calls.pending > 0 && calls.sendError == 0) {
      int r = sd.process(bus_.get(), nullptr);
      if (r > 0) continue;
      if (r == 0) {
        const std::uint64_t left = usecUntil(deadline);
        if (left == 0) {
          errors.push_back(fmt::format("timed out after {}ms waiting for the bus at {}", allowed.count(), address));
          drop = true;
          break;
        }
        r = sd.wait(bus_.get(), left);
        if (r >= 0 || r == -EINTR) continue;
      }
      addOnce(errors, fmt::format("lost the bus at {}: {}", address, utils::ErrnoDescription(-r)));
      drop = true;
      break;
    }
    if (calls.sendError != 0) {
      addOnce(errors,
              fmt::format("cannot send to the bus at {}: {}", address, utils::ErrnoDescription(-calls.sendError)));
      drop = true;
    }
    if (reading.state) {
      // Without a listing, the links asked ahead that answered stand.
      std::vector<LinkState> links;
      for (std::size_t i = 0; i < calls.links.size(); ++i) {
        if (calls.linkRead[i] && (calls.listed[i] || !calls.listing)) links.push_back(std::move(calls.links[i]));
      }
      KeepGlobalServers(*reading.state, links);
      std::set<std::string> names;
      for (LinkState& link : links) {
        link.name = LinkLabel(link.ifindex);
        // Only an interface named like another link's index could clash;
        // its series would be duplicates, which fail the whole scrape.
        if (!names.insert(link.name).second) {
          logger::Debugf("Leaving out systemd-resolved's link {}: its name {} is taken", link.ifindex, link.name);
          continue;
        }
        reading.state->links.push_back(std::move(link));
      }
    }
    if (calls.listing) links_ = std::move(*calls.listing);
  }
  if (drop || sd.isOpen(bus_.get()) <= 0) bus_.reset();
}

}  // namespace resolver
