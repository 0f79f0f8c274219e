// A real systemd-resolved of a test's own, brought up on a private bus by
// real-resolved.sh (root only). Its fake upstream answers A queries, never
// answers names starting with "drop", and with DNSSEC on makes every name
// outside .test bogus.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <utility>

#include "harness.h"

namespace e2e {

inline const fs::path kRealResolvedScript =
    fs::path(TARVIK_SOURCE_DIR) / ".." / "shared" / "tools" / "real-resolved.sh";

// A resolver of this test's own, taken down again at the end.
class Resolver {
 public:
  Resolver() : work_("/tmp/tarvik-probe-rr-" + std::to_string(::getpid())) {}
  ~Resolver() {
    if (up_) Down();
    std::error_code ec;
    fs::remove_all(work_, ec);
  }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The script's output when it failed, else empty.
  std::optional<std::string> Up(bool dnssec) {
    fs::create_directories(work_);
    up_ = true;
    auto [out, ok] = Shell(std::string(dnssec ? "RR_DNSSEC=yes " : "") + script("up") + " 2>&1");
    if (ok) return std::nullopt;
    return out;
  }
  void Down() {
    (void)Shell(script("down") + " 2>&1");
    up_ = false;
  }
  std::string Env() const { return "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (work_ / "bus.sock").string(); }
  std::string Pid() const { return Lines(ReadFile(work_ / "resolved.pid")).at(0); }
  // The resolver's own count of answers from its cache.
  double CacheHits() const {
    auto [out, ok] = Shell(Env() + " " + ShellQuoted((work_ / "bin" / "systemd-resolve").string()) + " --statistics");
    std::smatch m;
    static const std::regex hits(R"(Cache Hits:\s*([0-9]+))");
    EXPECT_TRUE(ok && std::regex_search(out, m, hits)) << out;
    return m.empty() ? -1 : std::stod(m[1]);
  }

 private:
  std::string script(const std::string& args) const {
    return "RR_WORK=" + ShellQuoted(work_.string()) + " RR_BUS_SOCKET=" + ShellQuoted((work_ / "bus.sock").string()) +
           " bash " + ShellQuoted(kRealResolvedScript.string()) + " " + args;
  }

  fs::path work_;
  bool up_ = false;
};

}  // namespace e2e

// Skips (fails under CI=true for a missing program) unless a resolver came up.
#define TARVIK_RESOLVER_UP(rr, dnssec)                                                                        \
  do {                                                                                                        \
    if (::geteuid() != 0) GTEST_SKIP() << "a real systemd-resolved needs root";                               \
    if (!fs::exists(kRealResolvedScript)) GTEST_SKIP() << kRealResolvedScript << " is not on this machine";   \
    if (const auto why = RealResolvedMissing(); !why.empty()) TARVIK_SKIP_MISSING(why);                       \
    if (auto failed = (rr).Up(dnssec)) {                                                                      \
      if (const auto why = RealResolvedMissing(*failed); !why.empty()) TARVIK_SKIP_MISSING(why);              \
      if (::tarvik_test::InCi()) GTEST_FAIL() << "the real resolver did not come up (CI=true):\n" << *failed; \
      GTEST_SKIP() << "this machine cannot run a real systemd-resolved:\n" << *failed;                        \
    }                                                                                                         \
  } while (0)
