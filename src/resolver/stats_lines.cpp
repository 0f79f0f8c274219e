#include "resolver/stats_lines.h"

#include <array>

#include "utils/number.h"

namespace resolver {
namespace {

// Multi-byte white space, as UTF-8.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000-U+200A
    "\xE2\x80\xA8",                                                                  // U+2028 line separator
    "\xE2\x80\xA9",                                                                  // U+2029 paragraph separator
    "\xE2\x80\xAF",                                                                  // U+202F narrow no-break space
    "\xE2\x81\x9F",                                                                  // U+205F medium mathematical space
    "\xE3\x80\x80",                                                                  // U+3000 ideographic space
};

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Every wide space starts and ends with a byte outside ASCII, so an ASCII
// byte at an end that is no ASCII space ends the trimming there without
// comparing against each of them.
bool outsideAscii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

template <class Match>
std::size_t matchAny(Match&& match) {
  for (auto s : kWideSpaces)
    if (match(s)) return s.size();
  return 0;
}

}  // namespace

bool HoldsStat(std::string_view line) {
  // Any match of the pattern contains a colon with a letter or space right
  // before it and, right after it, a digit or a space and a digit; and any
  // such colon extends to a match. So one pass over the colons decides it,
  // without a regular expression library mapped into the process for it.
  auto keyChar = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' '; };
  auto digit = [&line](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
  for (std::size_t colon = line.find(':', 1); colon != std::string_view::npos; colon = line.find(':', colon + 1)) {
    if (!keyChar(line[colon - 1])) continue;
    if (digit(colon + 1) || (colon + 1 < line.size() && line[colon + 1] == ' ' && digit(colon + 2))) return true;
  }
  return false;
}

std::string_view TrimSpace(std::string_view text) {
  for (;;) {
    if (!text.empty() && asciiSpace(text.front())) {
      text.remove_prefix(1);
      continue;
    }
    if (text.empty() || !outsideAscii(text.front())) break;
    std::size_t n = matchAny([&](std::string_view s) { return text.starts_with(s); });
    if (n == 0) break;
    text.remove_prefix(n);
  }
  for (;;) {
    if (!text.empty() && asciiSpace(text.back())) {
      text.remove_suffix(1);
      continue;
    }
    if (text.empty() || !outsideAscii(text.back())) break;
    std::size_t n = matchAny([&](std::string_view s) { return text.ends_with(s); });
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

std::optional<utils::Result<StatLine>> ParseStatLine(std::string_view line) {
  if (!HoldsStat(line)) return std::nullopt;
  // The key is cut from the start of the line, not from where the pattern
  // matched; the value runs to the second colon, if there is one.
  std::size_t colon = line.find(':');
  std::string_view key = TrimSpace(line.substr(0, colon));
  std::string_view rest = line.substr(colon + 1);
  std::string_view valueText = TrimSpace(rest.substr(0, rest.find(':')));
  auto value = utils::ParseFloat(valueText);
  if (!value) return utils::Result<StatLine>(value.error());
  return utils::Result<StatLine>(StatLine{key, *value});
}

}  // namespace resolver
