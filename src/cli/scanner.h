// Turns command-line words into items: long and short options, split-off
// values, positional arguments, expanding @file words on the way.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct Item {
  enum class Type {
    End,         // no words left
    Long,        // text: the name after "--", up to any "="
    Short,       // text: the letter, one UTF-8 character, or empty for "-" alone
    Value,       // text: a value split off the previous option word
    Positional,  // text: the word
    Failure,     // text: why an argument file could not be expanded
  };
  Type type = Type::End;
  std::string text;
};

// Bounds on what argument files may bring in, so that files including each
// other (or a huge or endless file) cannot exhaust memory.
struct ScanLimits {
  std::size_t maxLineBytes = 65535;
  std::size_t maxTotalBytes = std::size_t{16} << 20;
  std::size_t maxTotalWords = std::size_t{1} << 18;
  bool expandFiles = true;  // false: @ words are positional arguments
};

class Scanner {
 public:
  // takesValue tells whether a short letter belongs to an option with a
  // value; the rest of the word is then that value.
  using TakesValue = std::function<bool(std::string_view letter)>;

  Scanner(std::vector<std::string> words, TakesValue takesValue, ScanLimits limits = {});

  // The next item. After End, keeps returning End.
  Item Next();

 private:
  struct Frame {
    std::vector<std::string> words;
    std::size_t pos = 0;
    bool fromFile = false;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::optional<std::string> nextWord();
  // Reads an argument file and pushes its lines; returns the failure text.
  std::optional<std::string> expand(const std::string& path);
  Item shortOption(std::string_view body);

  std::vector<Frame> frames_;
  TakesValue takesValue_;
  ScanLimits limits_;
  std::optional<std::string> splitValue_;
  // Rest of a word of combined short letters, read next as "-" + rest.
  std::string chainWord_;
  std::size_t chainPos_ = 0;
  bool chaining_ = false;
  bool argsOnly_ = false;
  std::size_t totalBytes_ = 0;
  std::size_t totalWords_ = 0;
};

}  // namespace cli
