// The open connections of one server, as its bounds and its cap see them:
// which wait on their client and since when (for a request, or to take an
// answer), and which a handler has taken out of reach of both. Sessions move
// their entry from phase to phase; the listener admits each new connection,
// choosing those idle the longest to make room over the cap (then those
// whose answer has waited longest), and sweeps out those over their bound.
// The table only chooses: each choice is handed back as the connection's
// handle, for the caller to close it on the connection's own strand. Behind a mutex of its own, with the clock
// injected, and no I/O.
#pragma once

#include <algorithm>
#include <array>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "http/bounds.h"

namespace http::internal {

// Where a connection stands, as far as its bounds and the cap go: waiting
// for a request, reading one, waiting for its client to take an answer the
// socket could not take at once, or busy (a handler has it, or its answer is
// being handed to the socket; neither bound nor cap applies). The timed
// phases come first: their order is that of the table's queues.
enum class Phase { Waiting, Reading, Writing, Busy };

template <class Handle>
class ConnectionTable {
  using Hook = boost::intrusive::list_member_hook<>;

 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // One connection's place in the table, from Admit to Remove. Opaque to
  // its session, which only hands it back.
  class Entry {
   public:
    explicit Entry(Handle handle) : handle_(std::move(handle)) {}

   private:
    friend ConnectionTable;
    Handle handle_;
    Hook allHook_;   // in all_, from Admit to Remove
    Hook waitHook_;  // in the queue of its phase while it waits on its client
    Hook ageHook_;   // in byAge_ while it waits for or reads a request
    Phase phase_ = Phase::Busy;
    Clock::time_point deadline_{};
    // Counts phase changes, so that an expiry found for one wait is not
    // taken for the next.
    std::uint64_t turn_ = 0;
    bool chosen_ = false;  // by the cap, and its close not yet run
  };

  struct Admitted {
    Entry* entry;
    std::uint64_t turn;  // the turn its first wait began with
    // Chosen by the cap to make room, in the cap's order.
    std::vector<Handle> victims;
  };

  // Out of descriptors: the connection chosen to make room, if any, and
  // whether a descriptor is on its way back (this one, or one chosen before
  // whose close has not run yet).
  struct Room {
    std::optional<Handle> victim;
    bool coming = false;
  };

  struct Expired {
    Handle handle;
    std::uint64_t turn;  // the turn the wait over its bound began with
  };

  struct Swept {
    std::vector<Expired> expired;
    Clock::time_point next;  // when to look again
    bool empty = false;      // no connection is open
  };

  explicit ConnectionTable(const ConnectionBounds& bounds, Now now = &Clock::now)
      : now_(std::move(now)),
        bounds_{bounds.idle, bounds.requestRead, bounds.answerWrite},
        sweepPeriod_(std::max<Clock::duration>(std::min({bounds.requestRead, bounds.idle, bounds.answerWrite}),
                                               std::chrono::milliseconds(1))) {}
  ~ConnectionTable() { Clear(); }
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // A new connection, in its first phase. Over the cap, connections are
  // chosen to make room in the cap's order (victimLocked); the newcomer is
  // never among them.
  Admitted Admit(Handle handle, Phase phase, std::size_t cap) {
    auto owned = std::make_unique<Entry>(std::move(handle));
    Entry& entry = *owned;
    std::lock_guard lock(mu_);
    all_.push_back(*owned.release());
    ++size_;
    Admitted admitted{&entry, enterLocked(entry, phase), {}};
    while (size_ - chosen_ > cap) {
      Entry* victim = victimLocked(&entry);
      if (victim == nullptr) break;
      admitted.victims.push_back(chooseLocked(*victim));
    }
    return admitted;
  }

  // The connection enters a phase, its share of the active count changing by
  // activeDelta under the same lock. Returns the turn the phase begins. It
  // runs three times a request: inlined, which the compiler no longer did on
  // its own, a request costs about 60 instructions less (callgrind).
  [[gnu::always_inline]] std::uint64_t Enter(Entry& entry, Phase phase, int activeDelta = 0) {
    std::lock_guard lock(mu_);
    adjustActiveLocked(activeDelta);
    return enterLocked(entry, phase);
  }

  void AdjustActive(int delta) {
    if (delta == 0) return;
    std::lock_guard lock(mu_);
    adjustActiveLocked(delta);
  }

  // The connection has closed; its entry is gone.
  void Remove(Entry& entry, int activeDelta) {
    Handle last;  // let go of outside the lock
    {
      std::lock_guard lock(mu_);
      adjustActiveLocked(activeDelta);
      unlinkLocked(entry);
      if (entry.chosen_) --chosen_;
      --size_;
      last = std::move(entry.handle_);
      all_.erase_and_dispose(all_.iterator_to(entry), std::default_delete<Entry>());
    }
  }

  // A connection chosen by the cap that a request reached first keeps its
  // place: its close will not come.
  void Spare(Entry& entry) {
    std::lock_guard lock(mu_);
    if (entry.chosen_) --chosen_;
    entry.chosen_ = false;
  }

  Room MakeRoom() {
    std::lock_guard lock(mu_);
    Room room;
    room.coming = chosen_ > 0;
    if (Entry* victim = room.coming ? nullptr : victimLocked(nullptr)) {
      room.victim = chooseLocked(*victim);
      room.coming = true;
    }
    return room;
  }

  // Takes out the connections whose wait is over its bound, and says when to
  // look again: at the next deadline, or a period from now when that is
  // further, as a deadline set meanwhile is at least a period away.
  Swept Sweep() {
    std::lock_guard lock(mu_);
    const auto now = now_();
    Swept swept;
    swept.next = now + sweepPeriod_;
    for (auto& queue : queues_) {
      while (!queue.empty() && queue.front().deadline_ <= now) {
        Entry& entry = queue.front();
        unlinkLocked(entry);
        swept.expired.push_back(Expired{entry.handle_, entry.turn_});
      }
      if (!queue.empty()) swept.next = std::min(swept.next, queue.front().deadline_);
    }
    swept.empty = size_ == 0;
    return swept;
  }

  // No deadline set from now on is nearer than this: the sweep's timer, set
  // at most this far ahead, never has to be brought forward.
  Clock::duration SweepPeriod() const { return sweepPeriod_; }

  std::vector<Handle> Handles() const {
    std::lock_guard lock(mu_);
    std::vector<Handle> handles;
    handles.reserve(size_);
    for (const Entry& entry : all_) handles.push_back(entry.handle_);
    return handles;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return size_;
  }

  // Waits until no connection is active, or the deadline. False at the
  // deadline.
  bool WaitInactive(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    ++waiters_;
    const bool inactive = drained_.wait_until(lock, deadline, [this] { return active_ == 0; });
    --waiters_;
    return inactive;
  }

  // Drops every entry, their handles with them.
  void Clear() {
    std::vector<Handle> last;
    {
      std::lock_guard lock(mu_);
      for (auto& queue : queues_) queue.clear();
      byAge_.clear();
      last.reserve(size_);
      all_.clear_and_dispose([&last](Entry* entry) {
        last.push_back(std::move(entry->handle_));
        delete entry;
      });
      size_ = 0;
      chosen_ = 0;
    }
  }

 private:
  template <Hook Entry::*member>
  using List = boost::intrusive::list<Entry, boost::intrusive::member_hook<Entry, Hook, member>,
                                      boost::intrusive::constant_time_size<false>>;
  // Each queue is in deadline order, as each entry's deadline is its time of
  // entry plus the same bound: the sweep looks only at the fronts.
  using Queue = List<&Entry::waitHook_>;

  static constexpr bool timed(Phase phase) { return phase != Phase::Busy; }
  static constexpr std::size_t index(Phase phase) { return static_cast<std::size_t>(phase); }

  void adjustActiveLocked(int delta) {
    if (delta == 0) return;
    active_ += delta;
    // Only a shutdown waits for the count to reach zero; waking it on every
    // request would cost two context switches each.
    if (active_ == 0 && waiters_ > 0) drained_.notify_all();
  }

  [[gnu::always_inline]] std::uint64_t enterLocked(Entry& entry, Phase phase) {
    // A connection keeps its age while it reads a request: it is only as
    // young as the end of its last answer, however it trickles the next.
    const bool keepAge = phase == Phase::Reading && entry.phase_ == Phase::Waiting && entry.ageHook_.is_linked();
    if (entry.waitHook_.is_linked()) unlink(queues_[index(entry.phase_)], entry);
    if (!keepAge && entry.ageHook_.is_linked()) unlink(byAge_, entry);
    entry.phase_ = phase;
    if (timed(phase)) {
      // Read under the lock, so that each queue stays in deadline order.
      entry.deadline_ = now_() + bounds_[index(phase)];
      queues_[index(phase)].push_back(entry);
      // A connection whose answer waits is no idle one: the cap takes it
      // only once no idle one is left, from its own queue.
      if (!keepAge && phase != Phase::Writing) byAge_.push_back(entry);
    }
    return ++entry.turn_;
  }

  void unlinkLocked(Entry& entry) {
    if (entry.waitHook_.is_linked()) unlink(queues_[index(entry.phase_)], entry);
    if (entry.ageHook_.is_linked()) unlink(byAge_, entry);
  }

  template <class L>
  static void unlink(L& list, Entry& entry) {
    list.erase(list.iterator_to(entry));
  }

  // The cap's order: the connection idle the longest; when none is, the one
  // whose answer has waited on its client the longest (its queue is in order
  // of entry). A request at its handler, and the one spared, never.
  Entry* victimLocked(const Entry* spared) {
    if (!byAge_.empty() && &byAge_.front() != spared) return &byAge_.front();
    Queue& writing = queues_[index(Phase::Writing)];
    if (!writing.empty() && &writing.front() != spared) return &writing.front();
    return nullptr;
  }

  Handle chooseLocked(Entry& entry) {
    unlinkLocked(entry);
    entry.chosen_ = true;
    ++chosen_;
    return entry.handle_;
  }

  const Now now_;
  // The bound of each timed phase, by its index.
  const std::array<Clock::duration, 3> bounds_;
  const Clock::duration sweepPeriod_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable drained_;
  List<&Entry::allHook_> all_;  // owns its entries
  std::size_t size_ = 0;
  std::size_t chosen_ = 0;
  std::array<Queue, 3> queues_;  // waiting, reading, writing: by phase index
  // Waiting or reading, oldest first by when they last went idle (accepted or
  // answered): the order in which the cap closes them.
  List<&Entry::ageHook_> byAge_;
  int active_ = 0;  // connections between the first byte of a request and the end of its answer
  int waiters_ = 0;
};

}  // namespace http::internal
