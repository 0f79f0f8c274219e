/*
 * Applies a parsed YAML tree to C++ variables through a table of Field bindings. Decode hands the
 * document root to a Decoder, whose Record walks the entries that collect has flattened out of
 * merge keys, finds the field for a key and passes the value to apply. That converts the value and
 * writes it through the slot pointer, or goes back into Record for a nested table. Type errors
 * from every nesting level gather in one list, so decoding carries on past them, and Finish turns
 * the list into a single status once the walk is over.
 */
#include "config/yaml_decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "config/yaml_scalar.h"
#include "utils/duration.h"

namespace config {

using yaml::Node;
using yaml::NodeKind;
using yaml::ScalarKind;

// The key is copied into the Field, but the slot is kept as a raw pointer, so the variable must
// outlive any Decode call that uses the field. The kind set here decides which pointer Decoder
// dereferences, without a null check, so the two must be set together.
Field Field::Text(std::string_view key, std::string& slot) {
  Field f(key, Kind::Text);
  f.text_ = &slot;
  return f;
}

Field Field::Int(std::string_view key, std::int64_t& slot) {
  Field f(key, Kind::Int);
  f.int_ = &slot;
  return f;
}

Field Field::Duration(std::string_view key, std::chrono::nanoseconds& slot) {
  Field f(key, Kind::Duration);
  f.duration_ = &slot;
  return f;
}

Field Field::Bool(std::string_view key, bool& slot) {
  Field f(key, Kind::Bool);
  f.bool_ = &slot;
  return f;
}

// Shares text_ with the Text kind. The order of names matters: the first one is what a null in the
// file writes to the slot.
Field Field::Choice(std::string_view key, std::string_view typeName, std::vector<std::string> names,
                    std::string& slot) {
  Field f(key, Kind::Choice);
  f.text_ = &slot;
  f.typeName_ = typeName;
  f.names_ = std::move(names);
  return f;
}

Field Field::Record(std::string_view key, std::string_view typeName, std::vector<Field> fields) {
  Field f(key, Kind::Record);
  f.typeName_ = typeName;
  f.fields_ = std::move(fields);
  return f;
}

namespace {

// Values longer than ten characters are shown by their first seven.
std::string shortValue(const std::string& value) {
  std::size_t chars = 0;
  std::size_t cut = value.size();
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Skipping continuation bytes counts characters rather than bytes, so cut lands where the
    // eighth character begins and never splits a UTF-8 sequence. Ten letters come back whole,
    // while the eleven of "abcdefghijk" become "abcdefg...".
    if ((static_cast<unsigned char>(value[i]) & 0xC0) == 0x80) continue;  // inside a UTF-8 sequence
    if (chars == 7) cut = i;
    ++chars;
  }
  if (chars <= 10) return value;
  return value.substr(0, cut) + "...";
}

// Converts a float to a count when it lies within the signed 64-bit range;
// the fraction is cut toward zero.
bool floatToInt(double v, std::int64_t& out) {
  // 2^63 is exact as a double and the largest int64 is not, hence the strict upper bound. The test
  // must come before the cast, since converting an out-of-range double to an integer is undefined
  // behaviour. 3.9 gives 3 and -3.9 gives -3.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (!(v >= -kTwoTo63 && v < kTwoTo63)) return false;  // also refuses NaN
  out = static_cast<std::int64_t>(v);
  return true;
}

// Recurses into each merged mapping, so merge keys inside merged mappings are flattened too. The
// recursion ends because the parser refuses an alias that stands inside its own target and bounds
// the nesting depth.
void collect(const yaml::Document& doc, const Node& mapping, std::vector<MappingEntry>& out) {
  // Gathered in a pass of its own because a merge key may stand before or after the keys it must
  // not override. With "a: 1" followed by "<<: {a: 2}", the merged entry would otherwise come
  // later in the list and win in Record.
  std::set<std::string_view> own;
  for (std::size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
    const Node& key = doc.At(mapping.children[i]);
    const Node& name = doc.Deref(key);
    if (!yaml::IsMergeKey(key) && name.kind == NodeKind::Scalar) own.insert(name.value);
  }
  for (std::size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
    const Node& key = doc.At(mapping.children[i]);
    const Node& value = doc.At(mapping.children[i + 1]);
    if (!yaml::IsMergeKey(key)) {
      out.emplace_back(&key, &value);
      continue;
    }
    std::vector<const Node*> sources;
    const Node& target = doc.Deref(value);
    if (target.kind == NodeKind::Mapping) {
      sources.push_back(&target);
    } else {
      // The parser has already checked that a merge value is a mapping or a sequence of mappings,
      // so the items need no test here.
      for (std::size_t item : target.children) sources.push_back(&doc.Deref(doc.At(item)));
    }
    std::set<std::string_view> taken;  // keys supplied by earlier mappings of this merge
    for (const Node* source : sources) {
      std::vector<MappingEntry> merged;
      collect(doc, *source, merged);
      // Kept apart from taken until the source is done, so a key repeated within one source passes
      // twice and its later value still wins. For sources {a: 1} and {a: 2, b: 3} where the
      // mapping sets b itself, only a: 1 gets through.
      std::set<std::string_view> supplied;
      for (const auto& entry : merged) {
        const Node& k = doc.Deref(*entry.first);
        if (k.kind == NodeKind::Scalar) {
          if (own.count(k.value) || taken.count(k.value)) continue;
          supplied.insert(k.value);
        }
        out.push_back(entry);
      }
      taken.insert(supplied.begin(), supplied.end());
    }
  }
}

}  // namespace

// The mapping must already be dereferenced; an alias node has a single child and would yield no
// entries. The returned pointers lead into doc, which has to outlive them.
std::vector<MappingEntry> MappingEntries(const yaml::Document& doc, const yaml::Node& mapping) {
  std::vector<MappingEntry> out;
  collect(doc, mapping, out);
  return out;
}

// Declared outside the unnamed namespace because Field befriends config::Decoder; inside it, this
// would be another class without access to the slots.
class Decoder {
 public:
  explicit Decoder(const yaml::Document& doc) : doc_(doc) {}

  void Record(const std::vector<Field>& fields, std::string_view typeName, const Node& written) {
    const Node& value = doc_.Deref(written);
    if (value.kind == NodeKind::Scalar && yaml::ResolveScalar(value).kind == ScalarKind::Null) {
      for (const auto& f : fields) zero(f);
      return;
    }
    if (value.kind != NodeKind::Mapping) {
      typeError(written, typeName);
      return;
    }
    // Entries are applied one after another, which is how a later duplicate overrides an earlier
    // one. A repeated record key is applied on top of the first: slots only the first mapping
    // names keep their values. Slots no entry names are left alone, so defaults set beforehand
    // survive.
    for (const auto& [key, val] : MappingEntries(doc_, value)) {
      const Node& k = doc_.Deref(*key);
      if (k.kind != NodeKind::Scalar) continue;
      for (const auto& f : fields) {
        if (f.key_ == k.value) {
          apply(f, *val);
          break;
        }
      }
    }
  }

  utils::Status Finish() const {
    if (errors_.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (const auto& e : errors_) text += "\n  " + e;
    return utils::Error(std::move(text));
  }

 private:
  // Conversions work on the dereferenced value, while errors get the node as written, so an alias
  // is reported on its own line. Records branch off first because they need a mapping, which the
  // scalar test below would refuse.
  void apply(const Field& f, const Node& written) {
    const Node& value = doc_.Deref(written);
    if (f.kind_ == Field::Kind::Record) {
      Record(f.fields_, f.typeName_, written);
      return;
    }
    if (value.kind != NodeKind::Scalar) {
      typeError(written, typeName(f));
      return;
    }
    yaml::Scalar s = yaml::ResolveScalar(value);
    if (s.kind == ScalarKind::Null) {
      zero(f);
      return;
    }
    bool ok = false;
    switch (f.kind_) {
      // Takes the text, not the resolved value: 0x10 stays "0x10" in a string slot and no stays
      // "no".
      case Field::Kind::Text:
        ok = s.kind != ScalarKind::Mismatch;
        if (ok) *f.text_ = value.value;
        break;
      case Field::Kind::Int: ok = toInt(s, *f.int_); break;
      // Only text goes through ParseDuration. A plain 1500 resolves to an integer and means 1500
      // nanoseconds, and a plain 1.5 is cut to 1.
      case Field::Kind::Duration: {
        if (s.kind == ScalarKind::Str) {
          auto d = utils::ParseDuration(value.value);
          ok = d.ok();
          if (ok) *f.duration_ = *d;
          break;
        }
        std::int64_t n = 0;
        ok = toInt(s, n);
        if (ok) *f.duration_ = std::chrono::nanoseconds(n);
        break;
      }
      case Field::Kind::Bool:
        ok = s.kind == ScalarKind::Bool;
        if (ok) *f.bool_ = s.boolValue;
        break;
      case Field::Kind::Choice:
        ok = s.kind != ScalarKind::Mismatch &&
             std::find(f.names_.begin(), f.names_.end(), value.value) != f.names_.end();
        if (ok) *f.text_ = value.value;
        break;
      case Field::Kind::Record: break;
    }
    if (!ok) typeError(written, typeName(f));
  }

  // Writes out only on success, which is what keeps a slot unchanged after a bad value. An integer
  // too large for 64 bits is refused here and not retried as a float.
  static bool toInt(const yaml::Scalar& s, std::int64_t& out) {
    if (s.kind == ScalarKind::Int && s.intFits) {
      out = s.intValue;
      return true;
    }
    if (s.kind == ScalarKind::Float) {
      std::int64_t n = 0;
      if (!floatToInt(s.floatValue, n)) return false;
      out = n;
      return true;
    }
    return false;
  }

  static std::string_view typeName(const Field& f) {
    switch (f.kind_) {
      case Field::Kind::Text: return kTextTypeName;
      case Field::Kind::Int: return kIntTypeName;
      case Field::Kind::Duration: return kDurationTypeName;
      case Field::Kind::Bool: return kBoolTypeName;
      case Field::Kind::Record:
      case Field::Kind::Choice: return f.typeName_;
    }
    return {};
  }

  static void zero(const Field& f) {
    switch (f.kind_) {
      case Field::Kind::Text: f.text_->clear(); break;
      case Field::Kind::Int: *f.int_ = 0; break;
      case Field::Kind::Duration: *f.duration_ = std::chrono::nanoseconds(0); break;
      case Field::Kind::Bool: *f.bool_ = false; break;
      case Field::Kind::Choice: *f.text_ = f.names_.empty() ? std::string() : f.names_.front(); break;
      case Field::Kind::Record:
        for (const auto& child : f.fields_) zero(child);
        break;
    }
  }

  // The line is where the value was written (an alias's own line); tag and
  // text are those of the node it stands for.
  void typeError(const Node& written, std::string_view into) {
    const Node& value = doc_.Deref(written);
    std::string tag;
    std::string shown;
    switch (value.kind) {
      case NodeKind::Scalar:
        tag = yaml::ResolveScalar(value).tag;
        shown = " `" + shortValue(value.value) + "`";
        break;
      case NodeKind::Sequence: tag = value.tag.empty() ? "!!seq" : yaml::ShortTag(value.tag); break;
      case NodeKind::Mapping: tag = value.tag.empty() ? "!!map" : yaml::ShortTag(value.tag); break;
      case NodeKind::Alias: break;  // Deref never yields an alias
    }
    errors_.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", written.line, tag, shown, into));
  }

  const yaml::Document& doc_;
  std::vector<std::string> errors_;
};

// The content check guards Root(), which would index an empty node list. A returned error does not
// mean nothing was written: the entries that did fit are already in their slots.
utils::Status Decode(const yaml::Document& doc, std::string_view typeName, const std::vector<Field>& fields) {
  if (!doc.HasContent()) return {};
  Decoder decoder(doc);
  decoder.Record(fields, typeName, doc.Root());
  return decoder.Finish();
}

}  // namespace config
