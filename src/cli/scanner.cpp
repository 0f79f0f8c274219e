/*
 * Turns command-line words into a stream of items, one per call of Next. Words come from a stack
 * of frames: the bottom one holds the words given to the constructor, and those above hold the
 * lines of argument files, which are thus read in place of the @ word that named them. One word
 * can yield several items, so a split-off value waits in splitValue_ and the rest of a run of
 * short letters in chainWord_; both are used up before another word is fetched. The takesValue_
 * callback decides where such a run ends and a value begins.
 */
#include "cli/scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "utils/fd.h"
#include "utils/text.h"

namespace cli {
namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0.
std::size_t utf8Length(std::string_view s) {
  // s must not be empty, since its first byte is read without a check. The later bytes go through
  // cont, whose bounds test turns a sequence cut off at the end into 0.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // Lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII
  // characters.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// word must start with "--". Only the first "=" splits: "--a=b=c" gives the name "a" and the value
// "b=c", while "--a=" still sets an empty value, so a Value item follows.
Item longOption(std::string_view word, std::optional<std::string>& splitValue) {
  std::string_view rest = word.substr(2);
  auto eq = rest.find('=');
  if (eq != std::string_view::npos) {
    splitValue = std::string(rest.substr(eq + 1));
    rest = rest.substr(0, eq);
  }
  return {Item::Type::Long, std::string(rest)};
}

}  // namespace

Scanner::Scanner(std::vector<std::string> words, TakesValue takesValue, ScanLimits limits)
    : takesValue_(std::move(takesValue)), limits_(limits) {
  frames_.push_back(Frame{std::move(words)});
}

std::optional<std::string> Scanner::nextWord() {
  // A frame is dropped only once a word past its end is wanted, so that an
  // argument file named on its own last line still counts as open.
  while (!frames_.empty()) {
    Frame& f = frames_.back();
    if (f.pos < f.words.size()) return std::move(f.words[f.pos++]);
    // The frame below goes on after the @ word that opened this one, because its pos had already
    // moved past that word.
    frames_.pop_back();
  }
  return std::nullopt;
}

Item Scanner::Next() {
  // A waiting value goes out first, so it directly follows its option and is never examined for a
  // leading "-" or "@".
  if (splitValue_) {
    Item item{Item::Type::Value, std::move(*splitValue_)};
    splitValue_.reset();
    return item;
  }
  for (;;) {
    if (chaining_) {
      // chaining_ is set only while chainPos_ lies inside chainWord_, so body holds at least one
      // byte.
      std::string_view body = std::string_view(chainWord_).substr(chainPos_);
      if (body[0] == '-') {
        // "-" followed by the rest starts with "--": a long option, or the
        // end of the options.
        chaining_ = false;
        // If v takes no value, "-v-name=1" gives Short "v", then Long "name" and Value "1"; "-v-"
        // gives "v" and ends the options.
        std::string word = "-" + std::string(body);
        if (word == "--") {
          argsOnly_ = true;
          continue;
        }
        return longOption(word, splitValue_);
      }
      std::size_t len = utf8Length(body);
      std::string letter = len > 0 ? std::string(body.substr(0, len)) : std::string(kReplacement);
      // An invalid byte is stepped over alone, so the scan moves on and the next byte gets its own
      // chance to start a letter.
      if (len == 0) len = 1;
      std::string_view rest = body.substr(len);
      // "-n5" gives "n" and the value "5" if n takes a value, else the letters "n" and "5". An "="
      // is not dropped here: "-n=5" gives the value "=5".
      if (takesValue_(letter)) {
        chaining_ = false;
        if (!rest.empty()) splitValue_ = std::string(rest);
      } else if (rest.empty()) {
        chaining_ = false;
      } else {
        chainPos_ += len;
      }
      return {Item::Type::Short, std::move(letter)};
    }

    auto next = nextWord();
    if (!next) return {};
    std::string word = std::move(*next);
    // argsOnly_ is never reset, so a "--" inside an argument file also covers the words that
    // follow the file. This test comes before the "@" one, so such words are not expanded.
    if (argsOnly_) return {Item::Type::Positional, std::move(word)};
    if (word == "--") {
      argsOnly_ = true;
      continue;
    }
    if (word.starts_with("--")) return longOption(word, splitValue_);
    // Must be caught before the chaining below, which needs a byte after the dash.
    if (word == "-") return {Item::Type::Short, ""};
    if (word.starts_with("-")) {
      chainWord_ = std::move(word);
      chainPos_ = 1;
      chaining_ = true;
      continue;
    }
    if (word.starts_with("@") && limits_.expandFiles) {
      if (word.size() == 1) return {Item::Type::Failure, "expected @ file to expand arguments from"};
      if (auto failure = expand(word.substr(1))) return {Item::Type::Failure, std::move(*failure)};
      continue;
    }
    return {Item::Type::Positional, std::move(word)};
  }
}

// The frame is pushed only after the whole file was accepted, so a failure adds no words and the
// next call of Next goes on behind the @ word.
std::optional<std::string> Scanner::expand(const std::string& path) {
  const std::string readFailure = "failed to read arguments from " + utils::Quote(path) + ": ";
  if (path.find('\0') != std::string::npos) {
    return "failed to open arguments file " + utils::Quote(path) + ": " + utils::ErrnoText(EINVAL);
  }
  auto fd = utils::Open(path, O_RDONLY);
  if (!fd.ok()) return "failed to open arguments file " + utils::Quote(path) + ": " + utils::ErrnoText(fd.error().code);

  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return readFailure + utils::ErrnoText(errno);
  // Comparing device and inode also finds the file under another name or through a link. Only
  // files still on the stack count, so naming one again after it was used up is allowed.
  for (const Frame& f : frames_) {
    if (f.fromFile && f.dev == st.st_dev && f.ino == st.st_ino) return readFailure + "argument file includes itself";
  }

  Frame frame{{}, 0, true, st.st_dev, st.st_ino};
  std::string pending;  // bytes of the line not yet ended
  auto addLine = [&](std::string line) -> std::optional<std::string> {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > limits_.maxLineBytes) {
      return readFailure + "line longer than " + std::to_string(limits_.maxLineBytes) + " bytes";
    }
    // Comment lines do not count as words, though their bytes count. An empty line does count and
    // becomes an empty word.
    if (line.starts_with("#")) return std::nullopt;
    if (++totalWords_ > limits_.maxTotalWords) {
      return readFailure + "argument files hold more than " + std::to_string(limits_.maxTotalWords) + " lines";
    }
    frame.words.push_back(std::move(line));
    return std::nullopt;
  };

  std::array<char, 65536> buf;
  std::optional<std::string> failure;
  auto end = utils::ReadBlocks(fd->Get(), buf, [&](std::string_view data) {
    totalBytes_ += data.size();
    if (totalBytes_ > limits_.maxTotalBytes) {
      failure = readFailure + "argument files hold more than " + std::to_string(limits_.maxTotalBytes) + " bytes";
      return false;
    }
    for (auto lf = data.find('\n'); lf != std::string_view::npos; lf = data.find('\n')) {
      pending.append(data.substr(0, lf));
      data.remove_prefix(lf + 1);
      if ((failure = addLine(std::move(pending)))) return false;
      // A moved-from string has an unspecified value, so it is cleared before the next line is
      // gathered.
      pending.clear();
    }
    pending.append(data);
    // One byte more than the limit may still be the carriage return of a
    // line end.
    if (pending.size() > limits_.maxLineBytes + 1) {
      failure = readFailure + "line longer than " + std::to_string(limits_.maxLineBytes) + " bytes";
      return false;
    }
    return true;
  });
  if (!end) return readFailure + utils::ErrnoText(end.error().code);
  if (failure) return failure;
  // Takes a last line without a line feed; a file that ends in one adds no extra empty word.
  if (!pending.empty()) {
    if (auto failure = addLine(std::move(pending))) return failure;
  }
  frames_.push_back(std::move(frame));
  return std::nullopt;
}

}  // namespace cli
