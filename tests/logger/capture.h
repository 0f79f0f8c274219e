// Test helper: while a ScopedCapture lives, every entry that passes the level
// is recorded here instead of being written anywhere; its destructor puts the
// process logger back to the console stage (standard error, console format,
// caller reporting off, level info). The level is left as it is at the start,
// so set it when a test needs debug lines. Not for production code.
//
//   logger::ScopedCapture cap;
//   logger::SetLevel(logger::Level::Debug);
//   CodeUnderTest();
//   EXPECT_THAT(cap.Messages(), Contains("Failed to x: boom"));
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger/entry.h"
#include "logger/logger.h"

namespace logger {

class ScopedCapture {
 public:
  ScopedCapture() : state_(std::make_shared<State>()) {
    SetReportCaller(true);
    SetFormatter([state = state_](const Entry& e) {
      std::lock_guard lock(state->mu);
      state->entries.push_back(e);
      return std::string();
    });
    SetOutput(std::make_shared<Discard>());
  }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  ~ScopedCapture() { ResetToConsole(); }

  std::vector<Entry> Entries() const {
    std::lock_guard lock(state_->mu);
    return state_->entries;
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(state_->mu);
    std::vector<std::string> out;
    for (const auto& e : state_->entries) out.push_back(e.message);
    return out;
  }
  void Clear() {
    std::lock_guard lock(state_->mu);
    state_->entries.clear();
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<Entry> entries;
  };
  struct Discard : Writer {
    utils::Result<std::size_t> Write(std::string_view line) override { return line.size(); }
  };
  std::shared_ptr<State> state_;
};

}  // namespace logger
