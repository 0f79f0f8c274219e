// The JSON a varlink peer speaks: a small value type, a strict reader with
// bounds on size and nesting, and a writer. Strict means RFC 8259 and nothing
// more: no comments, no trailing commas, no leading zeros, no raw control
// bytes or invalid UTF-8 in strings, no lone surrogates, no repeated keys,
// nothing after the value but white space. The text comes from another
// process, so a hostile or broken peer costs at most the bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/result.h"

namespace varlink {

class Json {
 public:
  using Array = std::vector<Json>;
  // In the order the text gave them; varlink objects are small, so a lookup
  // walks them.
  using Object = std::vector<std::pair<std::string, Json>>;
  enum class Kind { Null, Bool, Int, Double, String, Array, Object };

  Json() = default;
  Json(std::nullptr_t) {}                           // NOLINT(google-explicit-constructor)
  Json(bool b) : v_(b) {}                           // NOLINT(google-explicit-constructor)
  Json(int i) : v_(std::int64_t{i}) {}              // NOLINT(google-explicit-constructor)
  Json(std::int64_t i) : v_(i) {}                   // NOLINT(google-explicit-constructor)
  Json(double d) : v_(d) {}                         // NOLINT(google-explicit-constructor)
  Json(std::string s) : v_(std::move(s)) {}         // NOLINT(google-explicit-constructor)
  Json(std::string_view s) : v_(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  Json(const char* s) : v_(std::string(s)) {}       // NOLINT(google-explicit-constructor)
  Json(Array a) : v_(std::move(a)) {}               // NOLINT(google-explicit-constructor)
  Json(Object o) : v_(std::move(o)) {}              // NOLINT(google-explicit-constructor)

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }

  // The value when it is of that kind, else nothing.
  std::optional<bool> AsBool() const;
  // An integer as the text wrote it (no fraction, no exponent, within int64).
  std::optional<std::int64_t> AsInt() const;
  // Either kind of number.
  std::optional<double> AsNumber() const;
  // Null pointers when of another kind.
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const Array* AsArray() const { return std::get_if<Array>(&v_); }
  const Object* AsObject() const { return std::get_if<Object>(&v_); }

  // An object's member of that name, or null when this is no object or has
  // no such member.
  const Json* Find(std::string_view key) const;

  bool operator==(const Json& other) const = default;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Array, Object> v_;
};

struct JsonLimits {
  // Longest text read at all.
  std::size_t maxBytes = std::size_t{1} << 20;
  // Arrays and objects inside one another; the reader recurses once per level.
  std::size_t maxDepth = 64;
};

// The value the whole of text holds. A refusal says where and why:
// "invalid JSON at byte 12: expected ':' after an object key".
utils::Result<Json> ParseJson(std::string_view text, const JsonLimits& limits = {});

// The value as compact JSON text (no white space). Strings are written as
// UTF-8 with only the quote, the backslash and control bytes escaped, so
// text from ParseJson reads back the same; a number that is not finite is
// written as null, since JSON has no word for it.
std::string WriteJson(const Json& value);
void AppendJson(std::string& out, const Json& value);

}  // namespace varlink
