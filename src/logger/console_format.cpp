/*
 * Turns a log entry into one console line, as plain key=value pairs or as a coloured, padded
 * layout. Format settles the layout at its first call and keeps it in colour_, so calls on one
 * formatter must not overlap. Both layouts take field text from FieldText and pass it through
 * AppendConsoleValue. That function and the padding count share one UTF-8 decoder, so a malformed
 * byte is one character to both.
 */
#include "logger/console_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "logger/formatter.h"

namespace logger {
namespace {

struct Range {
  char32_t lo, hi;
};

// IsPrintable searches this table by halves, so the ranges must be sorted by lo and must not
// overlap.
constexpr Range kPrintable[] = {
#include "logger/printable_ranges.inc"
};

// One step of UTF-8 decoding: the code point and its byte count, or
// length 1 and no code point when the byte at the front starts no valid
// sequence (overlong forms, surrogates and values past U+10FFFF included).
struct Decoded {
  char32_t cp = 0;
  std::size_t len = 1;
  bool valid = false;
};

// Needs a non-empty view, because the first byte is read unchecked. Example: E2 82 AC starts with
// cp 0x2, becomes 0x82 after the second byte and 0x20AC after the third.
Decoded decode(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  std::size_t len;
  // These limits apply to the second byte only. Raising lo after E0 and F0 rejects overlong forms;
  // lowering hi after ED rejects surrogates, and after F4 values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  // A sequence cut off by the end of the text counts as one bad byte, and the bytes after it are
  // decoded on their own.
  if (s.size() < len) return {};
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char c = b(i);
    if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) return {};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len, true};
}

bool bare(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
  });
}

// Counts code points, not screen columns: a wide or combining character still adds one.
std::size_t charCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(decode(s).len);
    ++n;
  }
  return n;
}

int levelColour(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error: return 31;
    case Level::Warn: return 33;
    case Level::Debug:
    case Level::Trace: return 37;
    default: return 36;
  }
}

}  // namespace

bool IsPrintable(char32_t cp) {
  // upper_bound gives the first range starting after cp, so only the range before it can hold cp.
  // At the beginning of the table there is none.
  const auto* it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                                    [](char32_t v, const Range& r) { return v < r.lo; });
  return it != std::begin(kPrintable) && cp <= std::prev(it)->hi;
}

void AppendConsoleValue(std::string& out, std::string_view value) {
  if (bare(value)) {
    out += value;
    return;
  }
  out.push_back('"');
  while (!value.empty()) {
    const Decoded d = decode(value);
    const auto c = static_cast<unsigned char>(value.front());
    if (!d.valid) {
      // Only the front byte is consumed here, so C2 followed by "A" prints as \xc2A and the letter
      // survives.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else if (d.cp < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    } else if (IsPrintable(d.cp)) {
      out += value.substr(0, d.len);
    } else if (d.cp < 0x10000) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(d.cp));
    } else {
      fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<std::uint32_t>(d.cp));
    }
    value.remove_prefix(d.len);
  }
  out.push_back('"');
}

std::string ConsoleFormatter::Format(const Entry& entry) {
  // An empty isTerminal_ selects the plain layout.
  if (!colour_) colour_ = isTerminal_ ? isTerminal_() : false;

  std::string line;
  line.reserve(entry.message.size() + 32);
  const std::string_view name = LevelName(entry.level);
  if (*colour_) {
    const int colour = levelColour(entry.level);
    std::string word;
    // Four letters keep the level column even: "warning" becomes WARN and "info" INFO.
    for (char c : name.substr(0, 4)) word.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    fmt::format_to(std::back_inserter(line), "\x1b[{}m{}\x1b[0m ", colour, word);
    std::string_view msg = entry.message;
    // One final line feed is dropped so that the padding and fields stay on the message's line.
    // Line feeds further in are kept, as this layout does not escape the message.
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    line += msg;
    // The min keeps the unsigned subtraction from wrapping: 10 characters get 34 spaces, 50 get
    // none.
    line.append(44 - std::min<std::size_t>(44, charCount(msg)), ' ');
    line.push_back(' ');
    for (const auto& [key, value] : entry.fields) {
      auto text = logger::FieldText(value);
      if (!text) continue;
      fmt::format_to(std::back_inserter(line), " \x1b[{}m{}\x1b[0m=", colour, key);
      AppendConsoleValue(line, *text);
    }
  } else {
    line += "level=";
    line += name;
    if (!entry.message.empty()) {
      line += " msg=";
      AppendConsoleValue(line, entry.message);
    }
    // Fields is a std::map, so the pairs come out sorted by key.
    for (const auto& [key, value] : entry.fields) {
      auto text = logger::FieldText(value);
      if (!text) continue;
      line.push_back(' ');
      line += key;
      line.push_back('=');
      AppendConsoleValue(line, *text);
    }
  }
  line.push_back('\n');
  return line;
}

}  // namespace logger
