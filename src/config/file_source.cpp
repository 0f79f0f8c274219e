/*
 * Opens configuration files without waiting and reads them whole up to a limit, or piece by piece
 * through a returned function. ReadConfigFile does its own opening, while FdReader works on a
 * descriptor that its caller keeps open.
 */
#include "config/file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace config {

utils::Result<utils::Fd> OpenConfigFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait forever.
  auto fd = utils::Open(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) {
    // Saved first, because building the message may change errno.
    int err = errno;
    return utils::Error("stat " + path + ": " + utils::ErrnoText(err), err);
  }
  // The type is tested on the open descriptor, so the path cannot come to name another file
  // between test and read.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return utils::Error("open " + path + ": not a regular file");
  return std::move(*fd);
}

yaml::ReadFn FdReader(int fd, std::string path) {
  return [fd, path = std::move(path)](char* buf, std::size_t cap) -> utils::Result<std::size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf, cap);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      int err = errno;
      return utils::Error("read " + path + ": " + utils::ErrnoText(err), err);
    }
  };
}

utils::Result<std::string> ReadConfigFile(const std::string& path, std::size_t limit) {
  auto fd = OpenConfigFile(path);
  if (!fd) return fd.error();
  std::string content;
  char buf[16384];
  // One byte past the limit is enough to tell the caller the file is too large.
  auto end = utils::ReadBlocks(fd->Get(), buf, [&](std::string_view block) {
    // content never grows past limit + 1, so the subtraction cannot wrap: with a limit of 10 and 8
    // bytes held, at most 3 more are taken.
    content.append(block.substr(0, limit + 1 - content.size()));
    return content.size() <= limit;
  });
  if (!end) {
    const int err = end.error().code;
    return utils::Error("read " + path + ": " + utils::ErrnoText(err), err);
  }
  return content;
}

}  // namespace config
