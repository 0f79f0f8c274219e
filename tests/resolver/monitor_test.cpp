// The resolver's Monitor interface: decoding its two replies and who may
// read them.
#include "resolver/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixtures/monitor_replies.h"
#include "resolver/resolve_sockets.h"
#include "varlink/connection.h"

namespace {

using fixtures::kServerState;
using fixtures::kStatistics;
using resolver::MonitorAnswer;

// The object is returned by value, so it outlives the temporary reply it is taken from. Nothing is
// checked on the way, so the reply must decode and its parameters must be an object.
varlink::Json parameters(const char* reply) { return *varlink::DecodeReply(reply).value().parameters.AsObject(); }

// The four counters have different values (7, 2, 5, 1), so a decoder that swapped two fields would
// fail here.
TEST(MonitorDecode, TheCountersAndEveryServer) {
  auto c = resolver::DecodeStatistics(parameters(kStatistics));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->timeouts, 7);
  EXPECT_EQ(c->timeoutsServedStale, 2);
  EXPECT_EQ(c->failedResponses, 5);
  EXPECT_EQ(c->failedResponsesServedStale, 1);

  auto s = resolver::DecodeServerState(parameters(kServerState));
  ASSERT_TRUE(s);
  // An ASSERT, because the lines below index the entries without a check of their own.
  ASSERT_EQ(s->size(), 3u);
  const auto& global = (*s)[0];
  EXPECT_EQ(global.server, "127.0.0.1:5300");
  EXPECT_EQ(global.type, "system");
  // A server that belongs to no interface has an empty link, not an unset one.
  EXPECT_EQ(global.link, "");
  EXPECT_EQ(global.verifiedFeatureLevel, "UDP+EDNS0");
  EXPECT_EQ(global.failedTcpAttempts, 3);
  EXPECT_EQ(global.packetBadOpt, true);
  EXPECT_EQ((*s)[1].type, "fallback");
  EXPECT_EQ((*s)[1].receivedUdpFragmentMax, 1232);
  EXPECT_EQ((*s)[2].link, "rr0");
  // Address, port and the name after the # stay together in one string, with the IPv6 address in
  // brackets.
  EXPECT_EQ((*s)[2].server, "[2001:db8::53]:853#dns.example");
}

TEST(MonitorDecode, WhatIsMissingOrOfAnotherKindIsLeftOut) {
  // A counter missing or not an integer is left out, the others kept.
  auto c = resolver::DecodeStatistics(*varlink::ParseJson(
      R"({"transactions":{"totalTimeouts":1,"totalTimeoutsServedStale":"2","totalFailedResponses":3.5}})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->timeouts, 1);
  EXPECT_FALSE(c->timeoutsServedStale);
  EXPECT_FALSE(c->failedResponses);
  EXPECT_FALSE(c->failedResponsesServedStale);
  // Without an object under "transactions" there is no answer at all, unlike an answer whose
  // counters are unset.
  EXPECT_FALSE(resolver::DecodeStatistics(*varlink::ParseJson(R"({"cache":{}})")));
  EXPECT_FALSE(resolver::DecodeStatistics(*varlink::ParseJson(R"({"transactions":[]})")));
  // The dump must be an array; an object in its place, or no dump, gives nothing rather than an
  // empty list.
  EXPECT_FALSE(resolver::DecodeServerState(*varlink::ParseJson(R"({"dump":{}})")));
  EXPECT_FALSE(resolver::DecodeServerState(*varlink::ParseJson(R"({})")));

  // Eight entries go in and three come out. The number, the entry without a server, the one
  // without a type and the one with an empty server are dropped. The sixth repeats the server,
  // type and link of the fifth and is dropped too, while the last two differ by link and both
  // stay.
  auto s = resolver::DecodeServerState(
      *varlink::ParseJson(R"({"dump":[7,{"Type":"system"},{"Server":"192.0.2.1"},{"Server":"","Type":"system"},)"
                          R"({"Server":"192.0.2.1","Type":"system","DNSSECSupported":"yes"},)"
                          R"({"Server":"192.0.2.1","Type":"system","DNSSECSupported":true},)"  // the same series again
                          R"({"Server":"192.0.2.1","Type":"link","InterfaceIndex":4},)"
                          R"({"Server":"192.0.2.1","Type":"link","InterfaceIndex":5,"Interface":"eth1"}]})"));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 3u);
  // "yes" is not a boolean, so the field stays unset. This also shows that the first of two equal
  // entries wins, as the second says true.
  EXPECT_FALSE((*s)[0].dnssecSupported);
  EXPECT_FALSE((*s)[0].verifiedFeatureLevel);
  EXPECT_EQ((*s)[1].link, "4");  // no name: the index
  EXPECT_EQ((*s)[2].link, "eth1");
}

TEST(MonitorAccess, RepliesAndRefusalsByRelease) {
  const std::pair<const char*, MonitorAnswer> errors[] = {
      {"org.varlink.service.MethodNotFound", MonitorAnswer::Missing},  // 252-254
      {"org.varlink.service.InterfaceNotFound", MonitorAnswer::Missing},
      {"org.varlink.service.MethodNotImplemented", MonitorAnswer::Missing},
      {"org.varlink.service.PermissionDenied", MonitorAnswer::Refused},          // 257 and later, no polkit running
      {"io.systemd.InteractiveAuthenticationRequired", MonitorAnswer::Refused},  // polkit's default: auth_admin
      {"org.varlink.service.InvalidParameter", MonitorAnswer::Failed},
      {"io.systemd.System", MonitorAnswer::Failed},
      {"", MonitorAnswer::Failed},
  };
  for (const auto& [error, want] : errors) EXPECT_EQ(resolver::ClassifyMonitorError(error), want) << error;

  // The socket's mode refused the connection: only from 255 on does that
  // stand between the service and the methods.
  const std::pair<std::optional<std::string>, MonitorAnswer> versions[] = {
      {std::nullopt, MonitorAnswer::Missing},  // 252 implements no GetInfo
      {"254.5 (254.5-1)", MonitorAnswer::Missing}, {"255", MonitorAnswer::Refused},
      {"256.7 (256.7-2)", MonitorAnswer::Refused}, {"257.13 (257.13-1~deb13u1)", MonitorAnswer::Refused},
      {"unknown", MonitorAnswer::Missing},         {"", MonitorAnswer::Missing},
  };
  // Only the leading number decides: 254.5 falls below 255 and gives Missing, 256.7 gives Refused.
  // Text with no number in front counts like no version.
  for (const auto& [version, want] : versions) {
    EXPECT_EQ(resolver::ClassifySocketRefusal(version), want) << version.value_or("(none)");
  }
}

TEST(ResolveDir, TheHostsFolderUnlessTheTestsNameTheirOwn) {
  const char* was = std::getenv("TARVIK_RESOLVE_DIR");
  // Copied at once, because the setenv and unsetenv calls below may invalidate the pointer getenv
  // returned.
  const std::string saved = was != nullptr ? was : "";
  ::unsetenv("TARVIK_RESOLVE_DIR");
  EXPECT_EQ(resolver::ResolveDir(), "/run/systemd/resolve");
  ::setenv("TARVIK_RESOLVE_DIR", "", 1);
  // Set but empty counts as not set.
  EXPECT_EQ(resolver::ResolveDir(), "/run/systemd/resolve");
  ::setenv("TARVIK_RESOLVE_DIR", "/tmp/rr/run/systemd/resolve", 1);
  EXPECT_EQ(resolver::ResolveDir(), "/tmp/rr/run/systemd/resolve");
  // The environment belongs to the whole process, so later tests must find it as it was. The
  // pointer is only compared with null here, which tells a variable that was empty from one that
  // was not set. The checks above are EXPECTs, so a failure still reaches this step.
  if (was != nullptr) {
    ::setenv("TARVIK_RESOLVE_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TARVIK_RESOLVE_DIR");
  }
}

}  // namespace
