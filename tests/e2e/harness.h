// Starts the real binary and talks to it over loopback: a temporary folder
// with a configuration, a fake statistics tool first on PATH, a free port,
// and a minimal HTTP/1.1 client.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "missing_program.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const fs::path& p, const std::string& text,
                      fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

// One word to the shell, whatever the string holds. Inside single quotes only
// the quote itself is special and cannot be escaped there, so each one closes
// them, stands escaped and reopens them.
inline std::string ShellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command: what it printed on standard output, and whether it
// exited 0.
inline std::pair<std::string, bool> Shell(const std::string& command) {
  struct Close {
    void operator()(FILE* f) const { ::pclose(f); }
  };
  std::unique_ptr<FILE, Close> p(::popen(command.c_str(), "r"));
  if (p == nullptr) return {"", false};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  // Released to read the exit status, which only pclose returns.
  return {out, ::pclose(p.release()) == 0};
}

// Whether the process maps a file of that name (as "/<name>" in its maps).
inline bool MapsFile(pid_t pid, const std::string& name) {
  return ReadFile("/proc/" + std::to_string(pid) + "/maps").find("/" + name) != std::string::npos;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

// A port no other test of this machine's run is handed while this process
// lives: taken below the kernel's ephemeral range, so no outgoing connection
// takes it either, and leased through a lock file held open until the
// process ends. Without it two exporters started side by side could be
// given one port: the second fails to listen, and its test then talks to the
// first one's service.
inline int FreePort() {
  static const fs::path kLeases = "/tmp/tarvik-e2e-ports";
  constexpr int kFirst = 20000, kCount = 12000;
  static int next = static_cast<int>(::getpid()) * 7 % kCount;
  std::error_code ec;
  fs::create_directories(kLeases, ec);
  ::chmod(kLeases.c_str(), 01777);
  for (int tried = 0; tried < kCount; ++tried) {
    const int port = kFirst + next;
    next = (next + 1) % kCount;
    const std::string lease = (kLeases / std::to_string(port)).string();
    int lock = ::open(lease.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0) continue;
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock);
      continue;
    }
    // Held, never closed: the lease lasts as long as this test process.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (bound) return port;
    ::close(lock);
  }
  return 0;
}

// Everything the peer sends until it closes (or a read fails or times out).
inline std::string ReadToEnd(int fd) {
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  return raw;
}

inline int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct HttpResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
};

inline HttpResponse ParseResponse(const std::string& raw, bool head = false) {
  HttpResponse r;
  r.raw = raw;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::stringstream ss(raw.substr(0, end));
  std::string line;
  std::getline(ss, line);
  if (line.size() >= 12) r.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(ss, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace(name, value);
  }
  if (!head) r.body = raw.substr(end + 4);
  return r;
}

// One request on a fresh connection closed by us after the answer.
inline HttpResponse Request(int port, const std::string& method, const std::string& target,
                            const std::vector<std::string>& headers = {}) {
  int fd = Connect(port);
  if (fd < 0) return {};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw = ReadToEnd(fd);
  ::close(fd);
  return ParseResponse(raw, method == "HEAD");
}

inline HttpResponse Get(int port, const std::string& target, const std::vector<std::string>& headers = {}) {
  return Request(port, "GET", target, headers);
}

// A temporary folder with bin/ (first on PATH), a configuration and a log path.
class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/tarvik-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "bin");
    port_ = FreePort();
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const fs::path& Dir() const { return dir_; }
  int Port() const { return port_; }
  fs::path LogPath() const { return dir_ / "log" / "tarvik.log"; }
  fs::path ConfigPath() const { return dir_ / "tarvik.yaml"; }
  std::string Log() const { return ReadFile(LogPath()); }

  // A configuration on this sandbox's port and log path; extra lines appended.
  void WriteConfig(const std::string& extra = "", const std::string& level = "debug") const {
    WriteFile(ConfigPath(), "log:\n  level: " + level + "\n  log_path: " + LogPath().string() +
                                "\naddress: 127.0.0.1\nport: " + std::to_string(port_) + "\n" + extra);
  }

  // The fake tool: prints output, optionally sleeps first, exits with status.
  void WriteTool(const std::string& output, int status = 0, double sleepSeconds = 0) const {
    fs::path data = dir_ / "tool-output";
    WriteFile(data, output);
    std::string script = "#!/bin/sh\necho run >> '" + (dir_ / "tool-runs").string() + "'\n";
    if (sleepSeconds > 0) script += "sleep " + std::to_string(sleepSeconds) + "\n";
    script += "cat '" + data.string() + "'\nexit " + std::to_string(status) + "\n";
    WriteFile(dir_ / "bin" / "systemd-resolve", script, fs::perms::owner_all);
  }
  int ToolRuns() const { return static_cast<int>(Lines(ReadFile(dir_ / "tool-runs")).size()); }

 private:
  fs::path dir_;
  int port_ = 0;
};

// The variable naming the system bus, as it starts an environment entry.
inline constexpr const char* kBusVariable = "DBUS_SYSTEM_BUS_ADDRESS=";

// The binary under test, with standard output and error captured to files.
// A launcher is a command that execs the binary as its last argument (such
// as prlimit with its options); the process keeps its pid.
class Process {
 public:
  Process(const Sandbox& box, std::vector<std::string> args, std::vector<std::string> extraEnv = {},
          std::vector<std::string> launcher = {})
      : out_(box.Dir() / "stdout"), err_(box.Dir() / "stderr") {
    std::vector<std::string> argv = std::move(launcher);
    argv.push_back(TARVIK_BINARY);
    for (auto& a : args) argv.push_back(a);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      if (s.rfind("PATH=", 0) == 0 || s.rfind("COLUMNS=", 0) == 0 || s.rfind(kBusVariable, 0) == 0) continue;
      env.push_back(s);
    }
    env.push_back("PATH=" + (box.Dir() / "bin").string() + ":/usr/bin:/bin");
    // The machine's system bus, where it has one, is no test's: an exporter
    // not given a bus finds none at all, as on a machine without one, and
    // the default source then runs the tool.
    if (std::none_of(extraEnv.begin(), extraEnv.end(),
                     [](const std::string& e) { return e.rfind(kBusVariable, 0) == 0; }))
      env.push_back(std::string(kBusVariable) + "unix:path=" + (box.Dir() / "no-system-bus").string());
    for (auto& e : extraEnv) env.push_back(e);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&at, &none);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGINT);
    sigaddset(&def, SIGTERM);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&at, &def);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, av[0], &fa, &at, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void Signal(int sig) const { ::kill(pid_, sig); }

  // The exit status, or -1 when it has not ended within the time (it is then killed).
  int Wait(std::chrono::milliseconds limit = 10s) {
    if (status_) return *status_;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return *status_;
      }
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        status_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  bool Running() const { return pid_ > 0 && ::kill(pid_, 0) == 0 && !status_; }

  // Waits until the port accepts connections.
  bool WaitListening(int port, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int fd = Connect(port);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string Stdout() const { return ReadFile(out_); }
  std::string Stderr() const { return ReadFile(err_); }
  pid_t Pid() const { return pid_; }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Waits until text appears in the file or the time is up.
inline bool WaitFor(const fs::path& file, const std::string& text, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ReadFile(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The message part of each file-format log line ("[LEVEL] time  [file:line]:  message").
inline std::vector<std::string> LogMessages(const std::string& log) {
  std::vector<std::string> out;
  for (const auto& line : Lines(log)) {
    auto p = line.find("]:  ");
    if (line.rfind("[", 0) == 0 && p != std::string::npos)
      out.push_back(line.substr(0, line.find(']') + 1) + " " + line.substr(p + 4));
  }
  return out;
}

// Why ../shared/tools/real-resolved.sh cannot bring a real resolver up here
// for want of a program that scripts/deps installs, or empty. Asked before
// `up`, and of what `up` printed when it failed: the script runs some of
// them only deep inside (ip in the resolver's network namespace).
inline std::string RealResolvedMissing(const std::string& upOutput = "") {
  static const std::pair<const char*, const char*> kNeeds[] = {
      {"ip", "iproute2"},    {"unshare", "util-linux"}, {"dbus-daemon", "dbus-daemon"},
      {"busctl", "systemd"}, {"python3", "python3"},
  };
  for (const auto& [program, package] : kNeeds) {
    if (!tarvik_test::HaveProgram(program))
      return std::string(program) + " is not installed (package " + package + "); real-resolved.sh needs it";
  }
  for (const auto& line : Lines(upOutput)) {
    if (line.find("command not found") != std::string::npos) return "real-resolved.sh up: " + line;
  }
  return {};
}

}  // namespace e2e
