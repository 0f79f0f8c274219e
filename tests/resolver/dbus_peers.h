// Test peers for the D-Bus statistics source: a private message bus daemon,
// a fake resolver serving the statistics properties on it, and a socket that
// accepts connections and never answers.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testing_systemd {

namespace fs = std::filesystem;

// A temporary directory removed with everything in it.
class BusDir {
 public:
  BusDir() {
    char tmpl[] = "/tmp/tarvik-dbus-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  }
  ~BusDir() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  BusDir(const BusDir&) = delete;
  BusDir& operator=(const BusDir&) = delete;
  const fs::path& Path() const { return dir_; }

 private:
  fs::path dir_;
};

inline std::string findProgram(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// A message bus daemon of our own on a socket in dir, allowing everything.
// Ready() is false when the daemon is not installed or did not start.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& dir) : socket_(dir / "bus") {
    const fs::path conf = dir / "bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << socket_.string()
                        << "</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const std::string program = findProgram("dbus-daemon");
    int fds[2];
    if (program.empty() || ::pipe2(fds, O_CLOEXEC) != 0) return;
    std::string confArg = "--config-file=" + conf.string();
    std::vector<char*> argv = {const_cast<char*>("dbus-daemon"),       confArg.data(),
                               const_cast<char*>("--nofork"),          const_cast<char*>("--nopidfile"),
                               const_cast<char*>("--print-address=1"), nullptr};
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Dies with the test process even when that one is killed, so a crashed
      // or timed-out test leaves no daemon behind.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(fds[1], 1);
      ::dup2(null, 2);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The daemon prints its address once it listens.
    std::string line;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    ready_ = pid_ > 0 && !line.empty();
  }
  ~PrivateBus() { Stop(); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool Ready() const { return ready_; }
  std::string Address() const { return "unix:path=" + socket_.string(); }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    std::error_code ec;
    fs::remove(socket_, ec);
  }

 private:
  fs::path socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Statistics the fake resolver serves.
struct FakeCounters {
  std::array<std::uint64_t, 2> transactions{};
  std::array<std::uint64_t, 3> cache{};
  std::array<std::uint64_t, 4> dnssec{};
  bool cacheAsText = false;  // serve CacheStatistics with a wrong type
};

// Owns org.freedesktop.resolve1 on a bus and serves the three statistics
// properties from its own thread. Records the unique name of every caller.
class FakeResolver {
 public:
  FakeResolver(const std::string& address, FakeCounters counters) : counters_(counters) {
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) return;
    bus_ = raw;
    if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
      return;
    }
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager",
                                 vtable(counters.cacheAsText), this) < 0) {
      return;
    }
    if (sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0) < 0) return;
    ready_ = true;
    thread_ = std::thread([this] {
      while (!stop_) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) return;
        if (r == 0) sd_bus_wait(bus_, 20'000);
      }
    });
  }
  ~FakeResolver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }
  FakeResolver(const FakeResolver&) = delete;
  FakeResolver& operator=(const FakeResolver&) = delete;

  bool Ready() const { return ready_; }
  std::set<std::string> Callers() const {
    std::lock_guard lock(mu_);
    return callers_;
  }

 private:
  // CacheStatistics can be served with the wrong type, as by a peer with a
  // different idea of the property.
  static const sd_bus_vtable* vtable(bool cacheAsText) {
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("TransactionStatistics", "(tt)", getTransactions, 0, 0),
        SD_BUS_PROPERTY("CacheStatistics", "(ttt)", getCache, 0, 0),
        SD_BUS_PROPERTY("DNSSECStatistics", "(tttt)", getDnssec, 0, 0),
        SD_BUS_VTABLE_END,
    };
    static const sd_bus_vtable wrong[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("TransactionStatistics", "(tt)", getTransactions, 0, 0),
        SD_BUS_PROPERTY("CacheStatistics", "(st)", getCacheText, 0, 0),
        SD_BUS_PROPERTY("DNSSECStatistics", "(tttt)", getDnssec, 0, 0),
        SD_BUS_VTABLE_END,
    };
    return cacheAsText ? wrong : table;
  }
  static int getTransactions(sd_bus* bus, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                             sd_bus_error*) {
    auto* f = static_cast<FakeResolver*>(self);
    if (const char* s = sd_bus_message_get_sender(sd_bus_get_current_message(bus))) {
      std::lock_guard lock(f->mu_);
      f->callers_.insert(s);
    }
    const auto& c = f->counters_.transactions;
    return sd_bus_message_append(reply, "(tt)", c[0], c[1]);
  }
  static int getCache(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                      sd_bus_error*) {
    const auto& c = static_cast<FakeResolver*>(self)->counters_.cache;
    return sd_bus_message_append(reply, "(ttt)", c[0], c[1], c[2]);
  }
  static int getCacheText(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                          sd_bus_error*) {
    const auto& c = static_cast<FakeResolver*>(self)->counters_.cache;
    return sd_bus_message_append(reply, "(st)", "many", c[1]);
  }
  static int getDnssec(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                       sd_bus_error*) {
    const auto& c = static_cast<FakeResolver*>(self)->counters_.dnssec;
    return sd_bus_message_append(reply, "(tttt)", c[0], c[1], c[2], c[3]);
  }

  FakeCounters counters_;
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::set<std::string> callers_;
};

// A unix socket that either accepts connections and never says a word, or
// never accepts them at all (they wait in its backlog).
class SilentPeer {
 public:
  SilentPeer(const fs::path& path, bool accept) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
    ready_ = true;
    if (accept) {
      thread_ = std::thread([this] {
        for (;;) {
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) return;  // the listening socket was shut down
          std::lock_guard lock(mu_);
          accepted_.push_back(c);
        }
      });
    }
  }
  ~SilentPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    for (int c : accepted_) ::close(c);
    std::error_code ec;
    fs::remove(path_, ec);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  bool Ready() const { return ready_; }
  std::string Address() const { return "unix:path=" + path_.string(); }

 private:
  fs::path path_;
  int fd_ = -1;
  bool ready_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> accepted_;
};

}  // namespace testing_systemd
