// Helpers for the load and fault tests: owned client sockets, requests that
// give up after a while, and the server's resident memory and descriptor
// count read from /proc.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <functional>

#include "harness.h"

namespace e2e {

// One client socket, closed when it goes out of scope.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Reset(); }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  static Socket To(int port) { return Socket(Connect(port)); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool SendAll(const std::string& data) const {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads time out after limit; a timed-out read returns what came so far.
  void SetReadTimeout(std::chrono::milliseconds limit) const {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // Closing sends a reset instead of an orderly end.
  void AbortOnClose() const {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

  // Everything until the peer closes or the read times out.
  std::string ReadToEnd() const { return e2e::ReadToEnd(fd_); }

 private:
  int fd_ = -1;
};

// The bytes of a GET closing its connection, with extra header lines.
inline std::string GetRequest(const std::string& target, const std::vector<std::string>& headers = {}) {
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  return req + "\r\n";
}

// One request on a fresh connection; status 0 when no whole answer came
// within limit.
inline HttpResponse GetWithin(int port, const std::string& target, std::chrono::milliseconds limit,
                              const std::vector<std::string>& headers = {}) {
  Socket s = Socket::To(port);
  if (!s.Valid()) return {};
  s.SetReadTimeout(limit);
  if (!s.SendAll(GetRequest(target, headers))) return {};
  return ParseResponse(s.ReadToEnd());
}

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Resident set size in KiB, from VmRSS; -1 when it cannot be read.
inline long RssKiB(pid_t pid) {
  for (const auto& line : Lines(ReadFile("/proc/" + std::to_string(pid) + "/status"))) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Open descriptors of the process; -1 when they cannot be listed.
inline int FdCount(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// Sandbox's fake tool, but a run that finds a token file hang.* in the
// sandbox takes it (unlink is atomic, so each token stops exactly one run),
// records its pid in stuck.<pid> and then never ends on its own.
inline void WriteHangingTool(const Sandbox& box, const std::string& output) {
  const std::string dir = box.Dir().string();
  WriteFile(box.Dir() / "tool-output", output);
  std::string script = "#!/bin/sh\necho run >> '" + dir + "/tool-runs'\n";
  script += "for t in '" + dir + "'/hang.*; do\n";
  script += "  if rm \"$t\" 2>/dev/null; then echo $$ > '" + dir + "/stuck.'$$; exec sleep 3600; fi\n";
  script += "done\n";
  script += "cat '" + dir + "/tool-output'\n";
  WriteFile(box.Dir() / "bin" / "systemd-resolve", script, fs::perms::owner_all);
}

// The children of a process, from every thread's list.
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::stringstream ss(ReadFile(it->path() / "children"));
    for (pid_t child; ss >> child;) out.push_back(child);
  }
  return out;
}

inline std::vector<pid_t> StuckTools(const Sandbox& box) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator(box.Dir())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("stuck.", 0) == 0) out.push_back(static_cast<pid_t>(std::atol(name.c_str() + 6)));
  }
  return out;
}

inline int HangTokensLeft(const Sandbox& box) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(box.Dir())) {
    if (e.path().filename().string().rfind("hang.", 0) == 0) ++n;
  }
  return n;
}

}  // namespace e2e
