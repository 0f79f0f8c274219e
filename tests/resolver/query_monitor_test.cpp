// The subscription to the query stream against a fake Monitor socket: what
// it asks for, what it counts, and what it does when the resolver restarts,
// refuses, breaks the wire, stalls, floods, or sends one enormous message.
#include "resolver/query_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/varlink_server.h"
#include "logger/capture.h"
#include "resolver/resolve_sockets.h"
#include "scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using fixtures::Message;
using fixtures::VarlinkAct;
using fixtures::VarlinkServer;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Compared with the whole call as text, so the order of the keys counts and an added field would
// fail the test.
constexpr const char* kSubscription =
    R"({"method":"io.systemd.Resolve.Monitor.SubscribeQueryResults","parameters":{},"more":true})";

// The first reply to a subscription. "continues" tells the client that more replies follow on the
// same call.
const VarlinkAct kReady = Message(R"({"parameters":{"ready":true},"continues":true})");
// Nothing more is sent, and the connection stays open.
const VarlinkAct kHold{"", 0ms, false, true};

// One reply of the stream, with a single question of type A. The extra text goes in unchanged
// after the question list, so it must start with a comma: ,"rcode":2 becomes a field of the
// parameters beside the state.
VarlinkAct Lookup(const std::string& state, const std::string& extra = "") {
  return Message(R"({"parameters":{"state":")" + state + R"(","question":[{"class":1,"type":1,"name":"a.test"}])" +
                 extra + R"(},"continues":true})");
}

// Each counted lookup has one state, so the sum over the states is the number of lookups counted.
std::uint64_t total(const resolver::QueryCounts::Snapshot& s) {
  std::uint64_t n = 0;
  for (auto c : s.states) n += c;
  return n;
}

// Turns a state's name into its slot in the counts. A name not in the list gives the last slot.
std::size_t state(std::string_view name) {
  for (std::size_t i = 0; i < resolver::kQueryStates.size(); ++i) {
    if (resolver::kQueryStates[i] == name) return i;
  }
  return resolver::kQueryStates.size() - 1;
}

// Counts messages, not occurrences, and matches any part of the text. "Query monitor subscribed
// at" therefore also finds the message that ends in "again".
int said(const logger::ScopedCapture& cap, const std::string& part) {
  int n = 0;
  for (const auto& m : cap.Messages()) n += m.find(part) != std::string::npos;
  return n;
}

// A Monitor socket that, once subscribed to, sends lookups without a pause
// until the subscriber goes.
class Firehose {
 public:
  // The socket listens before the constructor returns, so a subscriber can connect at once even if
  // the thread has not run yet.
  explicit Firehose(const std::filesystem::path& path) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // At most one byte less than the field is copied into a zeroed address, so the path stays
    // terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // On failure no thread is started, which is why the destructor asks whether there is one to
    // join.
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0) return;
    thread_ = std::thread([this] { run(); });
  }
  // The shutdown wakes a thread still waiting in accept. The descriptor is closed only after the
  // join, so the thread never uses a number that has been given to something else. A thread that
  // is already sending ends when its subscriber goes, and the join waits for that.
  ~Firehose() {
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  // The thread works on this very object and the destructor closes its descriptor, so there must
  // be no second one.
  Firehose(const Firehose&) = delete;
  Firehose& operator=(const Firehose&) = delete;

 private:
  void run() {
    // One connection is taken, and the thread ends with it.
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char call[4096];
    (void)::recv(fd, call, sizeof call, 0);
    // A thousand lookups per send keep the stream dense without a system call for each message.
    std::string chunk;
    for (int i = 0; i < 1000; ++i) chunk += Lookup("success").send;
    // With MSG_NOSIGNAL a subscriber that has gone makes send fail, which ends the loop, where
    // SIGPIPE would end the test program.
    bool open = ::send(fd, kReady.send.data(), kReady.send.size(), MSG_NOSIGNAL) > 0;
    while (open) open = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
    ::close(fd);
  }
  int listen_ = -1;
  std::thread thread_;
};

class QueryMonitorTest : public ::testing::Test {
 protected:
  void Serve(VarlinkServer::Handler handler) {
    // The old server has to go first: assigning alone would build the new one, on the same path,
    // while the old one still held it.
    server_.reset();
    server_ = std::make_unique<VarlinkServer>(Socket(), std::move(handler));
    // An ASSERT in a helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(server_->Ready());
  }
  std::filesystem::path Socket() const { return dir_.Path() / resolver::kMonitorSocket; }
  // Quick retries, so that the tests need not wait out the service's own.
  resolver::QueryMonitorOptions Options() const {
    resolver::QueryMonitorOptions o;
    o.dir = dir_.Path().string();
    o.retryMin = 20ms;
    o.retryMax = 200ms;
    // Longer than retryMax, so a refusal waits longer than any ordinary retry.
    o.retryRefused = 300ms;
    o.stall = 300ms;
    o.gather = 1ms;
    return o;
  }
  // Looks at a snapshot every 5 ms until the condition holds or the limit passes. A state that
  // comes and goes between two looks is missed, so conditions should be ones that last.
  template <class Done>
  bool Until(const resolver::QueryMonitor& m, Done done, std::chrono::milliseconds limit = 10s) {
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      if (done(m.Counts()->Read())) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  tarvik_test::ScratchDir dir_{"tarvik-query-monitor"};
  // Declared after the folder and so destroyed before it: the server goes while the folder of its
  // socket is still there.
  std::unique_ptr<VarlinkServer> server_;
};

TEST_F(QueryMonitorTest, SubscribesOnceAndCountsEveryLookupItIsSent) {
  logger::ScopedCapture cap;
  logger::SetLevel(logger::Level::Info);
  Serve([](const std::string&) {
    return std::vector<VarlinkAct>{kReady,
                                   Lookup("success"),
                                   Lookup("rcode-failure", R"(,"rcode":2)"),
                                   Lookup("rcode-failure", R"(,"rcode":3)"),
                                   Lookup("timeout"),
                                   Lookup("dnssec-failed", R"(,"result":"no-signature")"),
                                   kHold};
  });
  resolver::QueryMonitor m(Options());
  EXPECT_FALSE(m.Counts()->Read().up);
  ASSERT_TRUE(m.Start());
  // The server holds the connection after the fifth lookup, so the counts read next no longer
  // change.
  ASSERT_TRUE(Until(m, [](const auto& s) { return total(s) == 5; }));
  const auto s = m.Counts()->Read();
  EXPECT_TRUE(s.up);
  EXPECT_EQ(s.states[state("success")], 1u);
  EXPECT_EQ(s.states[state("rcode-failure")], 2u);
  EXPECT_EQ(s.states[state("timeout")], 1u);
  EXPECT_EQ(s.states[state("dnssec-failed")], 1u);
  // The slot is the code less one: rcode 2 is counted in slot 1, rcode 3 in slot 2.
  EXPECT_EQ(s.rcodes[1], 1u);         // SERVFAIL
  EXPECT_EQ(s.rcodes[2], 1u);         // NXDOMAIN
  EXPECT_EQ(s.dnssecResults[3], 1u);  // no-signature
  EXPECT_EQ(s.questions[0], 5u);      // A
  EXPECT_EQ(s.reconnects, 0u);
  EXPECT_EQ(s.dropped, 0u);
  m.Stop();
  // Stopping clears the flag, but the counts stay readable.
  EXPECT_FALSE(m.Counts()->Read().up);
  // One call, more replies asked for, no interactive authentication.
  EXPECT_THAT(server_->Calls(), ::testing::ElementsAre(kSubscription));
  EXPECT_EQ(server_->Connections(), 1);
  EXPECT_EQ(said(cap, "Query monitor subscribed at " + Socket().string()), 1);
  // Less severe levels compare greater, so this allows no warning and no error in a normal run.
  for (const auto& e : cap.Entries()) EXPECT_GT(e.level, logger::Level::Warn) << e.message;
}

TEST_F(QueryMonitorTest, ARestartedResolverIsSubscribedToAgainAndTheCountsGoOn) {
  logger::ScopedCapture cap;
  logger::SetLevel(logger::Level::Info);
  Serve([](const std::string&) {
    return std::vector<VarlinkAct>{kReady, Lookup("success"), Lookup("success"), kHold};
  });
  resolver::QueryMonitor m(Options());
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(Until(m, [](const auto& s) { return total(s) == 2; }));
  // Gone, and its socket with it, for a while; then a new one.
  server_->Stop();
  // The loss must be noticed before the new server starts, so that the pause below falls wholly
  // within the outage.
  ASSERT_TRUE(Until(m, [](const auto& s) { return !s.up; }));
  std::this_thread::sleep_for(300ms);
  // Losing the subscription does not reset what was counted.
  EXPECT_EQ(total(m.Counts()->Read()), 2u);
  Serve([](const std::string&) {
    return std::vector<VarlinkAct>{kReady, Lookup("timeout"), Lookup("aborted"), Lookup("success"), kHold};
  });
  // Two lookups from the first server and three from the second make five.
  ASSERT_TRUE(Until(m, [](const auto& s) { return total(s) == 5 && s.up; }));
  m.Stop();
  const auto s = m.Counts()->Read();
  EXPECT_EQ(s.states[state("success")], 3u);
  // Counts subscriptions regained, not tries: those that failed during the pause add nothing.
  EXPECT_EQ(s.reconnects, 1u);
  EXPECT_EQ(said(cap, "Query monitor lost its subscription at " + Socket().string() + ": the server closed"), 1);
  EXPECT_EQ(said(cap, "Query monitor subscribed at " + Socket().string() + " again"), 1);
  EXPECT_EQ(said(cap, "Query monitor cannot subscribe"), 0);  // the retries in between are debug lines
}

TEST_F(QueryMonitorTest, NoSocketYetIsSaidOnceAndTriedWithPausesUntilThereIsOne) {
  logger::ScopedCapture cap;
  // Debug, because the repeated failures are logged below Info and the test counts them.
  logger::SetLevel(logger::Level::Debug);
  auto o = Options();
  o.retryMin = 10ms;
  o.retryMax = 80ms;
  resolver::QueryMonitor m(o);
  ASSERT_TRUE(m.Start());
  std::this_thread::sleep_for(600ms);
  // 10, 20, 40 then 80 ms apart: about ten tries in 600 ms, not hundreds.
  const int tries = said(cap, "Query monitor cannot subscribe at " + Socket().string());
  // With no delays the tries fall at 0, 10, 30, 70, 150, 230, 310, 390, 470 and 550 ms, which is
  // ten. The bounds leave room for a slow machine, yet a retry without pauses would go far beyond
  // them.
  EXPECT_GE(tries, 5);
  EXPECT_LE(tries, 14);
  Serve([](const std::string&) { return std::vector<VarlinkAct>{kReady, Lookup("success"), kHold}; });
  ASSERT_TRUE(Until(m, [](const auto& s) { return total(s) == 1 && s.up; }));
  m.Stop();
  EXPECT_EQ(m.Counts()->Read().reconnects, 0u);  // the first subscription is none
  int warned = 0;
  for (const auto& e : cap.Entries()) {
    // Of all the failed tries only one may be a warning, and it has to give the reason.
    if (e.level != logger::Level::Warn) continue;
    ++warned;
    EXPECT_THAT(e.message, HasSubstr("no such file or directory"));
  }
  EXPECT_EQ(warned, 1);
  EXPECT_EQ(said(cap, "Query monitor subscribed at "), 1);
}

TEST_F(QueryMonitorTest, ARefusalIsSaidOnceTriedAgainSparinglyAndTheGrantSaidToo) {
  // Refused outright; or, with polkit running, only to a person who types a
  // password, which a service never does.
  for (const char* error : {"org.varlink.service.PermissionDenied", "io.systemd.InteractiveAuthenticationRequired"}) {
    SCOPED_TRACE(error);
    // A new capture for each error, so the warnings of one round are not counted in the next.
    logger::ScopedCapture cap;
    logger::SetLevel(logger::Level::Info);
    // Held by a shared pointer, so that every copy of the handler counts down the same number.
    auto refusals = std::make_shared<std::atomic<int>>(3);
    Serve([refusals, error](const std::string&) {
      // The value before the decrement decides: 3, 2 and 1 are refused, 0 is granted. The fourth
      // connection is therefore the first to succeed.
      if ((*refusals)-- > 0) return std::vector<VarlinkAct>{Message(std::string(R"({"error":")") + error + R"("})")};
      return std::vector<VarlinkAct>{kReady, Lookup("success"), kHold};
    });
    resolver::QueryMonitor m(Options());
    ASSERT_TRUE(m.Start());
    ASSERT_TRUE(Until(m, [](const auto& s) { return total(s) == 1; }));
    m.Stop();
    // Three refusals 300 ms apart, then the grant.
    EXPECT_EQ(server_->Connections(), 4);
    const auto s = m.Counts()->Read();
    // A subscription that was refused was never held, so the grant is a first one and no
    // reconnect.
    EXPECT_EQ(s.reconnects, 0u);
    int warned = 0;
    for (const auto& e : cap.Entries()) {
      if (e.level != logger::Level::Warn) continue;
      ++warned;
      // The warning has to name the socket, the error received and the polkit action, so that an
      // administrator can see what to allow.
      EXPECT_THAT(e.message, HasSubstr("systemd-resolved refuses its query stream (" + Socket().string() + ")"));
      EXPECT_THAT(e.message, HasSubstr(error));
      EXPECT_THAT(e.message, HasSubstr("org.freedesktop.resolve1.subscribe-query-results"));
    }
    EXPECT_EQ(warned, 1);
    EXPECT_EQ(said(cap, "systemd-resolved accepts the query stream at " + Socket().string() + " now"), 1);
    server_.reset();
  }
}

TEST_F(QueryMonitorTest, GarbageOrAStreamThatEndsIsSubscribedToAgain) {
  // In turn: text that is not JSON, bytes that are not text, JSON that is not an object, a reply
  // without "continues", and a closed connection. A zero byte ends each message on the wire, so
  // the broken ones arrive whole and are judged by their content.
  const std::vector<VarlinkAct> breaks[] = {
      {kReady, Lookup("success"), {std::string("{\"parameters\": nope}") + '\0'}},
      {kReady, Lookup("success"), {std::string("\xff\xfe", 2) + '\0'}},
      {kReady, Lookup("success"), {std::string("[1,2,3]") + '\0'}},
      // The last reply: the resolver ended the subscription.
      {kReady, Lookup("success"), Message(R"({"parameters":{"state":"success"}})")},
      {kReady, Lookup("success"), {"", 0ms, true}},
  };
  for (const auto& acts : breaks) {
    SCOPED_TRACE(acts.back().send);
    // Every connection gets the same replies, so each new subscription breaks in the same way.
    Serve([acts](const std::string&) { return acts; });
    resolver::QueryMonitor m(Options());
    ASSERT_TRUE(m.Start());
    // Two reconnects mean that the break was survived twice, over at least three connections.
    ASSERT_TRUE(Until(m, [](const auto& s) { return s.reconnects >= 2; }));
    m.Stop();
    EXPECT_GE(server_->Connections(), 3);
    const auto s = m.Counts()->Read();
    // What came before the break on each connection was counted.
    EXPECT_GE(s.states[state("success")], s.reconnects + 1);
    // A broken stream is no dropped message: that count is for messages passed over while the
    // connection is kept.
    EXPECT_EQ(s.dropped, 0u);
  }
}

TEST_F(QueryMonitorTest, AHalfMessageThatStallsOrASilentResolverIsGivenUpOn) {
  // The first stream stops inside a message, with no zero byte to end it; the second never sends
  // the ready reply.
  const std::vector<VarlinkAct> stalls[] = {
      {kReady, Lookup("success"), {R"({"parameters":{"state":"succ)"}, kHold},
      // Takes the subscription and never answers it.
      {kHold},
  };
  for (const auto& acts : stalls) {
    Serve([acts](const std::string&) { return acts; });
    resolver::QueryMonitor m(Options());
    ASSERT_TRUE(m.Start());
    // Given up after 300 ms each time, and tried again.
    for (auto until = Clock::now() + 5s; server_->Connections() < 3 && Clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    // Three connections mean that the subscriber gave up at least twice. The counts cannot show
    // this for a server that sends nothing, so the connections are watched instead.
    EXPECT_GE(server_->Connections(), 3);
    const auto before = Clock::now();
    m.Stop();
    EXPECT_LT(Clock::now() - before, 500ms);
    EXPECT_FALSE(m.Counts()->Read().up);
  }
}

TEST_F(QueryMonitorTest, AMessageOfManyMegabytesIsDroppedAndCountedAndTheConnectionKept) {
  // A lookup whose name runs to 8 MiB, valid JSON, then an ordinary one.
  const std::string huge = R"({"parameters":{"state":"success","question":[{"class":1,"type":1,"name":")" +
                           std::string(8 << 20, 'a') + R"("}]},"continues":true})";
  // The long lookup and the reply without a state come before the ordinary one. Messages are
  // handled in order, so once that one is counted both others have been dealt with.
  Serve([huge](const std::string&) {
    return std::vector<VarlinkAct>{kReady, Message(huge), Message(R"({"parameters":{"unknown":1},"continues":true})"),
                                   Lookup("rcode-failure", R"(,"rcode":5)"), kHold};
  });
  resolver::QueryMonitor m(Options());
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(Until(m, [](const auto& s) { return total(s) == 1; }));
  m.Stop();
  const auto s = m.Counts()->Read();
  EXPECT_EQ(s.states[state("rcode-failure")], 1u);
  EXPECT_EQ(s.rcodes[4], 1u);  // REFUSED
  // The long message says "success" near its start, but a message that is dropped adds to no
  // state.
  EXPECT_EQ(s.states[state("success")], 0u);
  // The long one and the one that is no lookup's.
  EXPECT_EQ(s.dropped, 2u);
  EXPECT_EQ(server_->Connections(), 1);
  EXPECT_EQ(s.reconnects, 0u);
}

TEST_F(QueryMonitorTest, AFloodIsCountedWholeWhileReadersReadAndTheStopIsPrompt) {
  constexpr int kLookups = 100000;
  std::string flood;
  // Odd numbers are successes and even ones timeouts, so each state must end at exactly 50000. All
  // go out as one block of bytes, and reads may end in the middle of a message.
  for (int i = 0; i < kLookups; ++i) flood += Lookup(i % 2 ? "success" : "timeout").send;
  Serve([flood](const std::string&) { return std::vector<VarlinkAct>{kReady, {flood}, kHold}; });
  resolver::QueryMonitor m(Options());
  ASSERT_TRUE(m.Start());
  std::atomic<bool> done{false};
  std::atomic<int> wentBack{0};
  // Reads all the while the monitor is counting. The total may stand still between two reads but
  // must never fall, which a snapshot taken halfway through an update could cause.
  std::thread reader([&] {
    std::uint64_t last = 0;
    while (!done) {
      const auto n = total(m.Counts()->Read());
      if (n < last) ++wentBack;
      last = n;
    }
  });
  // Kept in a variable and checked after the join: an ASSERT here would return while the reader
  // still ran, and destroying a running std::thread ends the program.
  const bool whole = Until(
      m, [](const auto& s) { return total(s) == kLookups; }, 60s);
  done = true;
  reader.join();
  EXPECT_TRUE(whole) << total(m.Counts()->Read());
  EXPECT_EQ(wentBack.load(), 0);
  EXPECT_EQ(m.Counts()->Read().states[state("timeout")], kLookups / 2u);

  // And stopped in the middle of one that never ends.
  server_.reset();
  Firehose hose(Socket());
  resolver::QueryMonitor busy(Options());
  ASSERT_TRUE(busy.Start());
  // More than a hundred thousand counted shows that the stream is in full flow when the stop
  // comes.
  ASSERT_TRUE(Until(busy, [](const auto& s) { return total(s) > 100000; }));
  const auto before = Clock::now();
  busy.Stop();
  EXPECT_LT(Clock::now() - before, 500ms);
}

TEST_F(QueryMonitorTest, TheStopIsPromptWhileSubscribedOrWaitingToTryAgain) {
  Serve([](const std::string&) { return std::vector<VarlinkAct>{kReady, kHold}; });
  {
    resolver::QueryMonitor m(Options());
    ASSERT_TRUE(m.Start());
    // Once subscribed, the monitor has nothing to read, so the stop has to interrupt a quiet wait.
    ASSERT_TRUE(Until(m, [](const auto& s) { return s.up; }));
    const auto before = Clock::now();
    m.Stop();
    EXPECT_LT(Clock::now() - before, 200ms);
  }
  server_->Stop();
  {
    // The service's own pauses: the stop does not wait for the next try.
    resolver::QueryMonitorOptions o;
    // Only the folder is set; the pauses keep their defaults.
    o.dir = dir_.Path().string();
    resolver::QueryMonitor m(o);
    ASSERT_TRUE(m.Start());
    // Time for the first tries to fail, so that the stop comes while the monitor is waiting for
    // the next one.
    std::this_thread::sleep_for(700ms);
    const auto before = Clock::now();
    m.Stop();
    EXPECT_LT(Clock::now() - before, 200ms);
  }
}

}  // namespace
