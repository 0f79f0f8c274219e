#include "web/basic_auth.h"

#include <crypt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/beast/core/detail/base64.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logger/capture.h"

namespace {

using namespace std::chrono_literals;

// A real bcrypt hash; cost 4 keeps each run near a millisecond.
std::string bcrypt(const std::string& password, int cost = 4, const char* prefix = "$2b$") {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libcrypt takes the salt from the system, so hashing one
  // password twice gives different texts. Failure yields an empty string, which callers can test
  // for.
  if (crypt_gensalt_rn(prefix, static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) == nullptr) {
    return "";
  }
  return web::CryptHash(password, setting).value_or("");
}

// Encoded by Beast, not by the code under test.
std::string base64(const std::string& text) {
  std::string out(boost::beast::detail::base64::encoded_size(text.size()), '\0');
  // encoded_size gives the room needed; encode returns what it really wrote, and the string is cut
  // to that.
  out.resize(boost::beast::detail::base64::encode(out.data(), text.data(), text.size()));
  return out;
}

std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + base64(user + ":" + password);
}

// Counts the hasher's calls and keeps the settings it was given.
struct Recorder {
  // Guards settings, because the hasher may run on several checking threads at once.
  std::mutex mu;
  std::vector<std::string> settings;

  // The returned function points back to this Recorder, which must therefore outlive every
  // BasicAuth that uses it.
  web::PasswordHasher Hasher() {
    return [this](const std::string& password, const std::string& setting) {
      {
        // Held only for the push_back; keeping it during CryptHash would make parallel checks hash
        // one after another.
        std::lock_guard lock(mu);
        settings.push_back(setting);
      }
      return web::CryptHash(password, setting);
    };
  }
  std::string Last() {
    std::lock_guard lock(mu);
    return settings.empty() ? "" : settings.back();
  }
};

TEST(ParseBasicAuthorization, TakesOnlyWellFormedBasicCredentials) {
  struct Case {
    std::string value;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // The length of 9 keeps the embedded NUL and what follows it; without it the string would end
  // after "al".
  const std::string nul("al\0ice:pw", 9);
  // The scheme matches in any case, and blanks around the encoded part are ignored, but not inside
  // it. The first colon splits the pair, so "pa:ss" stays whole as a password. The padding rows
  // follow from length: "al:p" is 4 bytes and needs two pads, "ali:p" is 5 and needs one, "alic:p"
  // is 6 and needs none.
  const Case cases[] = {
      {basic("alice", "pw"), std::pair{"alice", "pw"}},
      {"basic " + base64("alice:pw"), std::pair{"alice", "pw"}},
      {"BASIC\t  " + base64("alice:pw") + "  ", std::pair{"alice", "pw"}},
      {basic("alice", "pa:ss"), std::pair{"alice", "pa:ss"}},
      {basic("", "pw"), std::pair{"", "pw"}},
      {basic("alice", ""), std::pair{"alice", ""}},
      {basic("al", "p"), std::pair{"al", "p"}},    // two pads
      {basic("ali", "p"), std::pair{"ali", "p"}},  // one pad
      {basic("alic", "p"), std::pair{"alic", "p"}},
      {"", std::nullopt},
      {"Basic", std::nullopt},
      {"Basic ", std::nullopt},
      {"Bearer " + base64("alice:pw"), std::nullopt},
      {"Basic" + base64("alice:pw"), std::nullopt},
      {"Basic " + base64("alice"), std::nullopt},  // no colon
      {"Basic YWxpY2U6cHc", std::nullopt},         // pad left out
      {"Basic YWxp Y2U6cHc=", std::nullopt},
      {"Basic YWxpY2U6cHc=!", std::nullopt},
      {"Basic YW=pY2U6cHc=", std::nullopt},
      {"Basic ====", std::nullopt},
      {"Basic YWxpY2U6cHc-", std::nullopt},
      {"Basic " + base64(nul), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = web::ParseBasicAuthorization(c.value);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.value;
    // The assertion above has shown that both sides are empty here, so there is nothing further to
    // compare.
    if (!got) continue;
    EXPECT_EQ(got->user, c.want->first) << c.value;
    EXPECT_EQ(got->password, c.want->second) << c.value;
  }
}

class BasicAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    users_ = {{"alice", bcrypt("right")}, {"bob", bcrypt("builder", 5, "$2y$")}, {"carol", bcrypt("c", 4, "$2a$")}};
    for (const auto& [user, hash] : users_) ASSERT_FALSE(hash.empty()) << user;
    auto made = web::NewBasicAuth(users_, recorder_.Hasher());
    ASSERT_TRUE(made.ok()) << made.error().Text();
    auth_ = *made;
  }

  std::map<std::string, std::string> users_;
  // Declared before auth_ and so destroyed after it, as the hasher inside auth_ refers to this
  // object.
  Recorder recorder_;
  std::shared_ptr<const web::BasicAuth> auth_;
};

TEST_F(BasicAuthTest, RightWrongUnknownAndMalformed) {
  struct Case {
    std::string header;
    bool allowed;
    int runs;  // bcrypt runs it costs
  };
  const Case cases[] = {
      {basic("alice", "right"), true, 1},
      {basic("bob", "builder"), true, 1},  // $2y$, as htpasswd writes
      {basic("carol", "c"), true, 1},      // $2a$
      {basic("alice", "wrong"), false, 1},
      {basic("alice", "builder"), false, 1},  // another user's password
      {basic("Alice", "right"), false, 1},    // names are exact
      {basic("mallory", "right"), false, 1},  // unknown: the same work as a wrong password
      {"Basic !!!!", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    // HashRuns only grows over the fixture's life, so each case is measured as a difference. No
    // credential that passes is repeated in the table, or the cache would make its cost 0.
    const auto before = auth_->HashRuns();
    EXPECT_EQ(auth_->Check(c.header), c.allowed) << c.header;
    EXPECT_EQ(auth_->HashRuns() - before, static_cast<std::uint64_t>(c.runs)) << c.header;
  }
}

// An unknown name is hashed against the hash of a configured user, not a
// stand-in of its own: it costs what a wrong password for that user costs, so
// its time looks like a name that exists whatever the users' costs. The user
// is chosen by the name (under a key of the process's), the same one every
// time, and each user stands in for some names. Knowing the stand-in's
// password gets an unknown name nowhere.
TEST_F(BasicAuthTest, AnUnknownUserHashesAsAConfiguredUserChosenByItsName) {
  std::map<std::string, std::string> chosen;  // name -> the setting it was hashed against
  for (int i = 0; i < 40; ++i) {
    const std::string name = "mallory" + std::to_string(i);
    EXPECT_FALSE(auth_->Check(basic(name, "x")));
    chosen[name] = recorder_.Last();
  }
  std::map<std::string, int> standsIn;  // user -> how many names it stood in for
  for (const auto& [name, setting] : chosen) {
    std::string user;
    for (const auto& [u, hash] : users_) {
      if (hash == setting) user = u;
    }
    EXPECT_FALSE(user.empty()) << name << " was hashed against " << setting << ", no user's hash";
    if (user.empty()) continue;
    ++standsIn[user];
    for (const auto* password : {"right", "builder", "c"}) {
      EXPECT_FALSE(auth_->Check(basic(name, password))) << name << " as " << user;
      EXPECT_EQ(recorder_.Last(), setting) << name << ": another user the next time";
    }
  }
  EXPECT_THAT(standsIn, ::testing::SizeIs(users_.size())) << "not every user stands in for some of 40 names";
}

TEST_F(BasicAuthTest, AVerifiedCredentialIsHashedOnceAndFailuresEveryTime) {
  EXPECT_EQ(auth_->Quick(basic("alice", "right")), web::BasicAuth::Verdict::NeedsHash);
  EXPECT_TRUE(auth_->Check(basic("alice", "right")));
  EXPECT_EQ(auth_->HashRuns(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(auth_->Check(basic("alice", "right")));
  EXPECT_EQ(auth_->Quick(basic("alice", "right")), web::BasicAuth::Verdict::Allowed);
  EXPECT_EQ(auth_->HashRuns(), 1u);
  // The same password under another user is another credential.
  EXPECT_EQ(auth_->Quick(basic("bob", "right")), web::BasicAuth::Verdict::NeedsHash);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(auth_->Check(basic("alice", "wrong")));
  EXPECT_EQ(auth_->HashRuns(), 4u);
  EXPECT_EQ(auth_->Quick("Bearer x"), web::BasicAuth::Verdict::Refused);
}

TEST(BasicAuthCache, KeepsTheMostRecentlyUsedCredentials) {
  std::map<std::string, std::string> users;
  const std::size_t n = web::BasicAuth::kCacheEntries + 1;
  for (std::size_t i = 0; i < n; ++i) users["u" + std::to_string(i)] = bcrypt("p" + std::to_string(i));
  auto made = web::NewBasicAuth(users);
  ASSERT_TRUE(made.ok());
  const auto& auth = *made;
  auto header = [](std::size_t i) { return basic("u" + std::to_string(i), "p" + std::to_string(i)); };
  for (std::size_t i = 0; i + 1 < n; ++i) ASSERT_TRUE(auth->Check(header(i)));
  ASSERT_TRUE(auth->Check(header(0)));  // u0 is now the most recent, u1 the least
  ASSERT_TRUE(auth->Check(header(n - 1)));
  EXPECT_EQ(auth->HashRuns(), n);
  EXPECT_EQ(auth->Quick(header(0)), web::BasicAuth::Verdict::Allowed);
  EXPECT_EQ(auth->Quick(header(1)), web::BasicAuth::Verdict::NeedsHash);
  EXPECT_EQ(auth->Quick(header(n - 1)), web::BasicAuth::Verdict::Allowed);
}

TEST(BasicAuthCreate, RefusesWhatIsNotBcrypt) {
  for (const std::string& hash :
       std::vector<std::string>{"$1$salt$abcdefghijklmnopqrstuv", "right", "", "$2x$04$" + std::string(53, 'a')}) {
    auto made = web::NewBasicAuth({{"ok", bcrypt("x")}, {"dave", hash}});
    ASSERT_FALSE(made.ok()) << hash;
    EXPECT_EQ(made.error().Text(), "basic auth: the hash of user \"dave\" is not a bcrypt hash");
  }
  auto none = web::NewBasicAuth({});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE((*none)->Check(basic("", "")));
}

TEST_F(BasicAuthTest, ChecksFromManyThreadsAgree) {
  std::vector<std::thread> threads;
  std::mutex mu;
  // Counted under mu and checked after the joins, since the threads report a wrong result here
  // rather than through assertions of their own.
  int wrongAnswers = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const bool right = auth_->Check(basic("alice", "right"));
        const bool wrong = auth_->Check(basic("alice", "wrong" + std::to_string(t)));
        if (!right || wrong) {
          std::lock_guard lock(mu);
          ++wrongAnswers;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrongAnswers, 0);
  // Every wrong attempt hashes; the right one at most once per thread.
  EXPECT_LE(auth_->HashRuns(), 4u * 20u + 4u);
  // 4 threads with 20 wrong attempts each make 80 runs, and at least one right attempt must hash
  // before the cache can answer. Up to 4 may do so if all threads start before the first result is
  // stored.
  EXPECT_GE(auth_->HashRuns(), 4u * 20u + 1u);
}

// One request's answer, given from whichever thread.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  // A count instead of a flag, so that a request answered twice can be noticed.
  int calls = 0;
  std::optional<http::Response> res;
  std::thread::id thread;

  // Does not wait. Called right after the handler returns, it shows that the reply was given
  // without waiting for a checking thread.
  bool Given() {
    std::lock_guard lock(mu);
    return calls > 0;
  }
  // Bounded: a check that never answers fails the test instead of hanging it.
  bool Wait() {
    std::unique_lock lock(mu);
    // The predicate covers a reply that came before the wait began, whose notification would
    // otherwise be missed.
    return cv.wait_for(lock, 10s, [&] { return calls > 0; });
  }
};

http::Reply replyTo(const std::shared_ptr<Answer>& answer) {
  // The callback shares ownership of the Answer, so a reply that arrives after the test has given
  // up still has somewhere to write.
  return http::Reply([answer](http::Response&& res) {
    std::lock_guard lock(answer->mu);
    ++answer->calls;
    answer->res = std::move(res);
    answer->thread = std::this_thread::get_id();
    answer->cv.notify_all();
  });
}

http::Request request(const std::vector<std::string>& authorization) {
  http::Request req{boost::beast::http::verb::get, "/metrics", 11};
  // insert adds a field where set would replace it, which lets a request carry two Authorization
  // headers.
  for (const auto& value : authorization) req.insert(http::Field::authorization, value);
  return req;
}

http::Response ok(const http::Request& req) {
  http::Response res{http::Status::ok, req.version()};
  res.body() = "metrics";
  return res;
}

void expectUnauthorized(Answer& a) {
  // The reply may have been written by another thread. The function returns void because
  // ASSERT_TRUE needs that, and a failure there leaves only this helper, not the calling test.
  std::lock_guard lock(a.mu);
  ASSERT_TRUE(a.res.has_value());
  EXPECT_EQ(a.res->result(), http::Status::unauthorized);
  EXPECT_EQ(a.res->at(http::Field::www_authenticate), "Basic realm=\"tarvik\"");
  EXPECT_EQ(a.res->at(http::Field::content_type), "text/plain; charset=utf-8");
  EXPECT_EQ(a.res->body(), "Unauthorized\n");
}

TEST_F(BasicAuthTest, HandlerAnswers401BeforeNextAndHashesOffTheCallingThread) {
  // Atomic because next runs on a checking thread after a hash and on the calling thread after a
  // cache hit.
  std::atomic<int> nextCalls{0};
  auto handler = web::RequireBasicAuth(auth_, [&](const http::Request& req, http::Reply reply) {
    ++nextCalls;
    reply(ok(req));
  });

  // Refused without bcrypt and at once.
  for (const auto& headers : std::vector<std::vector<std::string>>{
           {}, {"Basic !!!!"}, {"Bearer token"}, {basic("alice", "right"), basic("alice", "right")}}) {
    auto answer = std::make_shared<Answer>();
    auto req = request(headers);
    handler(req, replyTo(answer));
    ASSERT_TRUE(answer->Given()) << headers.size();
    expectUnauthorized(*answer);
  }
  // This includes the request with two valid Authorization headers: more than one is refused
  // without looking at the password.
  EXPECT_EQ(auth_->HashRuns(), 0u);

  // Wrong and unknown: bcrypt, then 401.
  for (const auto& header : {basic("alice", "wrong"), basic("mallory", "right")}) {
    auto answer = std::make_shared<Answer>();
    auto req = request({header});
    handler(req, replyTo(answer));
    ASSERT_TRUE(answer->Wait()) << header;
    expectUnauthorized(*answer);
  }
  EXPECT_EQ(auth_->HashRuns(), 2u);
  EXPECT_EQ(nextCalls, 0);

  // Right: the first time from a checking thread, then inline from the cache.
  auto first = std::make_shared<Answer>();
  // Sent twice unchanged, so the cache is the only difference between the two passes.
  auto req = request({basic("alice", "right")});
  handler(req, replyTo(first));
  ASSERT_TRUE(first->Wait());
  EXPECT_EQ(first->res->result(), http::Status::ok);
  EXPECT_NE(first->thread, std::this_thread::get_id());
  auto second = std::make_shared<Answer>();
  handler(req, replyTo(second));
  ASSERT_TRUE(second->Given());
  EXPECT_EQ(second->res->result(), http::Status::ok);
  EXPECT_EQ(second->thread, std::this_thread::get_id());
  // Two runs from the refused credentials and one from the first right request; the second right
  // request added none.
  EXPECT_EQ(auth_->HashRuns(), 3u);
  EXPECT_EQ(nextCalls, 2);
}

// Holds next until the test lets it go.
struct Gate {
  // Pass announces that next was reached and then blocks until Open. Since open stays true, later
  // passes go straight through, and the 10 second bounds keep a failing test from hanging.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;

  void Pass() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return open; });
  }
  bool WaitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return entered; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// A handler's one checking thread, held inside next by alice's right password
// until the gate opens; that request's answer comes to held.
struct HeldCheck {
  Gate gate;
  std::atomic<int> nextCalls{0};
  http::Request right = request({basic("alice", "right")});
  std::shared_ptr<Answer> held = std::make_shared<Answer>();
};

// A handler of one checking thread, with room for `waiting` checks behind it,
// whose thread is held as `h` says; empty if it never reached next. Only
// next's first call is held, so a credential passed later goes on.
std::optional<http::Handler> holdTheCheckingThread(const std::shared_ptr<const web::BasicAuth>& auth, HeldCheck& h,
                                                   std::size_t waiting) {
  http::Handler handler = web::RequireBasicAuth(
      auth,
      [&h](const http::Request& req, http::Reply reply) {
        if (h.nextCalls++ == 0) h.gate.Pass();
        reply(ok(req));
      },
      web::BasicAuthLimits{1, waiting});
  handler(h.right, replyTo(h.held));
  if (!h.gate.WaitEntered()) return std::nullopt;
  return handler;
}

TEST_F(BasicAuthTest, ChecksBeyondTheWaitingBoundAre503AtOnce) {
  HeldCheck h;
  auto handler = holdTheCheckingThread(auth_, h, 1);
  ASSERT_TRUE(handler.has_value());
  // One more may wait; the next one is refused on the spot.
  auto waiting = std::make_shared<Answer>();
  auto wrong = request({basic("alice", "wrong")});
  (*handler)(wrong, replyTo(waiting));
  auto refused = std::make_shared<Answer>();
  auto third = request({basic("bob", "wrong")});
  {
    logger::ScopedCapture cap;
    (*handler)(third, replyTo(refused));
    EXPECT_THAT(cap.Messages(),
                testing::ElementsAre("Too many authentication checks waiting: answered 503 (1 refused since start)"));
  }
  ASSERT_TRUE(refused->Given());
  EXPECT_EQ(refused->res->result(), http::Status::service_unavailable);
  EXPECT_EQ(refused->res->body(), "Too many authentication checks in progress\n");
  // A remembered credential needs no checking thread: it passes even now.
  auto cached = std::make_shared<Answer>();
  (*handler)(h.right, replyTo(cached));
  ASSERT_TRUE(cached->Given());
  EXPECT_EQ(cached->res->result(), http::Status::ok);
  EXPECT_FALSE(waiting->Given());
  h.gate.Open();
  ASSERT_TRUE(h.held->Wait());
  EXPECT_EQ(h.held->res->result(), http::Status::ok);
  ASSERT_TRUE(waiting->Wait());
  expectUnauthorized(*waiting);
  EXPECT_EQ(h.held->calls + waiting->calls + refused->calls, 3);
}

TEST_F(BasicAuthTest, ChecksStillWaitingWhenTheHandlerGoesAreAnswered503) {
  HeldCheck h;
  auto handler = holdTheCheckingThread(auth_, h, 4);
  ASSERT_TRUE(handler.has_value());
  auto waiting = std::make_shared<Answer>();
  auto other = request({basic("bob", "builder")});
  (*handler)(other, replyTo(waiting));
  // Dropping the handler refuses what waits, then waits for what runs.
  std::thread dropper([&] { handler.reset(); });
  ASSERT_TRUE(waiting->Wait());
  EXPECT_EQ(waiting->res->result(), http::Status::service_unavailable);
  h.gate.Open();
  dropper.join();
  ASSERT_TRUE(h.held->Wait());
  EXPECT_EQ(h.held->res->result(), http::Status::ok);
}

TEST_F(BasicAuthTest, ACheckWhoseClientLeftWhileWaitingIsDroppedUnhashed) {
  HeldCheck h;
  auto handler = holdTheCheckingThread(auth_, h, 4);
  ASSERT_TRUE(handler.has_value());
  const auto runs = auth_->HashRuns();

  // Its reply says the client is gone; the reply's state going away is how
  // the server learns it was dropped.
  auto sent = std::make_shared<std::atomic<int>>(0);
  auto state = std::make_shared<int>(0);
  std::weak_ptr<int> alive = state;
  auto gone = request({basic("bob", "builder")});
  (*handler)(gone, http::Reply([sent, state](http::Response&&) { ++*sent; }, [] { return true; }));
  state.reset();
  h.gate.Open();
  ASSERT_TRUE(h.held->Wait());
  for (int i = 0; i < 1000 && !alive.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(alive.expired());
  EXPECT_EQ(*sent, 0);
  EXPECT_EQ(auth_->HashRuns(), runs);
}

}  // namespace
