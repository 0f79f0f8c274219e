/*
 * Drives a varlink client connection against a scripted server on a Unix socket in a scratch
 * directory. The server's handler turns each call it reads into a list of acts: bytes to send, a
 * delay, a close or a silence. The client side connects, sends and receives under absolute
 * deadlines, and the tests check the decoded reply or the exact error text and kind. Messages end
 * in a NUL byte, so much of the code is about where that byte falls: several in one write, one cut
 * in pieces, one that comes too late or not at all.
 */
#include "varlink/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "fixtures/varlink_server.h"
#include "scratch_dir.h"
#include "varlink/framing.h"

namespace {

using namespace std::chrono_literals;
using fixtures::Message;
using fixtures::VarlinkAct;
using fixtures::VarlinkServer;
using varlink::Connection;
using varlink::Json;
using Clock = std::chrono::steady_clock;

// Built by count, because a string made from the literal "\0" would stop at the NUL and be empty.
const std::string kNul(1, '\0');

// A new fixture, and with it a scratch directory object, is made for each test, so the socket name
// can stay fixed.
class VarlinkWire : public ::testing::Test {
 protected:
  // Gives the same path on each call within a test, which is how a later server or a bare socket
  // takes the place of an earlier one.
  std::string Socket() const { return (dir_.Path() / "io.test").string(); }
  tarvik_test::ScratchDir dir_{"tarvik-varlink"};
};

TEST_F(VarlinkWire, ACallItsReplyAndAnErrorAsAValue) {
  VarlinkServer server(Socket(), [](const std::string& call) -> std::vector<VarlinkAct> {
    // The quotes are part of the search, so the match is on the whole method name and not on a
    // longer name that contains it.
    if (call.find("\"io.test.Fail\"") != std::string::npos) {
      return {Message(R"({"error":"io.test.NoSuchThing","parameters":{"what":"x"}})")};
    }
    return {Message(R"({"parameters":{"answer":42,"text":"caf\u00e9"}})")};
  });
  ASSERT_TRUE(server.Ready());
  auto c = Connection::Connect(Socket(), Clock::now() + 2s);
  ASSERT_TRUE(c) << c.error().Text();
  // The members go out in the order given here, name before flags, and the byte comparison further
  // down depends on that.
  auto r = c->Call("io.test.Ask", Json(Json::Object{{"name", Json("n1.example")}, {"flags", Json(4096)}}),
                   Clock::now() + 2s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->error);
  EXPECT_FALSE(r->continues);
  EXPECT_EQ(r->parameters.Find("answer")->AsInt(), 42);
  EXPECT_EQ(*r->parameters.Find("text")->AsString(), "caf\xC3\xA9");

  // The same connection takes the next call; the error is a reply like any.
  auto e = c->Call("io.test.Fail", Json(Json::Object{}), Clock::now() + 2s);
  // The result itself is a success, as the exchange worked. The server's refusal is found in the
  // reply's error member.
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->error, "io.test.NoSuchThing");
  EXPECT_EQ(*e->parameters.Find("what")->AsString(), "x");

  // What went over the wire, byte for byte.
  EXPECT_THAT(server.Calls(),
              ::testing::ElementsAre(R"({"method":"io.test.Ask","parameters":{"name":"n1.example","flags":4096}})",
                                     R"({"method":"io.test.Fail","parameters":{}})"));
  // One accepted connection for two calls shows that the client did not reconnect between them.
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(VarlinkWire, MoreRepliesUntilOneDoesNotContinue) {
  // The third reply has its members the other way round, so decoding must not depend on their
  // order.
  VarlinkServer server(Socket(), [](const std::string&) -> std::vector<VarlinkAct> {
    // Three replies in one write, then one a little later.
    return {{R"({"parameters":{"n":1},"continues":true})" + kNul + R"({"parameters":{"n":2},"continues":true})" + kNul +
             R"({"continues":true,"parameters":{"n":3}})" + kNul},
            {Message(R"({"parameters":{"n":4}})").send, 50ms}};
  });
  ASSERT_TRUE(server.Ready());
  auto c = Connection::Connect(Socket(), Clock::now() + 2s);
  ASSERT_TRUE(c);
  // The more flag puts "more":true in the call, which asks for a series of replies. Send does not
  // wait for one, so each is fetched with Receive.
  ASSERT_TRUE(c->Send("io.test.Subscribe", Json(Json::Object{}), Clock::now() + 2s, /*more=*/true));
  std::vector<std::int64_t> seen;
  for (;;) {
    // The first read may bring in three replies together. Those behind the first must be kept for
    // the next calls, or 2 and 3 would be lost.
    auto r = c->Receive(Clock::now() + 2s);
    ASSERT_TRUE(r) << r.error().Text();
    seen.push_back(*r->parameters.Find("n")->AsInt());
    // The fourth reply has no continues member, which counts as false and ends the loop.
    if (!r->continues) break;
  }
  EXPECT_THAT(seen, ::testing::ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(server.Calls(), ::testing::ElementsAre(R"({"method":"io.test.Subscribe","parameters":{},"more":true})"));
}

TEST_F(VarlinkWire, ARepliesCutAnywhereReadTheSame) {
  const std::string wire =
      R"({"parameters":{"s":"\ud83d\ude00","a":[1,2,3]},"continues":true})" + kNul + R"({"parameters":{}})" + kNul;
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, wire.size()}) {
    varlink::MessageReader reader(1024);
    std::vector<std::string> messages;
    for (std::size_t i = 0; i < wire.size(); i += chunk) {
      reader.Append(std::string_view(wire).substr(i, chunk));
      while (auto f = reader.Next()) messages.push_back(f->text);
    }
    ASSERT_EQ(messages.size(), 2u) << chunk;
    // The wire text ends in a NUL, so no begun message may be left in the reader.
    EXPECT_FALSE(reader.Partial());
    auto r = varlink::DecodeReply(messages[0]);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->continues);
    // The two escapes are one surrogate pair: 0x10000 + (0x3D << 10) + 0x200 is 0x1F600, which
    // takes four bytes in UTF-8.
    EXPECT_EQ(*r->parameters.Find("s")->AsString(), "\xF0\x9F\x98\x80");
  }
}

TEST_F(VarlinkWire, FailuresOfTheConnectionAreErrors) {
  struct Case {
    const char* what;
    std::vector<VarlinkAct> acts;
    const char* error;
  };
  // An act with true in third place closes the connection after its bytes. Closing before any byte
  // and closing inside a reply have different texts.
  const Case cases[] = {
      {"closed before answering", {{"", 0ms, true}}, "the server closed the connection"},
      {"half a reply, then closed",
       {{R"({"parameters":{"a")", 0ms, true}},
       "the server closed the connection inside a reply"},
      {"garbage", {Message("this is no JSON")}, "not a varlink reply: invalid JSON at byte 0: not a JSON value"},
      {"not an object", {Message("[1,2]")}, "not a varlink reply: not a JSON object"},
      {"error of the wrong kind", {Message(R"({"error":7})")}, "not a varlink reply: \"error\" is not a string"},
      {"parameters of the wrong kind",
       {Message(R"({"parameters":[]})")},
       "not a varlink reply: \"parameters\" is not an object"},
      {"continues of the wrong kind",
       {Message(R"({"parameters":{},"continues":"yes"})")},
       "not a varlink reply: \"continues\" is not true or false"},
  };
  for (const auto& c : cases) {
    // Each case has its own server and connection, since some of them leave the connection closed.
    // The handler refers to c, which outlives the server.
    VarlinkServer server(Socket(), [&](const std::string&) { return c.acts; });
    ASSERT_TRUE(server.Ready());
    auto conn = Connection::Connect(Socket(), Clock::now() + 2s);
    ASSERT_TRUE(conn) << c.what;
    auto r = conn->Call("io.test.Ask", Json(Json::Object{}), Clock::now() + 2s);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Text(), c.error) << c.what;
    // Ordinary sets these failures apart from a deadline that ran out, which has a kind of its
    // own.
    EXPECT_EQ(r.error().kind, utils::ErrorKind::Ordinary) << c.what;
  }
  // A reply without parameters, or with null for them, has an empty object.
  VarlinkServer server(Socket(), [](const std::string&) {
    // Both messages answer the one call, so the second round of the loop below only receives.
    // Calling again there would have the server answer with two more.
    return std::vector<VarlinkAct>{Message("{}"), Message(R"({"parameters":null})")};
  });
  auto conn = Connection::Connect(Socket(), Clock::now() + 2s);
  ASSERT_TRUE(conn);
  for (int i = 0; i < 2; ++i) {
    auto r =
        i == 0 ? conn->Call("io.test.Ask", Json(Json::Object{}), Clock::now() + 2s) : conn->Receive(Clock::now() + 2s);
    ASSERT_TRUE(r) << r.error().Text();
    // AsObject gives a pointer that is null for other kinds of value, so it is checked before the
    // next line follows it.
    ASSERT_NE(r->parameters.AsObject(), nullptr);
    EXPECT_TRUE(r->parameters.AsObject()->empty());
  }
}

TEST_F(VarlinkWire, AStalledServerCostsTheDeadlineAndNoMore) {
  // Accepts, reads the call, answers nothing.
  VarlinkServer silent(Socket(), [](const std::string&) { return std::vector<VarlinkAct>{{"", 0ms, false, true}}; });
  ASSERT_TRUE(silent.Ready());
  auto c = Connection::Connect(Socket(), Clock::now() + 2s);
  ASSERT_TRUE(c);
  const auto start = Clock::now();
  // The deadline is counted from start, so the time measured can be held against the same 200 ms.
  auto r = c->Call("io.test.Ask", Json(Json::Object{}), start + 200ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, utils::ErrorKind::DeadlineExceeded);
  EXPECT_EQ(r.error().Text(), "receive: deadline exceeded");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1s);

  // Half a reply and then silence: the same.
  VarlinkServer half((dir_.Path() / "half").string(), [](const std::string&) {
    // The text breaks off after a colon and has no NUL, so the reply stays incomplete. This server
    // has a path of its own because the silent one is still running.
    return std::vector<VarlinkAct>{{R"({"parameters":{"a":)", 0ms, false, true}};
  });
  auto h = Connection::Connect(half.Path(), Clock::now() + 2s);
  ASSERT_TRUE(h);
  auto hr = h->Call("io.test.Ask", Json(Json::Object{}), Clock::now() + 200ms);
  ASSERT_FALSE(hr);
  EXPECT_EQ(hr.error().kind, utils::ErrorKind::DeadlineExceeded);
}

TEST_F(VarlinkWire, AHugeReplyIsBoundedNotBuffered) {
  // Eight megabytes in one string, then its end: over a 64 KiB bound.
  const std::string huge = R"({"parameters":{"s":")" + std::string(8 << 20, 'x') + "\"}}" + kNul;
  // Two connections use this server, the bounded one and the skipping one, and the method name
  // decides which reply is sent.
  VarlinkServer server(Socket(), [&](const std::string& call) {
    if (call.find("Small") != std::string::npos)
      return std::vector<VarlinkAct>{Message(R"({"parameters":{"ok":true}})")};
    return std::vector<VarlinkAct>{{huge}};
  });
  ASSERT_TRUE(server.Ready());
  // 64 << 10 is 65536, the figure that the error text names.
  varlink::ConnectionOptions bounded{64 << 10};
  auto c = Connection::Connect(Socket(), Clock::now() + 2s, bounded);
  ASSERT_TRUE(c);
  const auto start = Clock::now();
  auto r = c->Call("io.test.Huge", Json(Json::Object{}), Clock::now() + 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "a reply longer than 65536 bytes");
  // It gave up as soon as the bound was passed, not at the end of the reply.
  EXPECT_LT(Clock::now() - start, 2s);

  // Without end (no NUL ever), within a deadline: the same, never more memory.
  VarlinkServer endless((dir_.Path() / "endless").string(), [](const std::string&) {
    // Eight megabytes of blanks would be harmless to a JSON parser, but the bound counts raw bytes
    // before there is a message to parse.
    return std::vector<VarlinkAct>{{std::string(4 << 20, ' ')}, {std::string(4 << 20, ' ')}};
  });
  auto e = Connection::Connect(endless.Path(), Clock::now() + 2s, bounded);
  ASSERT_TRUE(e);
  auto er = e->Call("io.test.Huge", Json(Json::Object{}), Clock::now() + 5s);
  ASSERT_FALSE(er);
  EXPECT_EQ(er.error().Text(), "a reply longer than 65536 bytes");

  // A stream that skips what is too large keeps the connection and reads on.
  varlink::ConnectionOptions skipping{64 << 10, varlink::Oversized::Skip};
  auto s = Connection::Connect(Socket(), Clock::now() + 2s, skipping);
  ASSERT_TRUE(s);
  // Both calls are sent before anything is received. The one Receive must pass over the huge reply
  // up to its NUL, count it as skipped and return the small one.
  ASSERT_TRUE(s->Send("io.test.Huge", Json(Json::Object{}), Clock::now() + 2s));
  ASSERT_TRUE(s->Send("io.test.Small", Json(Json::Object{}), Clock::now() + 2s));
  auto sr = s->Receive(Clock::now() + 5s);
  ASSERT_TRUE(sr) << sr.error().Text();
  EXPECT_EQ(sr->parameters.Find("ok")->AsBool(), true);
  EXPECT_EQ(s->Skipped(), 1u);
}

TEST_F(VarlinkWire, AnEndlessStreamWithoutNulStopsAtTheDeadline) {
  // Data without pause and never a NUL: poll never times out, yet the wait
  // ends at the deadline.
  VarlinkServer flood(Socket(), [](const std::string&) {
    std::vector<VarlinkAct> acts;
    // 2000 blocks of 64 KiB make 125 MiB, far over the 1 MiB bound set below.
    for (int i = 0; i < 2000; ++i) acts.push_back({std::string(64 << 10, 'x')});
    return acts;
  });
  ASSERT_TRUE(flood.Ready());
  // Skip matters here: passing the bound is then no error, which leaves the deadline to end the
  // call.
  auto c = Connection::Connect(Socket(), Clock::now() + 2s, {1 << 20, varlink::Oversized::Skip});
  ASSERT_TRUE(c);
  const auto start = Clock::now();
  auto r = c->Call("io.test.Flood", Json(Json::Object{}), start + 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, utils::ErrorKind::DeadlineExceeded);
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(VarlinkWire, ConnectFailuresCarryTheirErrno) {
  // No server has been started yet, so there is no file at the path.
  auto missing = Connection::Connect(Socket(), Clock::now() + 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().Text(), "connect " + Socket() + ": no such file or directory");

  // A socket file nobody listens on any more.
  {
    VarlinkServer gone(Socket(), [](const std::string&) { return std::vector<VarlinkAct>{}; });
    ASSERT_TRUE(gone.Ready());
    gone.Stop();
  }
  {
    // Binding creates the socket file and closing the descriptor does not remove it, so the
    // connect finds a file with no listener: ECONNREFUSED, not ENOENT.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // One byte less than the array is copied into a zeroed struct, so the path stays terminated.
    std::strncpy(a.sun_path, Socket().c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);  // bound, never listening
  }
  auto refused = Connection::Connect(Socket(), Clock::now() + 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ECONNREFUSED);

  // On Linux a Unix socket path has 108 bytes of room, so 200 characters cannot fit.
  EXPECT_EQ(Connection::Connect(std::string(200, 'x'), Clock::now() + 1s).error().code, ENAMETOOLONG);
}

TEST_F(VarlinkWire, AnEventLoopDrivesItWithoutBlocking) {
  VarlinkServer server(Socket(), [](const std::string&) {
    // The first part has no NUL and wakes the client without completing a reply. The rest follows
    // 100 ms later.
    return std::vector<VarlinkAct>{{R"({"parameters":)", 0ms}, {R"({"x":1}})" + kNul, 100ms}};
  });
  ASSERT_TRUE(server.Ready());
  auto c = Connection::Connect(Socket(), Clock::now() + 2s);
  ASSERT_TRUE(c);
  // Queue only stores the call, so Writing stays true until Flush has handed the bytes to the
  // socket.
  c->Queue("io.test.Ask", Json(Json::Object{}));
  EXPECT_TRUE(c->Writing());
  ASSERT_TRUE(c->Flush());
  EXPECT_FALSE(c->Writing());
  // Nothing yet: the call returns at once.
  const auto start = Clock::now();
  auto none = c->TryReceive();
  ASSERT_TRUE(none);
  // The outer result says whether the connection failed, the inner optional whether a whole reply
  // is there. Empty inside a success means try again later.
  EXPECT_FALSE(*none);
  EXPECT_LT(Clock::now() - start, 50ms);
  std::optional<varlink::Reply> got;
  // One poll is not enough, since it can return for the first half alone. The time limit keeps a
  // lost second half from looping for ever.
  while (!got && Clock::now() - start < 2s) {
    pollfd p{c->Fd(), POLLIN, 0};
    // A poll that times out returns 0 and is accepted, and the loop goes round again. Only -1
    // fails the test.
    ASSERT_GE(::poll(&p, 1, 1000), 0);
    auto r = c->TryReceive();
    ASSERT_TRUE(r) << r.error().Text();
    got = std::move(*r);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->parameters.Find("x")->AsInt(), 1);
}

}  // namespace
