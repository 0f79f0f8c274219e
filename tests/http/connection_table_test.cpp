// The connection table on a clock moved by hand: which connections the cap
// chooses and in what order, which the sweep takes out and when it looks
// again, and the active count a shutdown waits on.
#include "http/connection_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace http::internal {
namespace {

using namespace std::chrono_literals;
using Table = ConnectionTable<std::string>;
using Names = std::vector<std::string>;

ConnectionBounds Bounds(std::chrono::milliseconds idle, std::chrono::milliseconds requestRead) {
  ConnectionBounds bounds;
  bounds.idle = idle;
  bounds.requestRead = requestRead;
  return bounds;
}

class ConnectionTableTest : public ::testing::Test {
 protected:
  // Admits a connection by name; the names the cap chose to make room.
  Names Admit(const std::string& name, Phase phase, std::size_t cap = 100) {
    auto admitted = table_.Admit(name, phase, cap);
    entries_[name] = admitted.entry;
    turns_[name] = admitted.turn;
    return admitted.victims;
  }
  void Enter(const std::string& name, Phase phase, int activeDelta = 0) {
    turns_[name] = table_.Enter(*entries_.at(name), phase, activeDelta);
  }
  void Remove(const std::string& name, int activeDelta = 0) { table_.Remove(*entries_.at(name), activeDelta); }
  // A request read and answered: busy, then waiting for the next one.
  void Answer(const std::string& name) {
    Enter(name, Phase::Reading);
    Enter(name, Phase::Busy);
    Enter(name, Phase::Waiting);
  }
  void Pass(std::chrono::milliseconds d) { now_ += d; }

  Table::Clock::time_point now_ = Table::Clock::time_point{} + 24h;
  const Table::Clock::time_point start_ = now_;
  Table table_{Bounds(10s, 2s), [this] { return now_; }};
  std::map<std::string, Table::Entry*> entries_;
  std::map<std::string, std::uint64_t> turns_;
};

// Over the cap, the connection that has waited on its client the longest
// goes first: counted from its accept or its last answer, however it is
// trickling its next request. A connection at a handler, and the newcomer,
// are never chosen; one chosen counts no longer, unless a request reached it
// before its close and it is spared.
TEST_F(ConnectionTableTest, TheCapChoosesTheConnectionIdleLongest) {
  Admit("silent", Phase::Waiting);
  Pass(1s);
  Admit("halfway", Phase::Waiting);
  Pass(1s);
  Enter("halfway", Phase::Reading);  // keeps the age of its accept
  Admit("answered", Phase::Waiting);
  Admit("later", Phase::Waiting);
  Admit("handled", Phase::Waiting);
  Enter("handled", Phase::Reading, +1);
  Enter("handled", Phase::Busy);
  Pass(1s);
  Answer("answered");  // younger than "later" now
  Pass(1s);

  EXPECT_EQ(Admit("new1", Phase::Waiting, 5), Names{"silent"});
  EXPECT_EQ(Admit("new2", Phase::Waiting, 5), Names{"halfway"});
  Remove("silent");  // its close ran
  // Seven open, one of them chosen: one more goes.
  EXPECT_EQ(Admit("new3", Phase::Waiting, 5), Names{"later"});
  table_.Spare(*entries_.at("later"));  // a request reached it first
  Enter("later", Phase::Reading, +1);
  Enter("later", Phase::Busy);
  EXPECT_EQ(Admit("new4", Phase::Waiting, 5), (Names{"answered", "new1"}));
  // The busy ones and the newcomer are never chosen, however low the cap.
  EXPECT_EQ(Admit("new5", Phase::Waiting, 0), (Names{"new2", "new3", "new4"}));
  EXPECT_EQ(table_.Size(), 9u);
}

// A TLS handshake is under the request bound from its accept, and can be
// chosen by the cap like any connection that waits on its client.
TEST_F(ConnectionTableTest, AHandshakeIsChosenLikeAWait) {
  Admit("handshake", Phase::Reading);
  Pass(1s);
  EXPECT_EQ(Admit("next", Phase::Reading, 1), Names{"handshake"});
  Pass(2s);
  // Chosen, it is out of the sweep's queues too.
  auto swept = table_.Sweep();
  ASSERT_EQ(swept.expired.size(), 1u);
  EXPECT_EQ(swept.expired[0].handle, "next");
}

// Each wait is over once its bound has passed since it began: the idle bound
// for one waiting for a request, the request bound from a request's first
// byte. Each expiry carries the turn its wait began with, and the sweep says
// when to look again.
TEST_F(ConnectionTableTest, TheSweepTakesWaitsOverTheirBound) {
  Admit("idle", Phase::Waiting);
  Admit("reading", Phase::Waiting);
  Admit("handled", Phase::Waiting);
  Admit("asking", Phase::Waiting);
  Pass(1s);
  Enter("reading", Phase::Reading);
  const std::uint64_t readingTurn = turns_["reading"];
  Enter("handled", Phase::Reading, +1);
  Enter("handled", Phase::Busy);

  auto swept = table_.Sweep();
  EXPECT_TRUE(swept.expired.empty());
  EXPECT_FALSE(swept.empty);
  // A period (the shorter bound) away: sooner than either deadline.
  EXPECT_EQ(swept.next, now_ + 2s);

  Pass(2s);  // the request bound is over for "reading"
  swept = table_.Sweep();
  ASSERT_EQ(swept.expired.size(), 1u);
  EXPECT_EQ(swept.expired[0].handle, "reading");
  EXPECT_EQ(swept.expired[0].turn, readingTurn);
  EXPECT_EQ(swept.next, now_ + 2s);
  // Taken out: not found again.
  Pass(2s);
  EXPECT_TRUE(table_.Sweep().expired.empty());

  // A client that keeps asking starts a new wait with each answer.
  Pass(4s);  // 9 s since the accept
  Answer("asking");
  swept = table_.Sweep();
  EXPECT_TRUE(swept.expired.empty());
  EXPECT_EQ(swept.next, start_ + 10s);  // the next deadline, nearer than a period
  Pass(1s);
  swept = table_.Sweep();
  ASSERT_EQ(swept.expired.size(), 1u);
  EXPECT_EQ(swept.expired[0].handle, "idle");
  EXPECT_EQ(swept.expired[0].turn, turns_["idle"]);

  // The handler's connection is past both bounds and never taken out.
  Pass(20s);
  swept = table_.Sweep();
  ASSERT_EQ(swept.expired.size(), 1u);
  EXPECT_EQ(swept.expired[0].handle, "asking");
  EXPECT_FALSE(swept.empty);
  for (const char* name : {"idle", "reading", "asking"}) Remove(name);
  Remove("handled", -1);
  EXPECT_TRUE(table_.Sweep().empty);
}

// An expiry is found for one wait; the connection may be in its next one by
// the time it looks. The turns tell them apart.
TEST_F(ConnectionTableTest, TurnsTellOneWaitFromTheNext) {
  Admit("c", Phase::Waiting);
  const std::uint64_t first = turns_["c"];
  Pass(10s);
  auto swept = table_.Sweep();
  ASSERT_EQ(swept.expired.size(), 1u);
  Enter("c", Phase::Reading);  // a request arrived meanwhile
  EXPECT_EQ(swept.expired[0].turn, first);
  EXPECT_NE(turns_["c"], first);
  // Its new wait is tracked afresh.
  Pass(2s);
  swept = table_.Sweep();
  ASSERT_EQ(swept.expired.size(), 1u);
  EXPECT_EQ(swept.expired[0].turn, turns_["c"]);
}

// Out of descriptors, one connection at a time is closed to make room.
TEST_F(ConnectionTableTest, MakeRoomChoosesOneAtATime) {
  auto room = table_.MakeRoom();
  EXPECT_FALSE(room.victim);
  EXPECT_FALSE(room.coming);

  Admit("old", Phase::Waiting);
  Pass(1s);
  Admit("young", Phase::Waiting);
  room = table_.MakeRoom();
  ASSERT_TRUE(room.victim);
  EXPECT_EQ(*room.victim, "old");
  EXPECT_TRUE(room.coming);
  // Until its close has run, no other is chosen.
  room = table_.MakeRoom();
  EXPECT_FALSE(room.victim);
  EXPECT_TRUE(room.coming);
  Remove("old");
  room = table_.MakeRoom();
  ASSERT_TRUE(room.victim);
  EXPECT_EQ(*room.victim, "young");
}

TEST_F(ConnectionTableTest, WaitInactiveWaitsForTheLastActiveConnection) {
  Admit("a", Phase::Waiting);
  Admit("b", Phase::Waiting);
  Enter("a", Phase::Reading, +1);
  Enter("b", Phase::Reading, +1);
  EXPECT_FALSE(table_.WaitInactive(std::chrono::steady_clock::now()));
  auto waiting =
      std::async(std::launch::async, [this] { return table_.WaitInactive(std::chrono::steady_clock::now() + 30s); });
  Enter("a", Phase::Waiting, -1);
  Remove("b", -1);
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(table_.WaitInactive(std::chrono::steady_clock::now()));
}

// The table holds each connection from its admission until it is removed,
// and lets go of every one when cleared.
TEST(ConnectionTableHandles, HeldUntilRemovedOrCleared) {
  ConnectionTable<std::shared_ptr<int>> table(Bounds(10s, 2s));
  auto kept = std::make_shared<int>(1);
  auto removed = std::make_shared<int>(2);
  std::weak_ptr<int> keptSeen = kept;
  std::weak_ptr<int> removedSeen = removed;
  table.Admit(std::move(kept), Phase::Waiting, 10);
  auto* entry = table.Admit(std::move(removed), Phase::Waiting, 10).entry;
  EXPECT_EQ(table.Handles().size(), 2u);
  table.Remove(*entry, 0);
  EXPECT_TRUE(removedSeen.expired());
  EXPECT_FALSE(keptSeen.expired());
  table.Clear();
  EXPECT_TRUE(keptSeen.expired());
  EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
}  // namespace http::internal
