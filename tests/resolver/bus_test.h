// What the tests against a fake resolver on a private bus share: a scratch
// folder for the bus, the log of the test, and skipping where the bus daemon
// cannot run.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/capture.h"
#include "missing_program.h"
#include "resolver/dbus_peers.h"

namespace testing_systemd {

// The start of every line a failed statistics read logs.
inline const std::string kGet = "Failed to get systemd-resolved stats: ";
// What the bus answers for a resolver that is not running.
inline const std::string kNotRunning = R"(Name "org.freedesktop.resolve1" does not exist)";
// The line of a bus that answers again after one failed scrape.
inline const std::string kAgainAfterOne = "Got systemd-resolved stats over the bus again after 1 failed scrape";

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.Path().empty()) << "no temporary directory"; }
  std::vector<std::string> Logged() const { return capture_.Messages(); }

  BusDir dir_;
  logger::ScopedCapture capture_;
};

}  // namespace testing_systemd

#define REQUIRE_READY(peer, what) \
  if (!(peer).Ready()) TARVIK_SKIP_MISSING(what " could not be started here (scripts/deps installs dbus-daemon)")
