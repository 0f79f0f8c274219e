// Opening and reading the configuration file. Only regular files (and
// directories, whose read then fails) are read, and the open never waits: a
// FIFO or device at the path is refused instead of blocking set-up.
#pragma once

#include <cstddef>
#include <string>

#include "config/yaml_document.h"
#include "utils/fd.h"
#include "utils/result.h"

namespace config {

// Errors: "open <path>: <reason>" ("not a regular file" for FIFOs, sockets
// and devices).
utils::Result<utils::Fd> OpenConfigFile(const std::string& path);

// The file's contents, at most limit + 1 bytes so that the caller can tell
// an oversized file from one that fits. Errors: as OpenConfigFile, or
// "read <path>: <reason>".
utils::Result<std::string> ReadConfigFile(const std::string& path, std::size_t limit);

// Reads from fd, which must outlive the returned function; read errors name
// the path.
yaml::ReadFn FdReader(int fd, std::string path);

}  // namespace config
