/*
 * Prepares text for messages: lower-casing, quoting and measuring UTF-8 sequences, all by fixed
 * byte ranges and with no state kept. Quote walks its input, copies the sequences
 * Utf8SequenceLength accepts and asks escape about the other bytes. SignalName passes the system's
 * description through LowerFirst.
 */
#include "utils/text.h"

#include <fmt/format.h>

#include <csignal>
#include <cstdint>
#include <cstring>

namespace utils {
namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// The escape for one byte that is not written as it is, or empty when it is.
std::string escape(unsigned char c, QuoteEscapes escapes) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    default: break;
  }
  // Named covers what LineBreaks covers. AsciiOnly matches neither flag, so its newline falls
  // through to the last test and comes out as \x0a.
  const bool named = escapes == QuoteEscapes::Named;
  const bool lineBreaks = named || escapes == QuoteEscapes::LineBreaks;
  switch (c) {
    case '\a':
      if (named) return "\\a";
      break;
    case '\b':
      if (named) return "\\b";
      break;
    case '\f':
      if (named) return "\\f";
      break;
    case '\v':
      if (named) return "\\v";
      break;
    case '\n':
      if (lineBreaks) return "\\n";
      break;
    case '\r':
      if (lineBreaks) return "\\r";
      break;
    case '\t':
      if (lineBreaks) return "\\t";
      break;
    default: break;
  }
  // The parameter is unsigned, so a byte such as 0xff compares above 0x7f and prints as \xff
  // instead of as a negative number.
  if (c < 0x20 || c >= 0x7f) return fmt::format("\\x{:02x}", c);
  return {};
}

}  // namespace

char ToLowerAscii(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

std::string LowerFirst(std::string text, Acronym acronym) {
  if (text.empty() || !isUpper(text[0])) return text;
  // A one-letter text has no second capital to look at, so it is lowered even with Keep.
  if (acronym == Acronym::Keep && text.size() > 1 && isUpper(text[1])) return text;
  text[0] = ToLowerAscii(text[0]);
  return text;
}

std::size_t Utf8SequenceLength(std::string_view text) {
  // Reads the first byte unchecked: text must not be empty.
  const auto b0 = static_cast<uint8_t>(text[0]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  // Only the second byte's range depends on the first. E0 80 80 is refused because 0x80 is below
  // 0xA0: it would spell in three bytes a value that fits in fewer.
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  const auto b1 = static_cast<uint8_t>(text[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

std::string Quote(std::string_view text, QuoteEscapes escapes) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  if (escapes == QuoteEscapes::None) {
    out.append(text);
    out.push_back('"');
    return out;
  }
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 && escapes != QuoteEscapes::AsciiOnly) {
      // C3 A9 is copied whole. A C3 with no continuation byte gives 0 and is escaped alone as
      // \xc3, and the scan goes on at the very next byte.
      if (const std::size_t len = Utf8SequenceLength(text.substr(i)); len > 0) {
        out.append(text.substr(i, len));
        i += len;
        continue;
      }
    }
    if (std::string e = escape(c, escapes); !e.empty()) {
      out += e;
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

std::string SignalName(int signo) {
  // Returns null for a number it does not know, which must be caught before LowerFirst builds a
  // string from it.
  const char* descr = ::sigdescr_np(signo);
  if (descr == nullptr) return "signal " + std::to_string(signo);
  return LowerFirst(descr);
}

}  // namespace utils
