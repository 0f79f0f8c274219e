/*
 * Turns two varlink calls to the resolver's Monitor socket into one MonitorReading. Read picks the
 * methods whose retry time has come, sends their calls together, then takes the replies in the
 * same order and hands each to its decoder. An error is first classified: a missing or refused
 * method has its retryAt moved forward through leaveAlone, while other failures change nothing, so
 * the next scrape asks again. The retry times are shared between scrapes under mu_, which is not
 * held while talking to the socket.
 */
#include "resolver/monitor.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <tuple>

#include "logger/logger.h"
#include "resolver/resolve_sockets.h"
#include "varlink/connection.h"

namespace resolver {
namespace {

using Clock = std::chrono::steady_clock;

// The first release that has both methods.
constexpr int kFirstWithMethods = 255;

// Accepts a null parent, unlike the two helpers below. An absent key gives an empty optional
// rather than 0, so a missing counter stays distinguishable from one that is zero.
std::optional<std::int64_t> integer(const varlink::Json* parent, std::string_view key) {
  if (parent == nullptr) return std::nullopt;
  const varlink::Json* v = parent->Find(key);
  return v != nullptr ? v->AsInt() : std::nullopt;
}

std::optional<bool> boolean(const varlink::Json& parent, std::string_view key) {
  const varlink::Json* v = parent.Find(key);
  return v != nullptr ? v->AsBool() : std::nullopt;
}

// Returns a copy, so the value outlives the reply it was read from.
std::optional<std::string> text(const varlink::Json& parent, std::string_view key) {
  const varlink::Json* v = parent.Find(key);
  if (v == nullptr || v->AsString() == nullptr) return std::nullopt;
  return *v->AsString();
}

// The resolver names its link; when it does not, the index it gives stands in.
std::string linkOf(const varlink::Json& entry) {
  if (auto name = text(entry, "Interface"); name && !name->empty()) return *name;
  if (auto index = integer(&entry, "InterfaceIndex")) return std::to_string(*index);
  return {};
}

}  // namespace

std::optional<FailureCounters> DecodeStatistics(const varlink::Json& parameters) {
  const varlink::Json* t = parameters.Find("transactions");
  if (t == nullptr || t->AsObject() == nullptr) return std::nullopt;
  // An empty transactions object still yields a FailureCounters, with all four fields unset; only
  // a missing or non-object one yields nothing.
  return FailureCounters{integer(t, "totalTimeouts"), integer(t, "totalTimeoutsServedStale"),
                         integer(t, "totalFailedResponses"), integer(t, "totalFailedResponsesServedStale")};
}

std::optional<std::vector<ServerState>> DecodeServerState(const varlink::Json& parameters) {
  const varlink::Json* dump = parameters.Find("dump");
  // No dump array means no answer, whereas an empty array falls through and returns an empty list.
  if (dump == nullptr || dump->AsArray() == nullptr) return std::nullopt;
  std::vector<ServerState> out;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const auto& entry : *dump->AsArray()) {
    if (entry.AsObject() == nullptr) continue;
    ServerState s;
    auto server = text(entry, "Server");
    auto type = text(entry, "Type");
    if (!server || server->empty() || !type || type->empty()) continue;
    s.server = std::move(*server);
    s.type = std::move(*type);
    // Other types keep an empty link, so for them the duplicate check below rests on server and
    // type alone.
    if (s.type == "link") s.link = linkOf(entry);
    // One series per server, type and link: a repeated entry would make two
    // samples of one series, which no scrape may hold.
    if (!seen.emplace(s.server, s.type, s.link).second) continue;
    s.verifiedFeatureLevel = text(entry, "VerifiedFeatureLevel");
    s.possibleFeatureLevel = text(entry, "PossibleFeatureLevel");
    s.dnssecMode = text(entry, "DNSSECMode");
    s.dnssecSupported = boolean(entry, "DNSSECSupported");
    s.receivedUdpFragmentMax = integer(&entry, "ReceivedUDPFragmentMax");
    s.failedUdpAttempts = integer(&entry, "FailedUDPAttempts");
    s.failedTcpAttempts = integer(&entry, "FailedTCPAttempts");
    s.packetTruncated = boolean(entry, "PacketTruncated");
    s.packetBadOpt = boolean(entry, "PacketBadOpt");
    s.packetRrsigMissing = boolean(entry, "PacketRRSIGMissing");
    s.packetInvalid = boolean(entry, "PacketInvalid");
    s.packetDoOff = boolean(entry, "PacketDoOff");
    out.push_back(std::move(s));
  }
  return out;
}

// Sorts by exact error name. Missing and Refused put the method off for options_.retry; any name
// not listed becomes Failed, which costs this scrape only. Answered is never returned here.
MonitorAnswer ClassifyMonitorError(std::string_view error) {
  if (error == varlink::kMethodNotFound || error == varlink::kInterfaceNotFound ||
      error == "org.varlink.service.MethodNotImplemented") {
    return MonitorAnswer::Missing;
  }
  // Refused outright, or (with polkit running and the default rules) only
  // to be allowed by a person typing a password, which a service never does.
  if (error == varlink::kPermissionDenied || error == "io.systemd.InteractiveAuthenticationRequired") {
    return MonitorAnswer::Refused;
  }
  return MonitorAnswer::Failed;
}

MonitorAnswer ClassifySocketRefusal(const std::optional<std::string>& version) {
  if (!version) return MonitorAnswer::Missing;
  int major = 0;
  const char* first = version->data();
  // Parsing stops at the first non-digit: "257.13 (257.13-1~deb13u1)" gives 257, hence Refused,
  // and "254.1" gives 254, hence Missing. Text that does not start with a number, or a number too
  // large for int, counts as Missing.
  auto [end, ec] = std::from_chars(first, first + version->size(), major);
  if (ec != std::errc() || end == first) return MonitorAnswer::Missing;
  return major >= kFirstWithMethods ? MonitorAnswer::Refused : MonitorAnswer::Missing;
}

// socket_ is built from options_, not from the parameter, which has been moved from by then. This
// relies on options_ being declared before socket_.
MonitorSource::MonitorSource(MonitorOptions options)
    : options_(std::move(options)), socket_(options_.dir + "/" + kMonitorSocket) {}

Clock::time_point MonitorSource::now() const { return options_.clock ? options_.clock() : Clock::now(); }

void MonitorSource::leaveAlone(Method& method, MonitorAnswer answer, Clock::time_point now,
                               const std::string& why) const {
  {
    std::lock_guard lock(mu_);
    // Counted from the start of the reading, not from the refusal: with the default 300 s, a
    // reading begun at second 1000 leaves the method alone until second 1300.
    method.retryAt = now + options_.retry;
  }
  logger::Debugf("Resolver Monitor: {}: {}; not asked again for {} s", method.name, why, options_.retry.count());
  // The order of the two tests matters: a Missing answer returns before told_ is touched, so a
  // later refusal can still be logged. The exchange lets one caller through even when scrapes run
  // at once or both methods are refused.
  if (answer != MonitorAnswer::Refused || told_.exchange(true)) return;
  logger::Infof(
      "systemd-resolved refuses its Monitor interface ({}) to this service's user (uid {}): {}. The failure "
      "counters and per-server state (resolved_transaction_timeouts_total, resolved_server_info, ...) are left out; "
      "to have them, grant this user org.freedesktop.resolve1.dump-statistics and "
      "org.freedesktop.resolve1.dump-server-state with a polkit rule (systemd 257 and later), or run the service as "
      "root (255 and 256): the README's examples show both",
      socket_, ::geteuid(), why);
}

// Asks over a second connection, to the lookup socket, within the caller's deadline. Any failure
// gives nothing, which ClassifySocketRefusal takes as Missing.
std::optional<std::string> MonitorSource::resolverVersion(Clock::time_point deadline) const {
  auto c = varlink::Connection::Connect(options_.dir + "/" + kResolveSocket, deadline);
  if (!c) return std::nullopt;
  auto r = c->Call("org.varlink.service.GetInfo", varlink::Json(varlink::Json::Object{}), deadline);
  if (!r || r->error) return std::nullopt;
  const varlink::Json* v = r->parameters.Find("version");
  if (v == nullptr || v->AsString() == nullptr) return std::nullopt;
  return *v->AsString();
}

MonitorReading MonitorSource::Read(Clock::time_point deadline) const {
  MonitorReading out;
  const Clock::time_point start = now();
  // The source's own bound on the real clock: the test clock only moves the
  // retry.
  deadline = std::min(deadline, Clock::now() + options_.deadline);
  Method* wanted[2] = {nullptr, nullptr};
  std::size_t count = 0;
  {
    std::lock_guard lock(mu_);
    for (Method* m : {&statistics_, &servers_}) {
      // A fresh method's retryAt is the clock's epoch, so the first reading asks both. The
      // pointers stay usable after the lock is dropped: they point at members, and only retryAt,
      // which is guarded by mu_, ever changes.
      if (m->retryAt <= start) wanted[count++] = m;
    }
  }
  // Also protects count - 1 below, which would wrap around at zero.
  if (count == 0) return out;

  auto c = varlink::Connection::Connect(socket_, deadline, {options_.maxReply});
  if (!c) {
    const int err = c.error().code;
    if (err == EACCES || err == EPERM) {
      // The socket's mode: root's alone on 255-256, and on 252-254 too,
      // where the methods do not exist. The lookup socket, open to all,
      // says which release this is.
      const auto version = resolverVersion(deadline);
      const MonitorAnswer answer = ClassifySocketRefusal(version);
      const std::string why = version ? fmt::format("{} (systemd {})", c.error().Text(), *version) : c.error().Text();
      // The socket's mode shuts out every method alike, so all that were due are put off together.
      for (std::size_t i = 0; i < count; ++i) leaveAlone(*wanted[i], answer, start, why);
    } else {
      logger::Debugf("Resolver Monitor left out of this scrape: {}", c.error().Text());
    }
    return out;
  }
  // {} as parameters: 255 and 256 refuse any parameter.
  const varlink::Json none(varlink::Json::Object{});
  // Queues all but the last call, which Send then carries. With two methods due, the first is
  // queued and the second sent; with one, the loop does nothing.
  for (std::size_t i = 0; i + 1 < count; ++i) c->Queue(wanted[i]->name, none);
  if (auto st = c->Send(wanted[count - 1]->name, none, deadline); !st) {
    logger::Debugf("Resolver Monitor left out of this scrape: {}", st.error().Text());
    return out;
  }
  // Varlink answers calls on a connection in the order they were made, so the i-th reply belongs
  // to wanted[i].
  for (std::size_t i = 0; i < count; ++i) {
    Method& m = *wanted[i];
    auto reply = c->Receive(deadline);
    if (!reply) {
      // The connection is of no use after this: what is still to come is
      // left out too.
      logger::Debugf("Resolver Monitor: {} left out of this scrape: {}", m.name, reply.error().Text());
      break;
    }
    if (reply->error) {
      const MonitorAnswer answer = ClassifyMonitorError(*reply->error);
      if (answer == MonitorAnswer::Failed) {
        logger::Debugf("Resolver Monitor: {} left out of this scrape: {}", m.name, *reply->error);
      } else {
        leaveAlone(m, answer, start, *reply->error);
      }
      // An error reply ends just its own call; the other method's reply can still be read from the
      // connection.
      continue;
    }
    if (&m == &statistics_) {
      out.counters = DecodeStatistics(reply->parameters);
    } else {
      out.servers = DecodeServerState(reply->parameters);
    }
  }
  return out;
}

}  // namespace resolver
