#include "logger/file_rotator.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "utils/fd.h"

namespace logger {
namespace {

// Lexical clean-up: no empty or "." elements, ".." folded where it can be,
// "." for nothing at all.
std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // Running up to and including p.size() handles the last element; a trailing slash just yields an
  // empty one. "a//b/../c" pushes a and b, pops b, then pushes c, giving "a/c".
  while (pos <= p.size()) {
    std::size_t next = p.find('/', pos);
    if (next == std::string_view::npos) next = p.size();
    const std::string_view part = p.substr(pos, next - pos);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      // A ".." with nothing to cancel is dropped at the root but kept in a relative path, so
      // "/../x" becomes "/x" while "../../x" stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  if (parts.empty()) return rooted ? std::string("/") : std::string(".");
  std::string out;
  for (const auto part : parts) {
    if (rooted || !out.empty()) out.push_back('/');
    out += part;
  }
  return out;
}

// Everything but the last element of the path, cleaned.
std::string dirOf(std::string_view path) {
  const auto slash = path.rfind('/');
  // The slash is kept in the part handed on, so "/app.log" yields "/" rather than "."; a bare
  // "app.log" yields ".".
  return cleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

void makeDirs(const std::string& dir) {
  // Starting at 1 skips a leading slash. "/a/b" creates "/a", then "/a/b"; a level that already
  // exists is no error, and any other failure ends the walk.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      const std::string prefix = dir.substr(0, pos);
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return;
    }
  }
}

std::chrono::system_clock::time_point mtimeOf(const struct stat& st) {
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace

FileRotator::FileRotator(std::string path, std::int64_t maxSizeBytes, std::chrono::nanoseconds maxAgeNs, Clock clock)
    : basePath(std::move(path)), maxSize(maxSizeBytes), maxAge(maxAgeNs), now(std::move(clock)) {
  if (!now) now = [] { return std::chrono::system_clock::now(); };
}

std::shared_ptr<FileRotator> NewFileRotator(std::string path, std::int64_t maxSize, std::chrono::nanoseconds maxAge) {
  return NewFileRotator(std::move(path), maxSize, maxAge, nullptr);
}

std::shared_ptr<FileRotator> NewFileRotator(std::string path, std::int64_t maxSize, std::chrono::nanoseconds maxAge,
                                            FileRotator::Clock now) {
  const std::string dir = dirOf(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) makeDirs(dir);
  return std::make_shared<FileRotator>(std::move(path), maxSize, maxAge, std::move(now));
}

utils::Result<std::size_t> FileRotator::Write(std::string_view line) {
  if (auto st = setupCurrent(); !st) return st.error();
  if (shouldRotate()) {
    if (auto st = rotate(); !st) return st.error();
  }
  if (const int err = utils::WriteAll(current.Get(), line); err != 0) return utils::SysError("write", basePath, err);
  size += static_cast<std::int64_t>(line.size());
  return line.size();
}

utils::Status FileRotator::Close() {
  if (!current) return {};
  if (const int err = current.Close(); err != 0) return utils::SysError("close", basePath, err);
  return {};
}

utils::Status FileRotator::openFresh() {
  // O_TRUNC empties whatever is at the path, in keeping with the zero size set below.
  const int fd = ::open(basePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return utils::SysError("open", basePath, errno);
  current = utils::Fd(fd);
  size = 0;
  startTime = now();
  return {};
}

utils::Status FileRotator::setupCurrent() {
  if (current) return {};
  struct stat st {};
  if (::stat(basePath.c_str(), &st) != 0) {
    if (errno == ENOENT) return openFresh();
    return utils::SysError("stat", basePath, errno);
  }
  // An existing file is continued, not emptied. Its size on disk is taken over, so bytes written
  // by an earlier run count towards the limit.
  const int fd = ::open(basePath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return utils::SysError("open", basePath, errno);
  current = utils::Fd(fd);
  size = static_cast<std::int64_t>(st.st_size);
  // For a reopened file, age is measured from its last modification, not from its creation.
  startTime = mtimeOf(st);
  return {};
}

bool FileRotator::shouldRotate() const {
  if (size > maxSize) return true;
  return now() - startTime > maxAge;
}

// Every way out of here leaves no live file held once it has been closed, so
// a failed rotation is retried from a fresh open at the next line instead of
// failing forever on a dead handle.
utils::Status FileRotator::rotate() {
  if (current) {
    if (const int err = current.Close(); err != 0) return utils::SysError("close", basePath, err);
  }
  // Works from the oldest copy down, so each rename finds its target name already vacated. With
  // keepFiles at 5, path.4 is removed, then 3 moves to 4, 2 to 3 and 1 to 2, which frees path.1
  // for the live file.
  for (int i = keepFiles - 1; i >= 1; --i) {
    const std::string from = getLogPath(i);
    struct stat st {};
    // Gaps in the numbering are normal while fewer copies exist, so a copy that cannot be found is
    // passed over.
    if (::stat(from.c_str(), &st) != 0) continue;
    if (i == keepFiles - 1) {
      if (std::remove(from.c_str()) != 0) return utils::SysError("remove", from, errno);
    } else {
      const std::string to = getLogPath(i + 1);
      if (::rename(from.c_str(), to.c_str()) != 0) return utils::SysError("rename", from + " " + to, errno);
    }
  }
  const std::string first = getLogPath(1);
  if (::rename(basePath.c_str(), first.c_str()) != 0) return utils::SysError("rename", basePath + " " + first, errno);
  return openFresh();
}

std::string FileRotator::getLogPath(int i) const { return fmt::format("{}.{}", basePath, i); }

}  // namespace logger
