/*
 * Turns JSON text into Json values and back. ParseJson builds a Reader for one text, and its
 * Document runs a recursive descent: value picks a parser by the first byte, and object and array
 * call value again for what they hold. The parsers share one cursor, pos_, and one failure record,
 * which keeps the first reason and where it arose. A false from one of them ends the whole read,
 * and the half-built values are dropped. AppendJson walks a finished value and adds its text to
 * the caller's string.
 */
#include "varlink/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "utils/text.h"

namespace varlink {
namespace {

class Reader {
 public:
  // Copies neither argument: the text and the limits must both outlive the Reader.
  Reader(std::string_view text, const JsonLimits& limits) : text_(text), limits_(limits) {}

  utils::Result<Json> Document() {
    if (text_.size() > limits_.maxBytes) {
      return utils::Error(
          fmt::format("invalid JSON: {} bytes, more than the {} allowed", text_.size(), limits_.maxBytes));
    }
    Json out;
    if (!value(out, 0)) return failure();
    skipSpace();
    if (pos_ != text_.size()) {
      fail("text after the value");
      return failure();
    }
    return out;
  }

 private:
  utils::Error failure() const { return utils::Error(fmt::format("invalid JSON at byte {}: {}", where_, why_)); }

  // Records only the first failure, so a caller that adds its own reason on the way out does not
  // hide the more exact one. Returns false so that a parser can report and stop in one statement.
  bool fail(const char* why) {
    if (why_ == nullptr) {
      why_ = why;
      where_ = pos_;
    }
    return false;
  }

  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skipSpace() {
    while (!atEnd()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    // substr shortens the piece at the end of the text, so "tr" compares unequal instead of being
    // read past its end.
    if (text_.substr(pos_, word.size()) != word) return fail("not a JSON value");
    pos_ += word.size();
    return true;
  }

  // depth counts the arrays and objects around this value. Each container is entered with one more
  // and hands that number on unchanged to its members, so with maxDepth 2 "[[1]]" is read and
  // "[[[1]]]" is refused at the third bracket.
  bool value(Json& out, std::size_t depth) {
    skipSpace();
    if (atEnd()) return fail("the text ends where a value should be");
    switch (peek()) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Json(std::move(s));
        return true;
      }
      case 't': out = Json(true); return literal("true");
      case 'f': out = Json(false); return literal("false");
      case 'n': out = Json(); return literal("null");
      default: return number(out);
    }
  }

  bool object(Json& out, std::size_t depth) {
    if (depth > limits_.maxDepth) return fail("nested deeper than allowed");
    ++pos_;  // '{'
    Json::Object members;
    skipSpace();
    if (!atEnd() && peek() == '}') {
      ++pos_;
      out = Json(std::move(members));
      return true;
    }
    for (;;) {
      skipSpace();
      // A comma leads back here, so the '}' in {"a":1,} is met where a key must stand and is
      // refused.
      if (atEnd() || peek() != '"') return fail("expected a string as object key");
      std::string key;
      if (!string(key)) return false;
      for (const auto& m : members) {
        if (m.first == key) return fail("a key repeated in one object");
      }
      skipSpace();
      if (atEnd() || peek() != ':') return fail("expected ':' after an object key");
      ++pos_;
      Json member;
      if (!value(member, depth)) return false;
      members.emplace_back(std::move(key), std::move(member));
      skipSpace();
      if (atEnd()) return fail("the text ends inside an object");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        out = Json(std::move(members));
        return true;
      }
      return fail("expected ',' or '}' in an object");
    }
  }

  bool array(Json& out, std::size_t depth) {
    if (depth > limits_.maxDepth) return fail("nested deeper than allowed");
    ++pos_;  // '['
    Json::Array items;
    skipSpace();
    if (!atEnd() && peek() == ']') {
      ++pos_;
      out = Json(std::move(items));
      return true;
    }
    for (;;) {
      Json item;
      if (!value(item, depth)) return false;
      items.push_back(std::move(item));
      skipSpace();
      if (atEnd()) return fail("the text ends inside an array");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        out = Json(std::move(items));
        return true;
      }
      return fail("expected ',' or ']' in an array");
    }
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The four hex digits after "\u", pos_ at the backslash.
  bool unicodeEscape(std::uint32_t& unit) {
    // Six bytes are the backslash, the u and four digits. pos_ is never past the end, so the
    // subtraction cannot wrap.
    if (text_.size() - pos_ < 6) return fail("a \\u escape needs four hex digits");
    unit = 0;
    for (std::size_t i = 2; i < 6; ++i) {
      const int d = hexDigit(text_[pos_ + i]);
      if (d < 0) return fail("a \\u escape needs four hex digits");
      // Each digit moves the earlier ones up four bits: "00e9" gives 0, 0, 0xE, 0xE9.
      unit = unit << 4 | static_cast<std::uint32_t>(d);
    }
    pos_ += 6;
    return true;
  }

  // Writes one code point as one to four bytes, six bits in each byte after the first: 0xE9
  // becomes 0xC3 0xA9, and 0x20AC becomes 0xE2 0x82 0xAC. It does not look for surrogates; string
  // has refused or joined them before the call.
  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool string(std::string& out) {
    ++pos_;  // '"'
    for (;;) {
      if (atEnd()) return fail("the text ends inside a string");
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("a control byte inside a string");
      if (c != '\\') {
        // One character at a time, checked as UTF-8.
        const std::size_t len = utils::Utf8SequenceLength(text_.substr(pos_));
        if (len == 0) return fail("a string that is not UTF-8");
        out.append(text_.substr(pos_, len));
        pos_ += len;
        continue;
      }
      if (text_.size() - pos_ < 2) return fail("the text ends inside a string");
      const char e = text_[pos_ + 1];
      const char* plain = nullptr;
      switch (e) {
        case '"': plain = "\""; break;
        case '\\': plain = "\\"; break;
        case '/': plain = "/"; break;
        case 'b': plain = "\b"; break;
        case 'f': plain = "\f"; break;
        case 'n': plain = "\n"; break;
        case 'r': plain = "\r"; break;
        case 't': plain = "\t"; break;
        case 'u': break;
        default: return fail("an unknown escape in a string");
      }
      if (plain != nullptr) {
        out += *plain;
        pos_ += 2;
        continue;
      }
      std::uint32_t unit = 0;
      if (!unicodeEscape(unit)) return false;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("a low surrogate without a high one before it");
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        std::uint32_t low = 0;
        // pos_ already stands after the first escape, so the second must begin right here. When
        // unicodeEscape fails, its own reason is the one reported, since fail keeps the first.
        if (text_.substr(pos_, 2) != "\\u" || !unicodeEscape(low) || low < 0xDC00 || low > 0xDFFF) {
          return fail("a high surrogate without a low one after it");
        }
        // Each half carries ten bits. For D83D DE00: 0x3D << 10 is 0xF400, plus 0x200, plus
        // 0x10000, gives 0x1F600.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
      appendUtf8(out, unit);
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Where a well-formed number's first significant digit stands, as a power
  // of ten: 1 for "5", 3 for "123.4", -2 for "0.005", 0 and below for what
  // rounds to zero when the double cannot hold it. Only asked of numbers the
  // double cannot hold, to tell too large from too small.
  static std::int64_t decimalExponent(std::string_view n) {
    std::size_t i = n[0] == '-' ? 1 : 0;
    std::int64_t position = 0;
    bool seen = false;  // a significant digit
    for (; i < n.size() && digit(n[i]); ++i) {
      seen = seen || n[i] != '0';
      if (seen) ++position;
    }
    if (i < n.size() && n[i] == '.') {
      // Each zero before the first significant digit lowers the position: "0.005" passes two and
      // ends at -2. Once a significant digit was seen before the point, the fraction changes
      // nothing.
      for (++i; i < n.size() && digit(n[i]); ++i) {
        if (seen) break;
        if (n[i] != '0') {
          seen = true;
          break;
        }
        --position;
      }
      while (i < n.size() && digit(n[i])) ++i;
    }
    // Nothing but zeros: returned before the exponent is added, so "0e5" cannot look large and the
    // sum cannot overflow.
    if (!seen) return std::numeric_limits<std::int64_t>::min();
    std::int64_t exponent = 0;
    if (i < n.size() && (n[i] == 'e' || n[i] == 'E')) {
      ++i;
      const bool negative = n[i] == '-';
      if (n[i] == '+' || n[i] == '-') ++i;
      for (; i < n.size(); ++i) {
        // Saturates: any exponent this long is out of range either way.
        if (exponent < 1000000000) exponent = exponent * 10 + (n[i] - '0');
      }
      if (negative) exponent = -exponent;
    }
    // "1e400" gives 1 + 400 = 401 and "1e-400" gives 1 - 400 = -399; number only asks whether the
    // result is above zero.
    return position + exponent;
  }

  // Walks the JSON grammar by hand before converting, because from_chars takes forms JSON does not
  // have, such as "007" or "inf".
  bool number(Json& out) {
    const std::size_t start = pos_;
    if (!atEnd() && peek() == '-') ++pos_;
    if (atEnd() || !digit(peek())) {
      pos_ = start;
      return fail("not a JSON value");
    }
    if (peek() == '0') {
      ++pos_;
      if (!atEnd() && digit(peek())) return fail("a number with a leading zero");
    } else {
      while (!atEnd() && digit(peek())) ++pos_;
    }
    bool integer = true;
    if (!atEnd() && peek() == '.') {
      integer = false;
      ++pos_;
      if (atEnd() || !digit(peek())) return fail("a fraction without digits");
      while (!atEnd() && digit(peek())) ++pos_;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (atEnd() || !digit(peek())) return fail("an exponent without digits");
      while (!atEnd() && digit(peek())) ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (integer) {
      std::int64_t i = 0;
      // "-0" has neither fraction nor exponent, so it becomes the integer 0 without its sign;
      // "-0.0" stays a double. 9223372036854775807 still fits, and one more falls through to the
      // double below.
      auto [end, ec] = std::from_chars(first, last, i);
      if (ec == std::errc() && end == last) {
        out = Json(i);
        return true;
      }
      // Beyond int64: kept as the nearest double, as other readers do.
    }
    double d = 0;
    auto [end, ec] = std::from_chars(first, last, d);
    // from_chars reports the same error for too large and too small and leaves d alone, so the
    // text has to tell which it was.
    if (ec == std::errc::result_out_of_range && end == last) {
      // Too large for a double is refused; too small to tell from zero is zero.
      if (decimalExponent(text_.substr(start, pos_ - start)) > 0) {
        pos_ = start;
        return fail("a number too large for a double");
      }
      d = text_[start] == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || end != last) {
      pos_ = start;
      return fail("not a JSON number");
    }
    out = Json(d);
    return true;
  }

  std::string_view text_;
  const JsonLimits& limits_;
  // Never more than text_.size(): the parsers step only over bytes they have seen, and substr
  // would throw past the end.
  std::size_t pos_ = 0;
  // Null until the first failure; where_ has a meaning only once this is set.
  const char* why_ = nullptr;
  std::size_t where_ = 0;
};

void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

std::optional<bool> Json::AsBool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Json::AsInt() const {
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;
}

// An integer beyond 2^53 may be rounded here; AsInt gives it exactly.
std::optional<double> Json::AsNumber() const {
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const double* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

// The pointer leads into this value, so it must not be used once the value is changed or
// destroyed. If a key is repeated, the first one wins.
const Json* Json::Find(std::string_view key) const {
  const Object* o = AsObject();
  if (o == nullptr) return nullptr;
  for (const auto& [k, v] : *o) {
    if (k == key) return &v;
  }
  return nullptr;
}

utils::Result<Json> ParseJson(std::string_view text, const JsonLimits& limits) {
  return Reader(text, limits).Document();
}

void AppendJson(std::string& out, const Json& value) {
  // The dereferences below rest on kind matching the variant's active type, which holds while Kind
  // lists its names in the order of the variant's types.
  switch (value.kind()) {
    case Json::Kind::Null: out += "null"; break;
    case Json::Kind::Bool: out += *value.AsBool() ? "true" : "false"; break;
    case Json::Kind::Int: out += fmt::format("{}", *value.AsInt()); break;
    case Json::Kind::Double: {
      const double d = *value.AsNumber();
      if (!std::isfinite(d)) {
        out += "null";
        break;
      }
      // The shortest text that reads back as the same double, kept a
      // double: 1.0 and -0.0 would otherwise read back as integers.
      const std::string text = fmt::format("{}", d);
      out += text;
      // 2.0 is formatted as "2" and gets ".0", while "0.5" and "1e+300" are doubles already. "inf"
      // and "nan" cannot arrive here, being written as null above.
      if (text.find_first_of(".e") == std::string::npos) out += ".0";
      break;
    }
    case Json::Kind::String: appendString(out, *value.AsString()); break;
    case Json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : *value.AsArray()) {
        if (!first) out += ',';
        first = false;
        AppendJson(out, item);
      }
      out += ']';
      break;
    }
    case Json::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : *value.AsObject()) {
        if (!first) out += ',';
        first = false;
        appendString(out, key);
        out += ':';
        AppendJson(out, member);
      }
      out += '}';
      break;
    }
  }
}

std::string WriteJson(const Json& value) {
  std::string out;
  AppendJson(out, value);
  return out;
}

}  // namespace varlink
