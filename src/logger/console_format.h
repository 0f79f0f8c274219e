// The console stage's line format: key=value pairs, or a coloured layout when
// the output is a terminal. The terminal test runs once, at the first entry.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "logger/entry.h"

namespace logger {

// True for the characters the console format leaves as they are inside
// quotes: Unicode letters, marks, numbers, punctuation, symbols and the ASCII
// space.
bool IsPrintable(char32_t cp);

// Appends a value bare when it is empty or made only of ASCII letters, digits
// and - . _ / @ ^ +; otherwise double-quoted with backslash escapes.
void AppendConsoleValue(std::string& out, std::string_view value);

class ConsoleFormatter {
 public:
  // isTerminal is asked once, at the first entry, whether the output is a
  // terminal; the answer picks the coloured layout for good.
  explicit ConsoleFormatter(std::function<bool()> isTerminal) : isTerminal_(std::move(isTerminal)) {}

  std::string Format(const Entry& entry);

 private:
  std::function<bool()> isTerminal_;
  std::optional<bool> colour_;
};

}  // namespace logger
