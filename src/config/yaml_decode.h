// Decoding a YAML document into plain records: each Field binds a mapping key
// to a slot, and Decode applies the document's entries in file order.
//
// Value rules: text slots take any scalar but null exactly as written; integer
// slots take an integer within the signed 64-bit range or a float within it
// (cut toward zero); duration slots take a duration text or a number of
// nanoseconds; boolean slots take a boolean; record slots take a mapping. Null
// sets any slot to its zero value, a null record empties all of its slots.
// Unknown keys are ignored, a repeated key's later value wins, and merge keys
// ("<<") supply the keys a mapping does not set itself.
//
// A value that does not fit leaves its slot as it was and is reported at the
// end, after every other entry has been applied:
//   yaml: unmarshal errors:
//     line 3: cannot unmarshal !!str `abc` into int
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/yaml_document.h"
#include "utils/result.h"

namespace config {

class Field {
 public:
  static Field Text(std::string_view key, std::string& slot);
  static Field Int(std::string_view key, std::int64_t& slot);
  static Field Duration(std::string_view key, std::chrono::nanoseconds& slot);
  static Field Bool(std::string_view key, bool& slot);
  // A text slot that takes only one of names (compared exactly, whatever the
  // scalar's YAML class); null sets it to the first. typeName names it in
  // type errors.
  static Field Choice(std::string_view key, std::string_view typeName, std::vector<std::string> names,
                      std::string& slot);
  // A nested record; typeName names it in type errors.
  static Field Record(std::string_view key, std::string_view typeName, std::vector<Field> fields);

 private:
  friend class Decoder;
  enum class Kind { Text, Int, Duration, Bool, Record, Choice };

  Field(std::string_view key, Kind kind) : key_(key), kind_(kind) {}

  std::string key_;
  Kind kind_;
  std::string* text_ = nullptr;
  std::int64_t* int_ = nullptr;
  std::chrono::nanoseconds* duration_ = nullptr;
  bool* bool_ = nullptr;
  std::string typeName_;
  std::vector<Field> fields_;
  std::vector<std::string> names_;
};

// Type names used in type errors for the slot kinds.
inline constexpr std::string_view kIntTypeName = "int";
inline constexpr std::string_view kBoolTypeName = "bool";
inline constexpr std::string_view kTextTypeName = "string";
inline constexpr std::string_view kDurationTypeName = "duration";

// A mapping's entries (key node, value node; aliases not yet followed) in
// file order, with those its merge keys bring in placed where the merge key
// stands. Keys the mapping sets itself are never taken from a merge; among
// the mappings of one merge key the earlier one wins. For readers that walk
// a document themselves.
using MappingEntry = std::pair<const yaml::Node*, const yaml::Node*>;
std::vector<MappingEntry> MappingEntries(const yaml::Document& doc, const yaml::Node& mapping);

// Applies the document's root to the record made of fields. A stream without
// a document leaves the record untouched and succeeds; a null document
// empties it; any other non-mapping is a type error into typeName.
utils::Status Decode(const yaml::Document& doc, std::string_view typeName, const std::vector<Field>& fields);

}  // namespace config
