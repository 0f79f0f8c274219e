/*
 * Checks how the probe section of the configuration is decoded and what a mistake in it does to
 * the rest of the load. DecodeProbe has three outcomes that the tests keep apart: an error,
 * success with an empty optional when the key is absent, and success with settings. The last test
 * goes through LoadConfig, where a probe error turns into a log message and the other settings
 * still apply.
 */
#include "config/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/temp_dir.h"
#include "logger/capture.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a YAML flow list of n different names, so that a count check is not masked by the check
// for duplicates. names(2) gives "[n0.example, n1.example]" and names(0) gives "[]".
std::string names(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? ", " : "") + ("n" + std::to_string(i) + ".example");
  return out + "]";
}

// Absence is a success, so the outer result must hold while the inner optional stays empty. The
// key "probes" does not count as "probe", and a document whose top level is a list has no probe
// either.
TEST(DecodeProbe, AbsentKeyIsNoProbe) {
  for (const char* text : {"", "port: 1\n", "probes:\n  names: [a.example]\n", "[1, 2]\n"}) {
    auto got = config::DecodeProbe(text);
    ASSERT_TRUE(got) << text << ": " << got.error().Text();
    EXPECT_FALSE(got->has_value()) << text;
  }
}

TEST(DecodeProbe, DefaultsAndEverySetting) {
  auto got = config::DecodeProbe("probe:\n  names: [example.com, Debian.org.]\n");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  // Names are kept as written, with their capitals and final dot, although the check for
  // duplicates ignores both.
  EXPECT_THAT((*got)->Names, ElementsAre("example.com", "Debian.org."));
  EXPECT_EQ((*got)->Interval, 30s);
  EXPECT_EQ((*got)->Timeout, 5s);
  EXPECT_FALSE((*got)->BypassCache);

  got = config::DecodeProbe("probe:\n  names:\n    - a.example\n  interval: 1s\n  timeout: 1s\n  bypass_cache: true\n");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Interval, 1s);
  EXPECT_EQ((*got)->Timeout, 1s);
  EXPECT_TRUE((*got)->BypassCache);

  // The bounds themselves are allowed: 32 names, the longest name and label.
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and a last label of 61 make 3 * 63 + 3 + 61 = 253 characters.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(longest.size(), 253u);
  got = config::DecodeProbe("probe:\n  names: " + names(32) + "\n");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Names.size(), 32u);
  // The timeout of 30s equals the default interval, which is allowed: only a timeout above the
  // interval is refused. The other names show that an underscore, an inner hyphen and a single
  // label pass.
  got = config::DecodeProbe("probe:\n  names: [" + longest + ", _dmarc.x-1.example, localhost]\n  timeout: 30s\n");
  ASSERT_TRUE(got && got->has_value()) << (got ? "" : got.error().Text());
}

TEST(DecodeProbe, BadValuesNameTheKey) {
  const std::string label64(64, 'a');
  // One character more than the longest name allowed: 3 * 63 + 3 + 62 = 254. Its labels are all
  // within 63, so the total length alone makes it invalid.
  const std::string name254 =
      std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(62, 'b');
  struct Case {
    std::string probe;  // the lines under "probe:"
    std::string want;   // the start of the error
  } cases[] = {
      {"  interval: 10s\n", "probe.names: is required"},
      {"  names: []\n", "probe.names: must name at least one host"},
      {"  names: a.example\n", "probe.names: must be a list"},
      {"  names: " + names(33) + "\n", "probe.names: at most 32 names, not 33"},
      {"  names: [a..example]\n", "probe.names: \"a..example\" (line 3) is not a valid DNS name"},
      {"  names: [\"\"]\n", "probe.names: \"\" (line 3) is not a valid DNS name"},
      {"  names: [-a.example]\n", "probe.names: \"-a.example\" (line 3) is not a valid DNS name"},
      {"  names: [a-.example]\n", "probe.names: \"a-.example\" (line 3) is not a valid DNS name"},
      {"  names: [\"a b.example\"]\n", "probe.names: \"a b.example\" (line 3) is not a valid DNS name"},
      {"  names: [" + label64 + ".example]\n", "probe.names: \"" + label64.substr(0, 64)},
      {"  names: [" + name254 + "]\n", "probe.names: \""},
      {"  names: [.]\n", "probe.names: \".\" (line 3) is not a valid DNS name"},
      {"  names: [~]\n", "probe.names: every entry must be a name"},
      {"  names: [[a.example]]\n", "probe.names: every entry must be a name"},
      {"  names: [a.example, A.Example.]\n", "probe.names: \"A.Example.\" (line 3) is listed twice"},
      {"  names: [a.example]\n  interval: 999ms\n", "probe.interval: 999ms is below the least of 1s"},
      {"  names: [a.example]\n  interval: often\n", "probe.interval: \"often\" (line 4) is not a duration"},
      {"  names: [a.example]\n  interval: [1s]\n", "probe.interval: must be a duration"},
      {"  names: [a.example]\n  interval: 10s\n  timeout: 11s\n", "probe.timeout: 11s is above probe.interval (10s)"},
      {"  names: [a.example]\n  interval: 2s\n", "probe.timeout: 5s (the default) is above probe.interval (2s)"},
      {"  names: [a.example]\n  timeout: 0s\n", "probe.timeout: 0s must be above zero"},
      {"  names: [a.example]\n  timeout: -1s\n", "probe.timeout: -1s must be above zero"},
      {"  names: [a.example]\n  bypass_cache: maybe\n", "probe.bypass_cache: must be true or false"},
      {"  names: [a.example]\n  bypass_cache: \"true\"\n", "probe.bypass_cache: must be true or false"},
      {"  names: [a.example]\n  nmaes: [b.example]\n", "probe: unknown key \"nmaes\" (line 4)"},
  };
  for (const auto& c : cases) {
    auto got = config::DecodeProbe("port: 1\nprobe:\n" + c.probe);
    ASSERT_FALSE(got) << c.probe;
    // rfind with position 0 can match only at the start, so this compares a prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(got.error().Text().rfind(c.want, 0), 0u) << c.probe << "\n got: " << got.error().Text();
  }
  // A key that is present but null is a mistake, unlike a missing key: "probe:" with nothing under
  // it must not pass for "no probe".
  for (const char* text : {"probe:\n", "probe: [a.example]\n", "probe: a.example\n"}) {
    auto got = config::DecodeProbe(text);
    ASSERT_FALSE(got) << text;
    EXPECT_THAT(got.error().Text(), HasSubstr("probe: must be a mapping")) << text;
  }
}

// The port comes from the same file as the bad interval and must still arrive. The interval is
// written as 0.5s and reported as 500ms, so the message shows the parsed duration and not the text
// of the file.
TEST(LoadConfig, AProbeMistakeCostsTheProbeOnly) {
  testing_config::TempDir dir;
  logger::ScopedCapture cap;
  const auto path = dir.Write("c.yaml", "port: 9999\nprobe:\n  names: [a.example]\n  interval: 0.5s\n");
  config::Config cfg;
  config::LoadConfig(cfg, path);
  EXPECT_EQ(cfg.Port, 9999);
  EXPECT_FALSE(cfg.Probe.has_value());
  EXPECT_THAT(cap.Messages(), ::testing::Contains("Invalid probe configuration, no probe runs: probe.interval: 500ms "
                                                  "is below the least of 1s"));

  // Without this the warning of the first load would still be in the capture and fail the loop
  // below, which wants no message about the probe.
  cap.Clear();
  config::Config good;
  config::LoadConfig(good, dir.Write("d.yaml", "probe:\n  names: [a.example]\n  interval: 1m\n"));
  ASSERT_TRUE(good.Probe.has_value());
  EXPECT_EQ(good.Probe->Interval, 60s);
  for (const auto& m : cap.Messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr("probe"))) << m;
}

}  // namespace
