// The command-line option table: registration of options with their slots,
// and parsing of the program's words into those slots, with help output,
// generators (long help, manual page, shell completion) and the error line.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

enum class Kind { Text, Boolean, Duration, Integer };

// One row of the option table. Slots live in the table's stable storage and
// are reached through slotIndex.
struct Entry {
  std::string name;
  char shortLetter = 0;  // 0 when the entry has none
  Kind kind = Kind::Boolean;
  std::optional<std::string> def;
  std::string help;
  bool hidden = false;
  std::size_t slotIndex = 0;

  bool TakesValue() const { return kind != Kind::Boolean; }
};

// What the help layout needs to know about the process's surroundings.
struct Environment {
  std::optional<std::string> columns{};  // COLUMNS, when set
  std::optional<int> stdoutColumns{};    // column count when standard output is a terminal
  std::optional<int> stderrColumns{};    // column count when standard error is a terminal
};

// Filled from the real environment and the real standard streams.
Environment NewEnvironment();

class OptionTable {
 public:
  // Registers the built-in entries: help, help-long, help-man,
  // completion-bash, completion-script-bash, completion-script-zsh.
  OptionTable();
  OptionTable(const OptionTable&) = delete;
  OptionTable& operator=(const OptionTable&) = delete;

  // Each returns the entry's slot; it stays valid as long as the table.
  const bool* Bool(std::string name, std::string help, bool hidden = false);
  const std::string* Text(std::string name, std::string help, std::optional<std::string> def = std::nullopt,
                          char shortLetter = 0);
  const std::chrono::nanoseconds* Duration(std::string name, std::string help, std::string def);
  const std::int64_t* Integer(std::string name, std::string help, std::string def);
  // Gives an existing entry its short letter.
  void Short(std::string_view longName, char letter);

  // Parses the words after the program name. Never exits and never touches
  // the real streams: exitStatus is empty when the program should go on,
  // otherwise out and err hold what to write to standard output and error
  // before ending with that status.
  struct Outcome {
    std::optional<int> exitStatus;
    std::string out;
    std::string err;
  };
  Outcome Parse(std::string_view argv0, const std::vector<std::string>& words, const Environment& env);

  const std::vector<Entry>& Entries() const { return entries_; }
  const Entry* FindLong(std::string_view name) const;
  // letter is one UTF-8 character (or empty); only ASCII letters can match.
  const Entry* FindShort(std::string_view letter) const;

 private:
  Entry& add(std::string name, std::string help, Kind kind, std::optional<std::string> def, bool hidden);

  std::vector<Entry> entries_;
  // Deques keep element addresses stable as slots are added.
  std::deque<std::string> texts_;
  std::deque<bool> bools_;
  std::deque<std::chrono::nanoseconds> durations_;
  std::deque<std::int64_t> integers_;
};

// Parses the process's arguments into table. Returns when the program
// should go on; otherwise writes the help, generator output or error line and
// ends the process with status 0 or 1.
void Parse(OptionTable& table, int argc, char** argv);

}  // namespace cli
