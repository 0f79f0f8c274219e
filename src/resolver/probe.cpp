#include "resolver/probe.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "logger/logger.h"
#include "resolver/bus_names.h"
#include "resolver/dbus_source.h"
#include "resolver/resolve_sockets.h"
#include "resolver/sd_bus_library.h"
#include "utils/duration.h"
#include "utils/text.h"
#include "varlink/connection.h"

namespace resolver {
namespace {

using Clock = std::chrono::steady_clock;

// Errors of the bus itself and of sd-bus (the resolver not on the bus, the
// connection gone before the reply): no lookup took place, so there is no
// duration to observe.
constexpr std::string_view kBusErrors = "org.freedesktop.DBus.Error.";

// The protocol's own errors over varlink (no such method, a parameter
// refused): the lookup never took place either.
constexpr std::string_view kVarlinkErrors = varlink::kServiceErrors;

constexpr std::string_view kResolveHostname = "io.systemd.Resolve.ResolveHostname";
// A reply to one lookup holds a few addresses; anything longer is no answer.
constexpr std::size_t kMaxReply = std::size_t{64} << 10;

constexpr std::string_view kResultNames[kProbeResultCount] = {
    "success", "nxdomain", "no_data", "servfail", "dnssec_failed", "timeout", "no_servers", "other",
};

struct SlotUnref {
  void operator()(sd_bus_slot* s) const {
    if (auto sd = LoadSdBus()) (*sd)->slotUnref(s);
  }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

struct BusUnref {
  // Without flushing: a stuck peer must not hold up the stop.
  void operator()(sd_bus* bus) const {
    if (auto sd = LoadSdBus()) (*sd)->closeUnref(bus);
  }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;

struct Session;

// One name's turn: when it is next due and the lookup in flight, if any.
struct Lookup {
  std::size_t index = 0;
  Session* session = nullptr;
  Clock::time_point due;
  bool inFlight = false;
  Clock::time_point started;
  Clock::time_point deadline;
  SlotPtr slot;                             // a call over the bus
  std::optional<varlink::Connection> call;  // a call over varlink
};

// Which way the lookups go.
enum class Path { None, Bus, Varlink };

// What one wait of the probe's thread watches.
struct PollSet {
  std::vector<pollfd> fds;      // the wake-up, the bus (or -1), then the varlink lookups in flight
  std::vector<Lookup*> polled;  // the lookup of each varlink descriptor in fds, after the first two
};

// The probe thread's state. Only that thread touches it.
struct Session {
  Session(const ProbeOptions& o, ProbeFigures& f) : options(&o), figures(&f) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const ProbeOptions* options;
  ProbeFigures* figures;
  const SdBusLibrary* sd = nullptr;
  std::string address;
  std::string socket;     // the resolver's lookup socket; empty: the bus only
  std::string noLibrary;  // why the bus library could not be loaded, when it could not
  Path path = Path::None;
  // Declared before the lookups: their slots hold references on the bus and
  // go first.
  BusPtr bus;
  std::vector<Lookup> lookups;
  // Whether the last attempt to reach the resolver failed, so that one that
  // stays away is reported once, not at every lookup.
  bool unreachable = false;
  bool socketUnreachable = false;

  void finish(Lookup& l, ProbeResult result, std::optional<double> seconds, bool authenticated) {
    l.inFlight = false;
    l.slot.reset();
    // Closing the connection tells the resolver to drop the query.
    l.call.reset();
    figures->Record(l.index, result, seconds, authenticated);
    logger::Debugf("Probe lookup of {}: {}{}", options->names[l.index], ProbeResultName(result),
                   seconds ? fmt::format(" in {:.3f} ms", *seconds * 1000) : std::string());
  }

  // The connection is gone or unusable: what was in flight on it will not be
  // answered.
  void dropBus() {
    for (Lookup& l : lookups) {
      if (l.inFlight) finish(l, ProbeResult::Other, std::nullopt, false);
    }
    bus.reset();
  }

  void unreachableNow(const std::string& why) {
    if (!unreachable)
      logger::Warnf("Probe cannot use the bus at {}: {}; lookups count as other until it can", address, why);
    unreachable = true;
  }

  bool connect() {
    sd_bus* raw = nullptr;
    int r = sd->busNew(&raw);
    BusPtr fresh(raw);
    if (r >= 0) r = sd->setAddress(raw, address.c_str());
    if (r >= 0) r = sd->setBusClient(raw, 1);
    if (r >= 0) r = sd->start(raw);
    if (r < 0) {
      unreachableNow(utils::ErrnoDescription(-r));
      return false;
    }
    bus = std::move(fresh);
    return true;
  }

  // The way this lookup goes, said when it is not the last one's.
  Path choose() {
    Path p = Path::Bus;
    struct stat st {};
    if (!socket.empty() && ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) p = Path::Varlink;
    if (p != path) {
      if (p == Path::Varlink) {
        logger::Infof("Probe looks names up over varlink at {}, as programs on the host do through nss-resolve",
                      socket);
      } else if (socket.empty()) {
        logger::Infof("Probe looks names up over the bus at {}", address);
      } else {
        logger::Infof("Probe looks names up over the bus at {}: there is no {}", address, socket);
      }
      path = p;
    }
    return p;
  }

  // The bus library, where to reach the resolver, and each name's first
  // turn, spread over the interval from start.
  void setUp(Clock::time_point start);
  // Lookups past their timeout count as timeouts.
  void expire(Clock::time_point now);
  // Names whose turn has come are looked up.
  void sendDue(Clock::time_point now);
  // Waits for the wake-up, the bus, a varlink lookup or the next turn or
  // timeout, and hands each ready varlink lookup on. False once the probe is
  // to stop: woken, or the wait itself failed.
  bool wait(int wakeFd, PollSet& set);
  // What the wait watches, and until when at the latest.
  Clock::time_point watch(int wakeFd, PollSet& set);
  // Dropped, not waited for: the stop must not wait on the resolver.
  void dropAll();

  void send(Lookup& l);
  void sendBus(Lookup& l);
  void sendVarlink(Lookup& l);
  // The socket of a varlink lookup in flight is ready: writes what is left
  // of the call, and takes the reply once it is whole.
  void onVarlink(Lookup& l);
  // Runs sd-bus until it has nothing more to do now; drops a connection that
  // failed or closed.
  void pump() {
    if (!bus) return;
    for (;;) {
      int r = sd->process(bus.get(), nullptr);
      if (r > 0) continue;
      if (r < 0) {
        unreachableNow(fmt::format("lost the connection: {}", utils::ErrnoDescription(-r)));
        dropBus();
        return;
      }
      break;
    }
    if (sd->isOpen(bus.get()) <= 0) {
      unreachableNow("the connection closed");
      dropBus();
    }
  }
};

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int onReply(sd_bus_message* m, void* userdata, sd_bus_error* /*unused*/) {
  auto* l = static_cast<Lookup*>(userdata);
  Session& s = *l->session;
  const double seconds = secondsSince(l->started);
  if (const sd_bus_error* e = s.sd->messageGetError(m); e != nullptr) {
    const std::string_view name = e->name != nullptr ? e->name : "";
    const ProbeResult result = ClassifyResolveError(name);
    logger::Debugf("Probe lookup of {}: {}", s.options->names[l->index], e->message != nullptr ? e->message : name);
    s.finish(*l, result, name.starts_with(kBusErrors) ? std::nullopt : std::optional(seconds), false);
    return 0;
  }
  // addresses a(iiay), canonical name s, then the flags.
  std::uint64_t flags = 0;
  if (s.sd->messageSkip(m, "a(iiay)s") < 0 || s.sd->messageReadBasic(m, SD_BUS_TYPE_UINT64, &flags) <= 0) flags = 0;
  s.finish(*l, ProbeResult::Success, seconds, (flags & kResolveAuthenticated) != 0);
  return 0;
}

void Session::send(Lookup& l) {
  if (choose() == Path::Varlink) {
    sendVarlink(l);
  } else {
    sendBus(l);
  }
}

void Session::sendBus(Lookup& l) {
  if (sd == nullptr) {
    unreachableNow(noLibrary);
    figures->Record(l.index, ProbeResult::Other, std::nullopt, false);
    return;
  }
  if (!bus && !connect()) {
    figures->Record(l.index, ProbeResult::Other, std::nullopt, false);
    return;
  }
  const std::uint64_t flags = options->bypassCache ? kResolveNoCache : 0;
  sd_bus_slot* slot = nullptr;
  // Timed from here: the connection, made once, is no part of a lookup.
  const auto started = Clock::now();
  // Any interface, either address family: the lookup any program on the host
  // would make.
  int r = sd->callMethodAsync(bus.get(), &slot, kResolvedService, kResolvedObject, kResolvedManager, "ResolveHostname",
                              onReply, &l, "isit", std::int32_t{0}, options->names[l.index].c_str(),
                              std::int32_t{AF_UNSPEC}, flags);
  if (r < 0) {
    unreachableNow(fmt::format("cannot send: {}", utils::ErrnoDescription(-r)));
    figures->Record(l.index, ProbeResult::Other, std::nullopt, false);
    dropBus();
    return;
  }
  if (unreachable) logger::Infof("Probe reached the bus at {} again", address);
  unreachable = false;
  l.slot.reset(slot);
  l.inFlight = true;
  l.started = started;
  l.deadline = started + options->timeout;
}

void Session::sendVarlink(Lookup& l) {
  // Timed from the connect, as a program's lookup through nss-resolve is:
  // each one makes its own connection.
  const auto started = Clock::now();
  const auto deadline = started + options->timeout;
  auto c = varlink::Connection::Connect(socket, deadline, {kMaxReply});
  utils::Status sent;
  if (c) {
    // Any interface, either address family, as on the bus. Each form whole
    // at once: g++ 14 sees an uninitialised read in a Json moved into a
    // vector it has just grown, where there is none.
    const std::string& name = options->names[l.index];
    c->Queue(kResolveHostname,
             options->bypassCache
                 ? varlink::Json::Object{{"name", name}, {"flags", static_cast<std::int64_t>(kResolveNoCache)}}
                 : varlink::Json::Object{{"name", name}});
    sent = c->Flush();
  }
  if (!c || !sent) {
    const std::string why = c ? sent.error().Text() : c.error().Text();
    if (!socketUnreachable) {
      logger::Warnf("Probe cannot reach the resolver at {}: {}; lookups count as other until it can", socket, why);
    }
    socketUnreachable = true;
    figures->Record(l.index, ProbeResult::Other, std::nullopt, false);
    return;
  }
  if (socketUnreachable) logger::Infof("Probe reached the resolver at {} again", socket);
  socketUnreachable = false;
  l.call = std::move(*c);
  l.inFlight = true;
  l.started = started;
  l.deadline = deadline;
}

void Session::onVarlink(Lookup& l) {
  if (l.call->Writing()) {
    if (auto st = l.call->Flush(); !st) {
      logger::Debugf("Probe lookup of {}: {}", options->names[l.index], st.error().Text());
      finish(l, ProbeResult::Other, std::nullopt, false);
      return;
    }
  }
  auto got = l.call->TryReceive();
  if (!got) {
    // The resolver went away or sent what is no reply: no lookup to time.
    logger::Debugf("Probe lookup of {}: {}", options->names[l.index], got.error().Text());
    finish(l, ProbeResult::Other, std::nullopt, false);
    return;
  }
  if (!*got) return;
  const double seconds = secondsSince(l.started);
  const varlink::Reply& reply = **got;
  if (reply.error) {
    const varlink::Json* rcode = reply.parameters.Find("rcode");
    const ProbeResult result =
        ClassifyVarlinkResolveError(*reply.error, rcode != nullptr ? rcode->AsInt() : std::nullopt);
    finish(l, result, reply.error->starts_with(kVarlinkErrors) ? std::nullopt : std::optional(seconds), false);
    return;
  }
  const varlink::Json* flags = reply.parameters.Find("flags");
  const std::int64_t f = flags != nullptr ? flags->AsInt().value_or(0) : 0;
  finish(l, ProbeResult::Success, seconds, (static_cast<std::uint64_t>(f) & kResolveAuthenticated) != 0);
}

void Session::setUp(Clock::time_point start) {
  if (auto loaded = LoadSdBus()) {
    sd = *loaded;
  } else if (options->resolveDir.empty()) {
    logger::Warnf("Probe cannot look up names: {}; lookups count as other", loaded.error().Text());
    unreachable = true;
  } else {
    // Over varlink the bus library is not needed: said if a lookup ever
    // has to take the bus.
    noLibrary = loaded.error().Text();
  }
  address = options->address.empty() ? SystemBusAddress() : options->address;
  if (!options->resolveDir.empty()) socket = options->resolveDir + "/" + kResolveSocket;
  const std::size_t n = options->names.size();
  lookups.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    Lookup& l = lookups[i];
    l.index = i;
    l.session = this;
    // Spread over the interval, so the resolver never sees them all at once.
    // Divided first: a long interval times 31 would not fit.
    l.due = start + std::chrono::duration_cast<Clock::duration>(options->interval / static_cast<std::int64_t>(n) *
                                                                static_cast<std::int64_t>(i));
  }
}

void Session::expire(Clock::time_point now) {
  for (Lookup& l : lookups) {
    // Cancelling the slot drops the call: a late answer is ignored.
    if (l.inFlight && l.deadline <= now) finish(l, ProbeResult::Timeout, std::nullopt, false);
  }
}

void Session::sendDue(Clock::time_point now) {
  const auto interval = std::chrono::duration_cast<Clock::duration>(options->interval);
  for (Lookup& l : lookups) {
    // A turn that comes while the name's last lookup is out waits for it
    // to end (at its timeout at the latest), then goes: neither that
    // lookup nor this turn is lost.
    if (l.due > now || l.inFlight) continue;
    send(l);
    // A turn missed (the host slept) is skipped, not made up in a burst.
    while (l.due <= now) l.due += interval;
  }
}

Clock::time_point Session::watch(int wakeFd, PollSet& set) {
  auto next = Clock::time_point::max();
  for (const Lookup& l : lookups) next = std::min(next, l.inFlight ? l.deadline : l.due);
  set.fds.assign({{wakeFd, POLLIN, 0}, {-1, 0, 0}});
  set.polled.clear();
  if (bus) {
    set.fds[1].fd = sd->getFd(bus.get());
    const int events = sd->getEvents(bus.get());
    set.fds[1].events = static_cast<short>(events > 0 ? events : 0);
    std::uint64_t usec = 0;
    // sd-bus's own timeouts are on the monotonic clock, as steady_clock is.
    if (sd->getTimeout(bus.get(), &usec) > 0 && usec != UINT64_MAX) {
      next = std::min(next, Clock::time_point(std::chrono::microseconds(usec)));
    }
  }
  for (Lookup& l : lookups) {
    if (!l.call) continue;
    set.fds.push_back({l.call->Fd(), static_cast<short>(POLLIN | (l.call->Writing() ? POLLOUT : 0)), 0});
    set.polled.push_back(&l);
  }
  return next;
}

bool Session::wait(int wakeFd, PollSet& set) {
  const auto now = Clock::now();
  const auto next = watch(wakeFd, set);
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(next - now, Clock::duration::zero()));
  const int ms = static_cast<int>(std::min<std::int64_t>(wait.count(), 60000));
  if (::poll(set.fds.data(), set.fds.size(), ms) < 0 && errno != EINTR) {
    logger::Errorf("Probe stops: poll failed: {}", utils::ErrnoDescription(errno));
    return false;
  }
  if ((set.fds[0].revents & POLLIN) != 0) return false;
  for (std::size_t i = 0; i < set.polled.size(); ++i) {
    if (set.fds[i + 2].revents != 0 && set.polled[i]->call) onVarlink(*set.polled[i]);
  }
  return true;
}

void Session::dropAll() {
  for (Lookup& l : lookups) {
    l.slot.reset();
    l.call.reset();
  }
  bus.reset();
}

}  // namespace

std::string_view ProbeResultName(ProbeResult result) { return kResultNames[static_cast<std::size_t>(result)]; }

// The resolver answers a failed lookup with a bus error whose name says why:
//   org.freedesktop.resolve1.DnsError.NXDOMAIN      nxdomain
//   org.freedesktop.resolve1.NoSuchRR               no_data (the name exists, without addresses)
//   org.freedesktop.resolve1.DnsError.SERVFAIL      servfail
//   org.freedesktop.resolve1.DnssecFailed           dnssec_failed
//   org.freedesktop.resolve1.NoTrustAnchor          dnssec_failed (validation impossible)
//   org.freedesktop.DBus.Error.Timeout              timeout (the resolver gave up on its servers)
//   org.freedesktop.resolve1.NoNameServers          no_servers
//   anything else                                   other (other DNS response codes, an invalid
//                                                   reply, network down, the resolver not on the bus)
// A lookup the probe itself gave up on after its timeout is a timeout too.
ProbeResult ClassifyResolveError(std::string_view name) {
  struct Entry {
    std::string_view name;
    ProbeResult result;
  };
  static constexpr Entry kTable[] = {
      {"org.freedesktop.resolve1.DnsError.NXDOMAIN", ProbeResult::Nxdomain},
      {"org.freedesktop.resolve1.NoSuchRR", ProbeResult::NoData},
      {"org.freedesktop.resolve1.DnsError.SERVFAIL", ProbeResult::Servfail},
      {"org.freedesktop.resolve1.DnssecFailed", ProbeResult::DnssecFailed},
      {"org.freedesktop.resolve1.NoTrustAnchor", ProbeResult::DnssecFailed},
      {"org.freedesktop.DBus.Error.Timeout", ProbeResult::Timeout},
      {"org.freedesktop.resolve1.NoNameServers", ProbeResult::NoServers},
  };
  for (const auto& e : kTable) {
    if (e.name == name) return e.result;
  }
  return ProbeResult::Other;
}

// Over varlink the resolver names the same outcomes its own way:
//   io.systemd.Resolve.DNSError, rcode 3 (NXDOMAIN)    nxdomain
//   io.systemd.Resolve.DNSError, rcode 2 (SERVFAIL)    servfail
//   io.systemd.Resolve.NoSuchResourceRecord            no_data
//   io.systemd.Resolve.DNSSECValidationFailed          dnssec_failed
//   io.systemd.Resolve.NoTrustAnchor                   dnssec_failed
//   io.systemd.Resolve.QueryTimedOut                   timeout
//   io.systemd.Resolve.MaxAttemptsReached              timeout (the bus says Timeout for both)
//   io.systemd.Resolve.NoNameServers                   no_servers
//   anything else                                      other
ProbeResult ClassifyVarlinkResolveError(std::string_view name, std::optional<std::int64_t> rcode) {
  constexpr std::string_view kPrefix = "io.systemd.Resolve.";
  if (!name.starts_with(kPrefix)) return ProbeResult::Other;
  const std::string_view error = name.substr(kPrefix.size());
  if (error == "DNSError") {
    if (rcode == 3) return ProbeResult::Nxdomain;
    if (rcode == 2) return ProbeResult::Servfail;
    return ProbeResult::Other;
  }
  struct Entry {
    std::string_view name;
    ProbeResult result;
  };
  static constexpr Entry kTable[] = {
      {"NoSuchResourceRecord", ProbeResult::NoData}, {"DNSSECValidationFailed", ProbeResult::DnssecFailed},
      {"NoTrustAnchor", ProbeResult::DnssecFailed},  {"QueryTimedOut", ProbeResult::Timeout},
      {"MaxAttemptsReached", ProbeResult::Timeout},  {"NoNameServers", ProbeResult::NoServers},
  };
  for (const auto& e : kTable) {
    if (e.name == error) return e.result;
  }
  return ProbeResult::Other;
}

void ProbeFigures::Record(std::size_t name, ProbeResult result, std::optional<double> seconds, bool authenticated) {
  std::lock_guard lock(mu_);
  ProbeNameFigures& f = names_.at(name);
  ++f.results[static_cast<std::size_t>(result)];
  if (result == ProbeResult::Success) {
    f.lastSuccess = wallSeconds();
    if (authenticated) ++f.authenticated;
  }
  if (seconds && result != ProbeResult::Timeout) f.durations.Observe(*seconds);
}

std::vector<ProbeNameFigures> ProbeFigures::Snapshot() const {
  std::lock_guard lock(mu_);
  return names_;
}

Probe::Probe(ProbeOptions options)
    : options_(std::move(options)), figures_(std::make_shared<ProbeFigures>(options_.names.size())) {}

Probe::~Probe() { Stop(); }

utils::Status Probe::Start() {
  if (thread_.Running()) return {};
  if (options_.names.empty()) return utils::Error("the probe has no names to look up");
  if (auto started = thread_.Start("the probe", [this](int wakeFd) { loop(wakeFd); }); !started) return started;
  logger::Infof("Probe started: {} names every {}, timeout {}{}", options_.names.size(),
                utils::FormatDuration(options_.interval), utils::FormatDuration(options_.timeout),
                options_.bypassCache ? ", bypassing the cache" : "");
  return {};
}

void Probe::Stop() {
  if (!thread_.Running()) return;
  thread_.Stop();
  logger::Info("Probe stopped");
}

void Probe::loop(int wakeFd) {
  Session s(options_, *figures_);
  s.setUp(Clock::now());
  PollSet set;
  for (;;) {
    s.pump();
    const auto now = Clock::now();
    s.expire(now);
    s.sendDue(now);
    s.pump();
    if (!s.wait(wakeFd, set)) break;
  }
  s.dropAll();
}

}  // namespace resolver
