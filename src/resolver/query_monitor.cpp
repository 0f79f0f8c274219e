#include "resolver/query_monitor.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "logger/logger.h"
#include "resolver/monitor.h"
#include "resolver/resolve_sockets.h"
#include "utils/text.h"
#include "varlink/connection.h"

namespace resolver {
namespace {

using Clock = std::chrono::steady_clock;

// A unix socket connects at once or not at all; only a full listen queue
// makes it wait, and never longer than this, so the stop never waits longer.
constexpr auto kConnectBound = std::chrono::milliseconds(100);
// Messages read at one wake-up at most, so that a resolver sending without
// pause still lets the thread see the stop.
constexpr int kBatch = 4096;

// How the last attempt went, so that each change is said once.
enum class Standing { kStarting, kSubscribed, kFailing, kRefused, kMissing };

// The thread's state. Only that thread touches it.
class Subscriber {
 public:
  Subscriber(const QueryMonitorOptions& options, QueryCounts& counts)
      : options_(options), counts_(counts), socket_(options.dir + "/" + kMonitorSocket), retry_(options.retryMin) {}

  bool Connected() const { return conn_.has_value(); }
  int Fd() const { return conn_->Fd(); }
  bool Writing() const { return conn_->Writing(); }
  Clock::time_point NextTry() const { return nextTry_; }
  // When the connection counts as stuck, if it is waiting for anything: the
  // answer to the subscription, or the end of a message begun.
  std::optional<Clock::time_point> StallAt() const {
    if (!conn_ || (accepted_ && !partial_)) return std::nullopt;
    return waitingSince_ + options_.stall;
  }

  void Subscribe(Clock::time_point now) {
    auto c =
        varlink::Connection::Connect(socket_, now + kConnectBound, {options_.maxMessage, varlink::Oversized::Skip});
    if (!c) {
      const int err = c.error().code;
      // The socket's mode: root's alone on 252-256.
      if (err == EACCES || err == EPERM) {
        refused(now, c.error().Text());
      } else {
        failed(now, c.error().Text());
      }
      return;
    }
    // {}: no interactive authentication, which a service never gives.
    c->Queue(kSubscribeQueryResults, varlink::Json(varlink::Json::Object{}), /*more=*/true);
    if (auto st = c->Flush(); !st) {
      failed(now, st.error().Text());
      return;
    }
    conn_ = std::move(*c);
    accepted_ = false;
    partial_ = false;
    skipped_ = 0;
    waitingSince_ = now;
  }

  // The socket is ready: writes what is left of the call, then reads what
  // came, a batch at most. True when a batch was read and more may be
  // waiting, read or not.
  bool OnReady(Clock::time_point now) {
    if (conn_->Writing()) {
      if (auto st = conn_->Flush(); !st) {
        failed(now, st.error().Text());
        return false;
      }
    }
    int read = 0;
    for (; read < kBatch && conn_; ++read) {
      auto got = conn_->TryReceive();
      if (!got) {
        failed(now, got.error().Text());
        return false;
      }
      if (!*got) break;
      onReply(now, **got);
    }
    if (!conn_) return false;
    if (const std::uint64_t skipped = conn_->Skipped(); skipped > skipped_) {
      counts_.AddDropped(skipped - skipped_);
      logger::Debugf("Query monitor passed over {} messages longer than {} bytes", skipped - skipped_,
                     options_.maxMessage);
      skipped_ = skipped;
    }
    // A message begun since the last one ended: its time starts now.
    const bool partial = conn_->Partial();
    if (partial && (read > 0 || !partial_)) waitingSince_ = now;
    partial_ = partial;
    return read == kBatch;
  }

  void OnStall(Clock::time_point now) {
    failed(now, accepted_ ? fmt::format("a message unfinished for {} ms", options_.stall.count())
                          : fmt::format("no answer to the subscription in {} ms", options_.stall.count()));
  }

  void Close() { conn_.reset(); }

 private:
  void onReply(Clock::time_point now, const varlink::Reply& reply) {
    if (reply.error) {
      switch (ClassifyMonitorError(*reply.error)) {
        case MonitorAnswer::Refused: return refused(now, *reply.error);
        case MonitorAnswer::Missing: return missing(now, *reply.error);
        default: return failed(now, *reply.error);
      }
    }
    if (!accepted_) accepted();
    if (auto result = DecodeQueryResult(reply.parameters)) {
      counts_.Add(*result);
    } else if (reply.parameters.Find("ready") == nullptr) {
      counts_.AddDropped(1);
      logger::Debug("Query monitor passed over a message that is no lookup's result");
    }
    if (!reply.continues) failed(now, "the resolver ended the stream");
  }

  void accepted() {
    accepted_ = true;
    if (subscribedBefore_) counts_.AddReconnect();
    subscribedBefore_ = true;
    counts_.SetUp(true);
    retry_ = options_.retryMin;
    switch (standing_) {
      case Standing::kStarting:
        logger::Infof("Query monitor subscribed at {}: every lookup systemd-resolved completes is counted", socket_);
        break;
      case Standing::kRefused:
        logger::Infof("systemd-resolved accepts the query stream at {} now: lookups are counted", socket_);
        break;
      default: logger::Infof("Query monitor subscribed at {} again", socket_); break;
    }
    standing_ = Standing::kSubscribed;
  }

  // The connection is gone: the next attempt after a pause that doubles
  // with each failure in a row.
  void failed(Clock::time_point now, const std::string& why) {
    const bool was = accepted_;
    down(now, retry_);
    retry_ = std::min(retry_ * 2, options_.retryMax);
    if (standing_ == Standing::kFailing) {
      logger::Debugf("Query monitor cannot subscribe at {}: {}", socket_, why);
      return;
    }
    if (was) {
      logger::Warnf("Query monitor lost its subscription at {}: {}; subscribing again, lookups until then go uncounted",
                    socket_, why);
    } else {
      logger::Warnf("Query monitor cannot subscribe at {}: {}; trying again, with pauses of up to {} s", socket_, why,
                    options_.retryMax.count() / 1000);
    }
    standing_ = Standing::kFailing;
  }

  void refused(Clock::time_point now, const std::string& why) {
    down(now, options_.retryRefused);
    if (standing_ == Standing::kRefused) {
      logger::Debugf("Query monitor: {} still refused: {}", socket_, why);
      return;
    }
    standing_ = Standing::kRefused;
    logger::Warnf(
        "systemd-resolved refuses its query stream ({}) to this service's user (uid {}): {}. resolved_query_monitor_up "
        "stays 0 and the subscription is tried again every {} s; to have it, grant this user "
        "org.freedesktop.resolve1.subscribe-query-results with a polkit rule (systemd 257 and later), or run the "
        "service as root (252 to 256): the README's examples show both",
        socket_, ::geteuid(), why, options_.retryRefused.count() / 1000);
  }

  void missing(Clock::time_point now, const std::string& why) {
    down(now, options_.retryRefused);
    if (standing_ == Standing::kMissing) return;
    standing_ = Standing::kMissing;
    logger::Warnf("systemd-resolved at {} has no query stream ({}): it came with systemd 252; tried again every {} s",
                  socket_, why, options_.retryRefused.count() / 1000);
  }

  void down(Clock::time_point now, std::chrono::milliseconds wait) {
    conn_.reset();
    accepted_ = false;
    counts_.SetUp(false);
    nextTry_ = now + wait;
  }

  const QueryMonitorOptions& options_;
  QueryCounts& counts_;
  std::string socket_;
  std::optional<varlink::Connection> conn_;
  bool accepted_ = false;           // the resolver took the subscription on this connection
  bool partial_ = false;            // part of a message was there at the last read
  bool subscribedBefore_ = false;   // on any connection, so that each later one is a reconnect
  std::uint64_t skipped_ = 0;       // of conn_'s messages over the bound, those already counted
  Clock::time_point waitingSince_;  // the subscription sent, or the message unfinished begun
  Clock::time_point nextTry_;
  std::chrono::milliseconds retry_;
  Standing standing_ = Standing::kStarting;
};

int pollTimeout(Clock::time_point now, Clock::time_point until) {
  if (until == Clock::time_point::max()) return -1;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(until - now, Clock::duration::zero()));
  return static_cast<int>(std::min<std::int64_t>(wait.count(), 60000));
}

}  // namespace

QueryMonitor::QueryMonitor(QueryMonitorOptions options)
    : options_(std::move(options)), counts_(std::make_shared<QueryCounts>()) {}

QueryMonitor::~QueryMonitor() { Stop(); }

utils::Status QueryMonitor::Start() {
  if (thread_.Running()) return {};
  if (auto started = thread_.Start("the query monitor", [this](int wakeFd) { loop(wakeFd); }); !started) {
    return started;
  }
  logger::Infof("Query monitor started: subscribing to the lookups of systemd-resolved at {}/{}", options_.dir,
                kMonitorSocket);
  return {};
}

void QueryMonitor::Stop() {
  if (!thread_.Running()) return;
  thread_.Stop();
  logger::Info("Query monitor stopped");
}

void QueryMonitor::loop(int wakeFd) {
  Subscriber s(options_, *counts_);
  // Until then only the wake-up is watched: what arrives meanwhile gathers.
  auto gatherUntil = Clock::time_point::min();
  bool more = false;  // a batch was read and more may be waiting
  for (;;) {
    auto now = Clock::now();
    if (!s.Connected() && now >= s.NextTry()) s.Subscribe(now);

    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {-1, 0, 0}};
    auto until = Clock::time_point::max();
    if (!s.Connected()) {
      until = s.NextTry();
    } else if (more) {
      until = now;
    } else if (now < gatherUntil) {
      until = gatherUntil;
    } else {
      fds[1] = {s.Fd(), static_cast<short>(POLLIN | (s.Writing() ? POLLOUT : 0)), 0};
      if (auto stall = s.StallAt()) until = *stall;
    }
    if (::poll(fds, 2, pollTimeout(now, until)) < 0 && errno != EINTR) {
      logger::Errorf("Query monitor stops: poll failed: {}", utils::ErrnoDescription(errno));
      break;
    }
    if ((fds[0].revents & POLLIN) != 0) break;
    now = Clock::now();
    if (more || fds[1].revents != 0) {
      more = s.OnReady(now);
      gatherUntil = now + options_.gather;
    } else if (auto stall = s.StallAt(); stall && now >= *stall && now >= gatherUntil) {
      s.OnStall(now);
    }
  }
  // Closed, not waited for: the stop must not wait on the resolver.
  s.Close();
  counts_->SetUp(false);
}

}  // namespace resolver
