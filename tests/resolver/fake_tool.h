// Test fixture pieces: a fake statistics tool first on PATH, and checks that
// a call left no child process and no descriptor behind.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace testing_systemd {

namespace fs = std::filesystem;

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets PATH for the life of the object and puts the old value back after.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = ::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::optional<std::string> old_;
};

// A temporary folder whose bin/ holds an executable systemd-resolve shell
// script. The script counts its runs in runs, prints the bytes of out, and
// then runs the ending (by default "exit 0"), or with SetExitOneProcess
// becomes the printing process, or with SetHang never ends. PATH is bin only
// while it lives.
class FakeTool {
 public:
  FakeTool() : dir_(makeTempDir()), path_((dir_ / "bin").string()) {
    fs::create_directory(Bin());
    Set("", "exit 0");
  }
  ~FakeTool() {
    // A hanging run that a failed test left behind must not outlive it. Only
    // a child still unreaped is ours to kill: a reaped pid may be reused.
    for (pid_t pid : Pids()) {
      int status;
      if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  FakeTool(const FakeTool&) = delete;
  FakeTool& operator=(const FakeTool&) = delete;

  const fs::path& Dir() const { return dir_; }
  fs::path Bin() const { return dir_ / "bin"; }
  fs::path Tool() const { return Bin() / "systemd-resolve"; }

  // output: the bytes printed on standard output; ending: shell text run
  // after printing ("exit 3", "kill -KILL $$"); before: shell text run first.
  void Set(const std::string& output, const std::string& ending, const std::string& before = "") {
    WriteFile(dir_ / "out", output);
    writeScript(before + "\n/bin/cat '" + dir_.string() + "/out'\n" + ending);
  }
  void SetExit(const std::string& output, int status) { Set(output, "exit " + std::to_string(status)); }

  // Like SetExit, but the run is one process, as the real tool is: the script
  // execs a writer that prints output and exits with status. Under SetExit a
  // pipe closed early kills only cat and the shell still exits with status;
  // here SIGPIPE kills the writer itself and status is lost.
  void SetExitOneProcess(const std::string& output, int status) {
    WriteFile(dir_ / "out", output);
    // Python ignores SIGPIPE unless told otherwise; PATH is bin only, hence
    // the full path.
    writeScript(
        "exec /usr/bin/python3 -c '"
        "import signal, sys\n"
        "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
        "sys.stdout.buffer.write(open(sys.argv[1], \"rb\").read())\n"
        "sys.stdout.flush()\n"
        "sys.exit(int(sys.argv[2]))' '" +
        dir_.string() + "/out' " + std::to_string(status));
  }

  // The run prints output and then never ends on its own: it becomes a sleep
  // of an hour, whose pid it adds to Pids(). With closeOutput it closes its
  // standard output first, so a reader sees the end of the output and only
  // the wait for the process hangs.
  void SetHang(const std::string& output, bool closeOutput = false) {
    Set(output,
        "echo $$ >> '" + (dir_ / "pids").string() + "'\n" + (closeOutput ? "exec >&-\n" : "") + "exec /bin/sleep 3600");
  }
  // The pids of the hanging runs so far, in order.
  std::vector<pid_t> Pids() const {
    std::vector<pid_t> pids;
    std::istringstream lines(ReadFile(dir_ / "pids"));
    for (std::string line; std::getline(lines, line);) pids.push_back(static_cast<pid_t>(std::stol(line)));
    return pids;
  }

  int Runs() const {
    std::string runs = ReadFile(dir_ / "runs");
    int n = 0;
    for (char c : runs) n += c == '\n';
    return n;
  }

 private:
  static fs::path makeTempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarvik-tool-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << tmpl;
    return fs::path(tmpl);
  }

  // body runs after the run is counted.
  void writeScript(const std::string& body) {
    WriteFile(Tool(), "#!/bin/sh\necho run >> '" + dir_.string() + "/runs'\n" + body + "\n");
    fs::permissions(Tool(), fs::perms::owner_all);
  }

  fs::path dir_;
  ScopedPath path_;
};

// Descriptors of this process, by number.
inline std::set<int> OpenFds() {
  std::set<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) fds.insert(std::stoi(e.path().filename().string()));
  return fds;
}

// True when this process has no child left, reaped or not.
inline bool NoChildren() {
  int status;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace testing_systemd
