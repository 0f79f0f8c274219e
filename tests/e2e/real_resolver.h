// Real systemd-resolved instances for the tests (root only), each brought up
// by a script of ../shared/tools on a private bus, in network and mount
// namespaces of its own, side by side with any other:
// - "host": real-resolved.sh, the daemon of this machine's own release (252
//   on Debian 12, 257 on Debian 13);
// - "trixie": real-resolved-trixie.sh, Debian 13's 257 in a chroot of its
//   own on any host (the first `up` of the machine builds the chroot, later
//   ones unpack a cached copy).
// A test meets both through a parameter (kReleases). The fake upstream
// answers A queries with 192.0.2.1, never answers names starting with
// "drop", and with DNSSEC on makes every name outside .test bogus.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace e2e {

// Which real resolver: a name for test names, the script that runs it, and
// whether the script's tools enter the resolver's chroot themselves.
struct Release {
  const char* name;
  const char* script;
  bool chroot;
};
inline void PrintTo(const Release& r, std::ostream* os) { *os << r.name; }
inline constexpr Release kReleases[] = {{"host", "real-resolved.sh", false},
                                        {"trixie", "real-resolved-trixie.sh", true}};
inline std::string ReleaseName(const ::testing::TestParamInfo<Release>& info) { return info.param.name; }

inline fs::path RealResolverScript(const Release& r) {
  return fs::path(TARVIK_SOURCE_DIR) / ".." / "shared" / "tools" / r.script;
}

// The nine statistics under the tool's names.
using Statistics = std::map<std::string, double>;
inline const std::vector<std::string> kStatisticNames = {
    "Current Transactions",
    "Total Transactions",
    "Current Cache Size",
    "Cache Hits",
    "Cache Misses",
    "Secure",
    "Insecure",
    "Bogus",
    "Indeterminate",
};

// The nine statistics of a report, from its lines that match line: a name,
// then its number.
inline Statistics StatisticsIn(const std::string& report, const std::regex& line) {
  Statistics stats;
  for (const auto& l : Lines(report)) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    for (const auto& name : kStatisticNames) {
      if (m[1] == name) stats[name] = std::stod(m[2]);
    }
  }
  return stats;
}

// The statistics tool's lines the tool source reads: a name, a colon, at
// most one space and the number. A release that right-aligns the numbers
// (257) pads all but the widest, and those are not read.
inline Statistics ReadableByTheTool(const std::string& output) {
  static const std::regex line(R"(^\s*([A-Za-z ]+): ?([0-9]+)$)");
  return StatisticsIn(output, line);
}

// The one server both scripts configure globally (DNS= in their drop-in).
inline constexpr const char* kGlobalServer = "127.0.0.1:5300";

// One resolver of a test's own, taken down again at the end.
class RealResolver {
 public:
  explicit RealResolver(const Release& release)
      : release_(release),
        work_("/tmp/tarvik-rr-" + std::string(release.name) + "-" + std::to_string(::getpid()) + "-" +
              std::to_string(counter()++)) {}
  ~RealResolver() {
    if (up_) Down();
    // Only once nothing is mounted below it: a chroot's /dev is the host's.
    if (!mountedBelow()) (void)Shell("rm -rf --one-file-system " + ShellQuoted(work_.string()));
  }
  RealResolver(const RealResolver&) = delete;
  RealResolver& operator=(const RealResolver&) = delete;

  const Release& Of() const { return release_; }
  fs::path Script() const { return RealResolverScript(release_); }

  // The script's output when it failed, else none.
  std::optional<std::string> Up(bool dnssec = false) {
    fs::create_directories(work_);
    up_ = true;  // whatever came up is taken down again
    auto [out, ok] = Shell(std::string(dnssec ? "RR_DNSSEC=yes " : "") + readinessView() + script("up") + " 2>&1");
    if (!ok) return out;
    // A resolver with a /run/systemd of its own (real-resolved.sh beside
    // others) has its varlink sockets there, where resolvectl of 257 asks
    // for the statistics: its tools run in its mount namespace.
    static const std::regex dir(R"(RR_RESOLVE_DIR=(\S+))");
    std::smatch m;
    const std::string env = Shell(script("env") + " 2>/dev/null").first;
    if (std::regex_search(env, m, dir)) resolveDir_ = m[1];
    ownRun_ = !release_.chroot && !resolveDir_.empty() && resolveDir_ != "/run/systemd/resolve";
    return std::nullopt;
  }
  void Down() {
    (void)Shell(script("down") + " 2>&1");
    up_ = false;
  }

  // The folder of its varlink sockets, as its script's env names it, and the
  // folder the script works in (its pid files and logs).
  const std::string& ResolveDir() const { return resolveDir_; }
  const fs::path& Work() const { return work_; }

  std::string BusAddress() const { return "unix:path=" + (work_ / "bus.sock").string(); }
  std::string Env() const { return "DBUS_SYSTEM_BUS_ADDRESS=" + BusAddress(); }
  // The resolver's own programs, as its script put them (systemd-resolve,
  // resolvectl): run from the host, they reach this resolver.
  fs::path Tool(const std::string& name = "systemd-resolve") const { return work_ / "bin" / name; }
  // Puts the statistics tool into bin as systemd-resolve, for an exporter
  // whose PATH starts there. The scripts' wrappers need the system folders
  // (chroot, nsenter) on PATH, which such an exporter's lacks.
  void PutToolIn(const fs::path& bin) const {
    WriteFile(
        bin / "systemd-resolve",
        "#!/bin/sh\nPATH=/usr/sbin:/usr/bin:/sbin:/bin exec " + beside() + ShellQuoted(Tool().string()) + " \"$@\"\n",
        fs::perms::owner_all);
  }
  std::string Pid() const { return Lines(ReadFile(work_ / "resolved.pid")).at(0); }

  // A command on the host's files in the resolver's network namespace.
  std::pair<std::string, bool> InNet(const std::string& command) const {
    return Shell("nsenter -t " + Pid() + " -n " + command + " 2>&1");
  }
  // The resolver's own resolvectl, beside it: its bus, its network
  // namespace (so that it names the links as the resolver does).
  std::pair<std::string, bool> Resolvectl(const std::string& args) const {
    return InNet(std::string(ownRun_ ? "-m -r " : "") + "env " + Env() + " timeout 10 " +
                 ShellQuoted(Tool("resolvectl").string()) + " " + args);
  }
  // What the statistics tool prints, as the exporter's tool source runs it.
  std::string ToolOutput() const {
    return Shell(Env() + " " + beside() + ShellQuoted(Tool().string()) + " --statistics 2>/dev/null").first;
  }
  void Query(const std::vector<std::string>& names) const {
    std::string args = "query";
    for (const auto& n : names) args += " " + n;
    (void)Shell(script(args) + " >/dev/null 2>&1");
  }
  // systemd's release number, as resolvectl --version gives it; 0 if unknown.
  int Version() const {
    std::smatch m;
    const std::string out = Resolvectl("--version").first;
    static const std::regex version(R"(systemd ([0-9]+))");
    return std::regex_search(out, m, version) ? std::stoi(m[1]) : 0;
  }

  // The nine as `resolvectl statistics` prints them.
  Statistics ResolvectlStatistics() const {
    auto [out, ok] = Resolvectl("statistics --no-pager");
    EXPECT_TRUE(ok) << out;
    static const std::regex line(R"(^\s*([A-Za-z ]+):\s+([0-9]+)\s*$)");
    return StatisticsIn(out, line);
  }
  // The nine from the manager's properties, as busctl reads them.
  Statistics BusStatistics() const {
    static const std::pair<const char*, std::vector<std::string>> kProperties[] = {
        {"TransactionStatistics", {"Current Transactions", "Total Transactions"}},
        {"CacheStatistics", {"Current Cache Size", "Cache Hits", "Cache Misses"}},
        {"DNSSECStatistics", {"Secure", "Insecure", "Bogus", "Indeterminate"}},
    };
    Statistics stats;
    for (const auto& [property, names] : kProperties) {
      const auto v = Property(kManagerPath, "org.freedesktop.resolve1.Manager", property);
      if (!v.is_array()) continue;
      for (std::size_t i = 0; i < names.size() && i < v.as_array().size(); ++i)
        stats[names[i]] = v.as_array()[i].to_number<double>();
    }
    return stats;
  }
  // A property's value as busctl's JSON gives it ("data"); null when it
  // could not be read.
  boost::json::value Property(const std::string& path, const std::string& interface, const std::string& name) const {
    auto [out, ok] =
        Shell("busctl --address=" + ShellQuoted(BusAddress()) + " --json=short get-property org.freedesktop.resolve1 " +
              path + " " + interface + " " + name + " 2>&1");
    EXPECT_TRUE(ok) << path << " " << name << ": " << out;
    boost::system::error_code ec;
    auto doc = boost::json::parse(out, ec);
    if (ec || !doc.is_object() || !doc.as_object().contains("data")) return nullptr;
    return doc.as_object().at("data");
  }
  // The indexes of the resolver's link objects.
  std::vector<int> LinkIndexes() const {
    auto [out, ok] = Shell("busctl --address=" + ShellQuoted(BusAddress()) + " tree --list org.freedesktop.resolve1");
    EXPECT_TRUE(ok) << out;
    std::vector<int> out_;
    static const std::regex link(R"(^/org/freedesktop/resolve1/link/_3([0-9]+)$)");
    for (const auto& l : Lines(out)) {
      std::smatch m;
      if (!std::regex_match(l, m, link)) continue;
      // The bus escapes the first digit (_3N) and keeps the others.
      out_.push_back(std::stoi(m[1]));
    }
    return out_;
  }

  static constexpr const char* kManagerPath = "/org/freedesktop/resolve1";

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
  std::string script(const std::string& args) const {
    return "RR_WORK=" + ShellQuoted(work_.string()) + " RR_BUS_SOCKET=" + ShellQuoted((work_ / "bus.sock").string()) +
           " bash " + ShellQuoted(Script().string()) + " " + args;
  }
  // Where `up` runs. real-resolved.sh waits for its resolver by asking the
  // statistics tool from outside the resolver's mount namespace, and from
  // 255 on that tool asks the resolver's varlink socket under
  // /run/systemd/resolve, which beside other instances is the namespace's
  // own: it would never answer, and the resolver of a Debian 13 host would
  // never count as up. So `up` runs in a mount namespace of its own where
  // that folder leads to the instance's (the script's run-systemd/resolve),
  // which the daemons it starts keep and nothing else sees. Before 255 the
  // tool asks the bus and the folder goes unused. On a machine without
  // /run/systemd the folder is made, as the script itself would make it.
  std::string readinessView() const {
    if (release_.chroot || !Shell("unshare --mount true 2>&1").second) return "";
    const fs::path view = work_ / "readiness-view";
    const fs::path wrapper = work_ / "readiness-view.sh";
    WriteFile(wrapper, "set -e\nmkdir -p /run/systemd " + ShellQuoted(view.string()) + "\nln -sfn " +
                           ShellQuoted((work_ / "run-systemd" / "resolve").string()) + " " +
                           ShellQuoted((view / "resolve").string()) + "\nmount --bind " + ShellQuoted(view.string()) +
                           " /run/systemd\nexec env \"$@\"\n");
    return "unshare --mount --propagation private sh " + ShellQuoted(wrapper.string()) + " ";
  }
  // What runs a tool in the resolver's mount namespace, where it needs that.
  std::string beside() const { return ownRun_ ? "nsenter -t " + Pid() + " -m -r " : ""; }
  bool mountedBelow() const {
    const std::string prefix = work_.string() + "/";
    for (const auto& line : Lines(ReadFile("/proc/self/mountinfo"))) {
      std::istringstream fields(line);
      std::string id, parent, dev, root, point;
      fields >> id >> parent >> dev >> root >> point;
      if (point == work_.string() || point.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  Release release_;
  fs::path work_;
  bool up_ = false;
  bool ownRun_ = false;
  std::string resolveDir_;
};

}  // namespace e2e

// Skips (fails under CI=true for a missing program, or a resolver that did
// not come up) unless the resolver came up.
#define TARVIK_RESOLVER_UP(rr, dnssec)                                                                           \
  do {                                                                                                           \
    if (::geteuid() != 0) GTEST_SKIP() << "a real systemd-resolved needs root";                                  \
    if (!fs::exists((rr).Script())) GTEST_SKIP() << (rr).Script() << " is not on this machine";                  \
    if (const auto why = RealResolvedMissing(); !why.empty()) TARVIK_SKIP_MISSING(why);                          \
    if (auto failed = (rr).Up(dnssec)) {                                                                         \
      if (const auto why = RealResolvedMissing(*failed); !why.empty()) TARVIK_SKIP_MISSING(why);                 \
      if (::tarvik_test::InCi()) GTEST_FAIL() << (rr).Of().script << " did not come up (CI=true):\n" << *failed; \
      GTEST_SKIP() << "this machine cannot run " << (rr).Of().script << ":\n" << *failed;                        \
    }                                                                                                            \
  } while (0)
