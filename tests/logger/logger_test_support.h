// Small fixtures shared by the logger tests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace logger_test {

// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvik-logger-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // mkdtemp filled in the X characters in place, so tmpl now holds the real name.
    path_ = tmpl;
  }
  ~TempDir() {
    // With an error_code a failed removal is not thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened gives an empty string, just like an empty file.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Points a descriptor (1 or 2) at a temp file until Take() or destruction.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    // Sends text buffered before the capture to the real target instead of the file.
    std::fflush(nullptr);
    char name[] = "/tmp/tarvik-capture-XXXXXX";
    // The name is removed at once; the file lives on until its last descriptor is closed.
    file_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~FdCapture() {
    restore();
    ::close(file_);
  }
  std::string Take() {
    restore();
    std::string out;
    // Writes through fd_ moved the offset that file_ shares, so reading must first seek back to 0.
    char buf[4096];
    ::lseek(file_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(file_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  void restore() {
    // Already restored, as when the destructor runs after Take.
    if (saved_ < 0) return;
    // Must come before dup2, or text still buffered would miss the file.
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

// Records every line; fails each write while failWith is non-empty.
class MemoryWriter : public logger::Writer {
 public:
  utils::Result<std::size_t> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Counted before the failure check, so Calls includes failed writes while Lines does not.
    ++calls_;
    if (!failWith_.empty()) return utils::Error(failWith_);
    lines_.emplace_back(line);
    return line.size();
  }
  // Returns a copy made under the lock, so later writes do not change it.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void FailWith(std::string text) {
    std::lock_guard lock(mu_);
    failWith_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::string failWith_;
  int calls_ = 0;
};

}  // namespace logger_test
