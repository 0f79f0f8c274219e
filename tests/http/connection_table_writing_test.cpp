// The connection table's writing phase, on a clock moved by hand: an answer
// waiting on its client is under the write bound, and the cap (or a process
// out of descriptors) takes such a connection only once no idle one is
// left, the one whose answer has waited longest first.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "http/connection_table.h"

namespace http::internal {
namespace {

using namespace std::chrono_literals;
using Table = ConnectionTable<std::string>;
using Names = std::vector<std::string>;

class WritingPhaseTest : public ::testing::Test {
 protected:
  static ConnectionBounds Bounds() {
    ConnectionBounds bounds;
    bounds.idle = 10s;
    bounds.requestRead = 4s;
    bounds.answerWrite = 3s;
    return bounds;
  }

  Names Admit(const std::string& name, std::size_t cap = 100) {
    auto admitted = table_.Admit(name, Phase::Waiting, cap);
    entries_[name] = admitted.entry;
    return admitted.victims;
  }
  void Enter(const std::string& name, Phase phase, int activeDelta = 0) {
    turns_[name] = table_.Enter(*entries_.at(name), phase, activeDelta);
  }
  // A request read and handled, its answer then waiting on the client.
  void Stall(const std::string& name) {
    Enter(name, Phase::Reading, +1);
    Enter(name, Phase::Busy);
    Enter(name, Phase::Writing);
  }
  void Pass(std::chrono::milliseconds d) { now_ += d; }

  Table::Clock::time_point now_ = Table::Clock::time_point{} + 24h;
  Table table_{Bounds(), [this] { return now_; }};
  std::map<std::string, Table::Entry*> entries_;
  std::map<std::string, std::uint64_t> turns_;
};

TEST_F(WritingPhaseTest, TheCapTakesWaitingAnswersAfterTheIdle) {
  Admit("stalled first");
  Stall("stalled first");
  Pass(1s);
  Admit("stalled second");
  Stall("stalled second");
  Pass(1s);
  Admit("idle");
  Admit("busy");
  Enter("busy", Phase::Reading, +1);
  Enter("busy", Phase::Busy);
  Pass(1s);

  // Over the cap: the idle one goes, though both answers have waited longer.
  EXPECT_EQ(Admit("new1", 4), Names{"idle"});
  table_.Remove(*entries_.at("idle"), 0);
  Enter("new1", Phase::Reading, +1);
  Enter("new1", Phase::Busy);
  // With none idle but the newcomer: the answer that has waited longest.
  EXPECT_EQ(Admit("new2", 4), Names{"stalled first"});
  table_.Remove(*entries_.at("stalled first"), 0);
  // An idle one first again, then the other answer; the busy ones and the
  // newcomer never, however low the cap.
  EXPECT_EQ(Admit("new3", 0), (Names{"new2", "stalled second"}));
}

TEST_F(WritingPhaseTest, OutOfDescriptorsTheSameOrder) {
  Admit("stalled");
  Stall("stalled");
  Pass(1s);
  Admit("idle");
  auto room = table_.MakeRoom();
  ASSERT_TRUE(room.victim);
  EXPECT_EQ(*room.victim, "idle");
  table_.Remove(*entries_.at("idle"), 0);
  room = table_.MakeRoom();
  ASSERT_TRUE(room.victim);
  EXPECT_EQ(*room.victim, "stalled");
}

// The write bound counts from the moment the answer began to wait; an answer
// taken in time starts the connection's idle wait afresh, as the youngest.
TEST_F(WritingPhaseTest, TheSweepTakesAnswersOverTheWriteBound) {
  Admit("slow");
  Admit("fast");
  Admit("idle");
  Stall("slow");
  const std::uint64_t slowTurn = turns_["slow"];
  Stall("fast");
  auto swept = table_.Sweep();
  EXPECT_TRUE(swept.expired.empty());
  EXPECT_EQ(swept.next, now_ + 3s);  // the shortest bound is the period now
  Pass(2s);
  Enter("fast", Phase::Waiting, -1);  // taken whole
  Pass(1s);
  swept = table_.Sweep();
  ASSERT_EQ(swept.expired.size(), 1u);
  EXPECT_EQ(swept.expired[0].handle, "slow");
  EXPECT_EQ(swept.expired[0].turn, slowTurn);
  table_.Remove(*entries_.at("slow"), 0);  // its close ran
  // "fast" idles from its answer on: younger than "idle" at the cap, and
  // its idle bound counted from then.
  EXPECT_EQ(Admit("new", 2), Names{"idle"});
  Pass(9s);
  swept = table_.Sweep();
  ASSERT_EQ(swept.expired.size(), 1u);
  EXPECT_EQ(swept.expired[0].handle, "fast");
}

}  // namespace
}  // namespace http::internal
