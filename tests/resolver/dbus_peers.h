// Test peers for the D-Bus statistics source: a private message bus daemon,
// a fake resolver serving the statistics, settings and link objects on it
// (in this process, or in one of its own that can be stopped), and a socket
// that accepts connections and never answers.
#pragma once

#include <arpa/inet.h>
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
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "resolver/bus_names.h"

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
// Given a program, the bus starts it when a call names the resolver and no
// one owns its name, as a system bus with systemd-resolved installed does.
// Ready() is false when the daemon is not installed or did not start.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& dir, const std::string& activates = "") : socket_(dir / "bus") {
    const fs::path conf = dir / "bus.conf";
    std::string services;
    if (!activates.empty()) {
      fs::create_directories(dir / "services");
      std::ofstream(dir / "services" / (std::string(resolver::kResolvedService) + ".service"))
          << "[D-BUS Service]\nName=" << resolver::kResolvedService << "\nExec=" << activates << "\n";
      services = "<servicedir>" + (dir / "services").string() + "</servicedir>";
    }
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << socket_.string() << "</listen><auth>EXTERNAL</auth>" << services
                        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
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

// A DNS server as the fake lists it.
struct FakeServer {
  FakeServer(std::string a, std::uint16_t p = 0, std::string n = "", int i = 0)
      : address(std::move(a)), port(p), name(std::move(n)), ifindex(i) {}
  std::string address;  // IPv4 or IPv6 text
  std::uint16_t port = 0;
  std::string name;
  // The index the manager gives a global server: the resolver names the
  // link it reaches a loopback or link-local server through (1 for 127.0.0.1).
  int ifindex = 0;
};

struct FakeLink {
  explicit FakeLink(int index) : ifindex(index) {}
  int ifindex = 0;
  std::vector<FakeServer> servers;
  std::optional<FakeServer> current;
  bool defaultRoute = false;
  bool dnssecSupported = false;
  std::string dnssec = "no";
  std::string dnsOverTls = "no";
};

// The rest of what the fake resolver serves, on the manager and on one
// object per link.
struct FakeState {
  std::map<std::string, std::string> settings = {
      {"DNSSEC", "no"},       {"DNSOverTLS", "no"},       {"LLMNR", "yes"},
      {"MulticastDNS", "no"}, {"DNSStubListener", "yes"}, {"ResolvConfMode", "stub"},
  };
  bool dnssecSupported = false;
  std::vector<FakeServer> servers;  // global
  std::optional<FakeServer> current;
  std::vector<FakeLink> links;
  // Properties left out of every object, as a resolver older than they are.
  std::set<std::string> omit;
};

// Owns org.freedesktop.resolve1 on a bus and serves the three statistics
// properties, the state properties and the link objects from its own thread.
// Records the unique name of every caller and counts the calls it gets.
class FakeResolver {
 public:
  FakeResolver(const std::string& address, FakeCounters counters, FakeState state = {})
      : counters_(counters), state_(std::move(state)) {
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) return;
    bus_ = raw;
    if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
      return;
    }
    if (sd_bus_add_filter(bus_, nullptr, countCall, this) < 0) return;
    buildVtables();
    if (sd_bus_add_object_vtable(bus_, nullptr, resolver::kResolvedObject, resolver::kResolvedManager, manager_.data(),
                                 this) < 0) {
      return;
    }
    for (auto& link : state_.links) {
      char* path = nullptr;
      if (sd_bus_path_encode(resolver::kResolvedLinkFolder, std::to_string(link.ifindex).c_str(), &path) < 0) return;
      int r = sd_bus_add_object_vtable(bus_, nullptr, path, resolver::kResolvedLink, link_.data(), &link);
      std::free(path);
      if (r < 0) return;
    }
    if (sd_bus_request_name(bus_, resolver::kResolvedService, 0) < 0) return;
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
  // Method calls received, by "member path" ("GetAll /org/freedesktop/resolve1").
  std::map<std::string, int> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static int countCall(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* f = static_cast<FakeResolver*>(self);
    std::uint8_t type = 0;
    if (sd_bus_message_get_type(m, &type) >= 0 && type == SD_BUS_MESSAGE_METHOD_CALL) {
      const char* member = sd_bus_message_get_member(m);
      const char* path = sd_bus_message_get_path(m);
      std::lock_guard lock(f->mu_);
      ++f->calls_[std::string(member ? member : "?") + " " + (path ? path : "?")];
      if (const char* s = sd_bus_message_get_sender(m)) f->callers_.insert(s);
    }
    return 0;
  }

  // CacheStatistics can be served with the wrong type, as by a peer with a
  // different idea of the property.
  void buildVtables() {
    auto add = [this](std::vector<sd_bus_vtable>& v, const sd_bus_vtable& e) {
      if (state_.omit.count(e.x.property.member) == 0) v.push_back(e);
    };
    manager_ = {SD_BUS_VTABLE_START(0)};
    add(manager_, SD_BUS_PROPERTY("TransactionStatistics", "(tt)", getTransactions, 0, 0));
    if (counters_.cacheAsText) {
      add(manager_, SD_BUS_PROPERTY("CacheStatistics", "(st)", getCacheText, 0, 0));
    } else {
      add(manager_, SD_BUS_PROPERTY("CacheStatistics", "(ttt)", getCache, 0, 0));
    }
    add(manager_, SD_BUS_PROPERTY("DNSSECStatistics", "(tttt)", getDnssec, 0, 0));
    for (const char* name : {"DNSSEC", "DNSOverTLS", "LLMNR", "MulticastDNS", "DNSStubListener", "ResolvConfMode"}) {
      add(manager_, SD_BUS_PROPERTY(name, "s", getSetting, 0, 0));
    }
    add(manager_, SD_BUS_PROPERTY("DNSSECSupported", "b", getSupported, 0, 0));
    add(manager_, SD_BUS_PROPERTY("DNS", "a(iiay)", getServers, 0, 0));
    add(manager_, SD_BUS_PROPERTY("DNSEx", "a(iiayqs)", getServers, 0, 0));
    add(manager_, SD_BUS_PROPERTY("CurrentDNSServer", "(iiay)", getCurrent, 0, 0));
    add(manager_, SD_BUS_PROPERTY("CurrentDNSServerEx", "(iiayqs)", getCurrent, 0, 0));
    manager_.push_back(SD_BUS_VTABLE_END);

    link_ = {SD_BUS_VTABLE_START(0)};
    add(link_, SD_BUS_PROPERTY("DNS", "a(iay)", getLinkServers, 0, 0));
    add(link_, SD_BUS_PROPERTY("DNSEx", "a(iayqs)", getLinkServers, 0, 0));
    add(link_, SD_BUS_PROPERTY("CurrentDNSServer", "(iay)", getLinkCurrent, 0, 0));
    add(link_, SD_BUS_PROPERTY("CurrentDNSServerEx", "(iayqs)", getLinkCurrent, 0, 0));
    add(link_, SD_BUS_PROPERTY("DefaultRoute", "b", getLinkFlag, 0, 0));
    add(link_, SD_BUS_PROPERTY("DNSSECSupported", "b", getLinkFlag, 0, 0));
    add(link_, SD_BUS_PROPERTY("DNSSEC", "s", getLinkMode, 0, 0));
    add(link_, SD_BUS_PROPERTY("DNSOverTLS", "s", getLinkMode, 0, 0));
    link_.push_back(SD_BUS_VTABLE_END);
  }

  static int getTransactions(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                             sd_bus_error*) {
    const auto& c = static_cast<FakeResolver*>(self)->counters_.transactions;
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
  static int getSetting(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* self,
                        sd_bus_error*) {
    const auto& settings = static_cast<FakeResolver*>(self)->state_.settings;
    auto it = settings.find(property);
    return sd_bus_message_append(reply, "s", it != settings.end() ? it->second.c_str() : "");
  }
  static int getSupported(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                          sd_bus_error*) {
    return sd_bus_message_append(reply, "b",
                                 static_cast<int>(static_cast<FakeResolver*>(self)->state_.dnssecSupported));
  }

  // One server struct: the manager's start with the link index, the
  // extended ones end with port and name. An absent server is family 0.
  static int appendServer(sd_bus_message* reply, const std::optional<FakeServer>& s, int ifindex, bool manager,
                          bool extended) {
    const std::string members = std::string(manager ? "i" : "") + "iay" + (extended ? "qs" : "");
    int r = sd_bus_message_open_container(reply, SD_BUS_TYPE_STRUCT, members.c_str());
    if (r >= 0 && manager) r = sd_bus_message_append(reply, "i", ifindex);
    std::array<std::uint8_t, 16> bytes{};
    int family = 0;
    std::size_t size = 0;
    if (s && ::inet_pton(AF_INET, s->address.c_str(), bytes.data()) == 1) {
      family = AF_INET;
      size = 4;
    } else if (s && ::inet_pton(AF_INET6, s->address.c_str(), bytes.data()) == 1) {
      family = AF_INET6;
      size = 16;
    }
    if (r >= 0) r = sd_bus_message_append(reply, "i", family);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', bytes.data(), size);
    if (r >= 0 && extended) r = sd_bus_message_append(reply, "qs", s ? s->port : 0, s ? s->name.c_str() : "");
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }
  static int appendServers(sd_bus_message* reply, const std::vector<std::pair<int, FakeServer>>& servers, bool manager,
                           bool extended) {
    const std::string single = std::string("(") + (manager ? "i" : "") + "iay" + (extended ? "qs" : "") + ")";
    int r = sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, single.c_str());
    for (const auto& [ifindex, s] : servers) {
      if (r >= 0) r = appendServer(reply, s, ifindex, manager, extended);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }
  static bool extended(const char* property) { return std::string_view(property).ends_with("Ex"); }

  // As systemd-resolved 252 and 257 were seen to: the manager lists the
  // global servers, then every link's with the link's index, except that a
  // link's server with a loopback address (127.0.0.0/8, ::1; not
  // ::ffff:127.0.0.1) gets the loopback's index, 1.
  static bool loopback(const std::string& address) {
    std::array<std::uint8_t, 16> b{};
    if (::inet_pton(AF_INET, address.c_str(), b.data()) == 1) return b[0] == 127;
    return address == "::1";
  }
  static int getServers(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* self,
                        sd_bus_error*) {
    const auto& st = static_cast<FakeResolver*>(self)->state_;
    std::vector<std::pair<int, FakeServer>> all;
    for (const auto& s : st.servers) all.emplace_back(s.ifindex, s);
    for (const auto& l : st.links) {
      for (const auto& s : l.servers) all.emplace_back(loopback(s.address) ? 1 : l.ifindex, s);
    }
    return appendServers(reply, all, true, extended(property));
  }
  static int getCurrent(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* self,
                        sd_bus_error*) {
    const auto& current = static_cast<FakeResolver*>(self)->state_.current;
    return appendServer(reply, current, current ? current->ifindex : 0, true, extended(property));
  }
  static int getLinkServers(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* link,
                            sd_bus_error*) {
    std::vector<std::pair<int, FakeServer>> all;
    for (const auto& s : static_cast<FakeLink*>(link)->servers) all.emplace_back(0, s);
    return appendServers(reply, all, false, extended(property));
  }
  static int getLinkCurrent(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* link,
                            sd_bus_error*) {
    return appendServer(reply, static_cast<FakeLink*>(link)->current, 0, false, extended(property));
  }
  static int getLinkFlag(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* link,
                         sd_bus_error*) {
    const auto* l = static_cast<FakeLink*>(link);
    const bool b = std::string_view(property) == "DefaultRoute" ? l->defaultRoute : l->dnssecSupported;
    return sd_bus_message_append(reply, "b", static_cast<int>(b));
  }
  static int getLinkMode(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* link,
                         sd_bus_error*) {
    const auto* l = static_cast<FakeLink*>(link);
    return sd_bus_message_append(reply, "s",
                                 (std::string_view(property) == "DNSSEC" ? l->dnssec : l->dnsOverTls).c_str());
  }

  FakeCounters counters_;
  FakeState state_;
  std::vector<sd_bus_vtable> manager_;
  std::vector<sd_bus_vtable> link_;
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::set<std::string> callers_;
  std::map<std::string, int> calls_;
};

// The fake resolver in a process of its own, so that it can be stopped with
// SIGSTOP as a hung resolver would be: the bus takes the calls, and no answer
// comes. Start it before the test starts any thread of its own.
class FakeResolverProcess {
 public:
  FakeResolverProcess(const std::string& address, FakeCounters counters, FakeState state = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::close(fds[0]);
      FakeResolver resolver(address, counters, std::move(state));
      const char ok = resolver.Ready() ? 1 : 0;
      (void)!::write(fds[1], &ok, 1);
      ::close(fds[1]);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char ok = 0;
    ready_ = pid_ > 0 && ::read(fds[0], &ok, 1) == 1 && ok == 1;
    ::close(fds[0]);
  }
  ~FakeResolverProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);  // also ends a stopped process
    ::waitpid(pid_, nullptr, 0);
  }
  FakeResolverProcess(const FakeResolverProcess&) = delete;
  FakeResolverProcess& operator=(const FakeResolverProcess&) = delete;

  bool Ready() const { return ready_; }
  // kill() only starts a group stop: the thread it picks stops the others
  // when it next runs, and until then the bus thread may still answer. The
  // parent hears of the stop once every thread has stopped.
  bool Stop() const {
    if (::kill(pid_, SIGSTOP) != 0) return false;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, WUNTRACED)) < 0 && errno == EINTR) {
    }
    return r == pid_ && WIFSTOPPED(status);
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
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
