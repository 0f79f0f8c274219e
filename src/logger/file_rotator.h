// The rotating log file: appends each line to the live file and, before a
// line, rotates when the live file is larger than maxSize bytes or older than
// maxAge. Copies are path.1 (newest) to path.4. Not thread-safe on its own:
// the process logger calls Write under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "utils/fd.h"
#include "utils/result.h"

namespace logger {

class FileRotator : public Writer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  FileRotator(std::string path, std::int64_t maxSize, std::chrono::nanoseconds maxAge, Clock now);

  // One line in one write. Opens the live file at the first call; any
  // failure loses this line only, and the next call starts over.
  utils::Result<std::size_t> Write(std::string_view line) override;
  // Closes the live file when one is open.
  utils::Status Close();

 private:
  utils::Status setupCurrent();
  bool shouldRotate() const;
  utils::Status rotate();
  std::string getLogPath(int i) const;
  utils::Status openFresh();

  std::string basePath;
  std::int64_t maxSize;
  std::chrono::nanoseconds maxAge;
  utils::Fd current;
  std::int64_t size = 0;
  std::chrono::system_clock::time_point startTime;
  int keepFiles = 5;
  Clock now;
};

// Creates the missing directory of path (with parents, 0755; failure is left
// for the first Write to report) and returns a writer with no file open yet.
std::shared_ptr<FileRotator> NewFileRotator(std::string path, std::int64_t maxSize, std::chrono::nanoseconds maxAge);
// The same with a clock of the caller's choosing, for tests.
std::shared_ptr<FileRotator> NewFileRotator(std::string path, std::int64_t maxSize, std::chrono::nanoseconds maxAge,
                                            FileRotator::Clock now);

}  // namespace logger
