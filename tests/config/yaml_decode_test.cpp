/*
 * Checks how a parsed YAML document is applied to typed fields. The helper decode parses a text,
 * binds one field to each member of a Rec and runs config::Decode over them. runCases does this on
 * a fresh record for each case and compares both the error text and the whole record, so a case
 * also shows what must stay untouched. Absent keys keep the defaults, null sets zero values, and a
 * type error skips its own value while the others still apply.
 */
#include "config/yaml_decode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "config/yaml_document.h"

namespace {

using namespace std::chrono_literals;
using config::Field;

// The defaults here and in Rec differ from zero and from empty text, so a record shows whether a
// key was left out, which keeps the default, or set to null, which clears it.
struct Inner {
  std::string a = "A";
  std::int64_t b = 7;
  bool operator==(const Inner&) const = default;
};

// One member for each kind of field under test. The defaulted comparison covers all members, so a
// new one is compared without further work, but it must be added to the output operator by hand to
// show up in failures.
struct Rec {
  std::string name = "default";
  std::int64_t count = 42;
  std::chrono::nanoseconds wait = 5s;
  bool on = true;
  Inner inner;
  bool operator==(const Rec&) const = default;
};

// googletest finds this operator when it prints a failed comparison. Without it a Rec would be
// shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << "{name=" << r.name << " count=" << r.count << " wait=" << r.wait.count() << "ns on=" << r.on
            << " inner={a=" << r.inner.a << " b=" << r.inner.b << "}}";
}

// Decodes text over a record holding the defaults; returns the error text, or
// "" on success.
std::string decode(const std::string& text, Rec& rec) {
  auto doc = config::yaml::ParseFirstDocument(text);
  // Parsing is finished before a field exists, so after a syntax error rec still holds what it
  // held before.
  if (!doc) return doc.error().Text();
  // The fields refer to the members of rec, so Decode writes straight into the caller's record.
  // The second argument of Record is the name that errors use for the type, as in "into inner
  // record".
  std::vector<Field> fields = {
      Field::Text("name", rec.name),
      Field::Int("count", rec.count),
      Field::Duration("wait", rec.wait),
      Field::Bool("on", rec.on),
      Field::Record("inner", "inner record", {Field::Text("a", rec.inner.a), Field::Int("b", rec.inner.b)}),
  };
  auto st = config::Decode(*doc, "test record", fields);
  return st.ok() ? "" : st.error().Text();
}

// want is compared even when an error is expected, and then tells which values must have been
// applied in spite of it. Leaving error out means that decoding must succeed.
struct Case {
  std::string text;
  Rec want;
  std::string error = "";
};

// Returns the default record with a few changes, so a case states only what differs. It takes a
// plain function pointer, which a lambda converts to only if it captures nothing.
Rec with(void (*edit)(Rec&)) {
  Rec r;
  edit(r);
  return r;
}

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // A new record for each case keeps values from leaking into the next. Both checks are EXPECTs,
    // so one failing case does not hide those after it.
    Rec got;
    EXPECT_EQ(decode(c.text, got), c.error) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// The field's type, not the look of the value, decides how a scalar is read: 0x10 stays "0x10" in
// a text field, while 0x238C becomes 9100 in an integer field and 010 is octal 8. Fractions are
// cut, not rounded, so -1.9 gives -1 and a wait of 2.5 gives 2ns. A bare number for a duration
// means nanoseconds, so 3600 is not an hour.
TEST(Decode, AppliesValuesByTheirFieldType) {
  runCases({
      {"", Rec{}},
      {"# nothing\n", Rec{}},
      {"name: n\ncount: 9\nwait: 1h30m\non: no\ninner: {a: x, b: 3}\n", with([](Rec& r) {
         r = Rec{"n", 9, 90min, false, Inner{"x", 3}};
       })},
      // Text takes any non-null scalar exactly as written.
      {"name: 0x10", with([](Rec& r) { r.name = "0x10"; })},
      {"name: yes", with([](Rec& r) { r.name = "yes"; })},
      {"name: 2001-12-14", with([](Rec& r) { r.name = "2001-12-14"; })},
      {"name: !!int 10", with([](Rec& r) { r.name = "10"; })},
      {"name: !local x", with([](Rec& r) { r.name = "x"; })},
      {"name: ''", with([](Rec& r) { r.name = ""; })},
      // Integers: any base, floats cut toward zero.
      {"count: 0x238C", with([](Rec& r) { r.count = 9100; })},
      {"count: 010", with([](Rec& r) { r.count = 8; })},
      {"count: 0b11", with([](Rec& r) { r.count = 3; })},
      {"count: 9100.9", with([](Rec& r) { r.count = 9100; })},
      {"count: -1.9", with([](Rec& r) { r.count = -1; })},
      {"count: 1e18", with([](Rec& r) { r.count = 1'000'000'000'000'000'000; })},
      {"count: -9223372036854775808", with([](Rec& r) { r.count = INT64_MIN; })},
      {"count: !!int '12'", with([](Rec& r) { r.count = 12; })},
      // Durations: duration text, or a number of nanoseconds.
      {"wait: 3600", with([](Rec& r) { r.wait = 3600ns; })},
      {"wait: 1h", with([](Rec& r) { r.wait = 1h; })},
      {"wait: '90s'", with([](Rec& r) { r.wait = 90s; })},
      {"wait: 2.5", with([](Rec& r) { r.wait = 2ns; })},
      {"wait: 0", with([](Rec& r) { r.wait = 0ns; })},
      {"on: off", with([](Rec& r) { r.on = false; })},
      {"on: Y", with([](Rec& r) { r.on = true; })},
  });
}

// Null is a value and overwrites the default, unlike a missing key. It reaches down into records,
// so a null inner clears both of its members. The last two texts are documents that are null
// themselves and clear the whole record, whereas an empty text holds no document and leaves the
// defaults alone.
TEST(Decode, NullSetsZeroValues) {
  runCases({
      {"name: ~\ncount: null\nwait:\non: NULL\n", with([](Rec& r) {
         r.name = "";
         r.count = 0;
         r.wait = 0ns;
         r.on = false;
       })},
      {"inner:\n", with([](Rec& r) {
         r.inner = Inner{"", 0};
       })},
      {"inner: ~\n", with([](Rec& r) {
         r.inner = Inner{"", 0};
       })},
      {"---\n", Rec{"", 0, 0ns, false, Inner{"", 0}}},
      {"null\n", Rec{"", 0, 0ns, false, Inner{"", 0}}},
  });
}

// A repeated key is applied each time, so the last value stands, inside a nested record too. Names
// match by exact case, so Name and NAME are unknown keys and are passed over, as are keys that are
// lists or mappings. A quoted key or an alias counts by the text it stands for.
TEST(Decode, KeysRepeatedUnknownOrOddlyShaped) {
  runCases({
      {"count: 1\ncount: 2\n", with([](Rec& r) { r.count = 2; })},
      {"Name: x\nNAME: y\nunknown: {deep: [1, 2]}\n", Rec{}},
      {"[name]: x\n{name: 1}: y\n? [a]\n: z\nname: n\n", with([](Rec& r) { r.name = "n"; })},
      {"\"name\": q\n", with([](Rec& r) { r.name = "q"; })},
      {"k: &k name\n*k : aliased\n", with([](Rec& r) { r.name = "aliased"; })},
      {"inner:\n  a: 1\n  a: 2\n  c: 3\n", with([](Rec& r) { r.inner.a = "2"; })},
  });
}

// Explicit keys beat merged ones, and among merged mappings the first to supply a key wins. The
// values differ between the sources so that the result shows which one was taken.
TEST(Decode, MergeKeysFillInWhatAMappingDoesNotSet) {
  runCases({
      {"b: &b {name: B, count: 2}\n<<: *b\nname: own\n", with([](Rec& r) {
         r.name = "own";
         r.count = 2;
       })},
      // Position does not matter: explicit keys win even before the merge.
      {"b: &b {name: B, count: 2}\nname: own\n<<: *b\n", with([](Rec& r) {
         r.name = "own";
         r.count = 2;
       })},
      // In a list of mappings the earlier one wins.
      {"x: &x {name: X}\ny: &y {name: Y, count: 3}\n<<: [*x, *y]\n", with([](Rec& r) {
         r.name = "X";
         r.count = 3;
       })},
      // Merged mappings may merge in turn; inline mappings work as well.
      {"x: &x {name: X, count: 1}\ny: &y {<<: *x, count: 2}\n<<: [*y, {on: false}]\n", with([](Rec& r) {
         // The count of 2 is set in y itself and hides the 1 it merges from x, while the name
         // reaches the record through both merges. The switch comes from the inline mapping.
         r.name = "X";
         r.count = 2;
         r.on = false;
       })},
      {"d: &d {a: x, b: 1}\ninner:\n  <<: *d\n  b: 2\n", with([](Rec& r) {
         r.inner = Inner{"x", 2};
       })},
      {"\"<<\": {name: quoted}\n", Rec{}},  // a quoted "<<" is an ordinary key
  });
}

TEST(Decode, TypeErrorsAreCollectedInFileOrderWhileOtherFieldsApply) {
  runCases({
      {"count: abc\nname: ok\non: 1\nwait: 7d\ninner: [1]\ninner2: x\n", with([](Rec& r) { r.name = "ok"; }),
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!str `abc` into int\n"
       "  line 3: cannot unmarshal !!int `1` into bool\n"
       "  line 4: cannot unmarshal !!str `7d` into duration\n"
       "  line 5: cannot unmarshal !!seq into inner record"},
      {"count: \"9100\"\ncount: 5\n", with([](Rec& r) { r.count = 5; }),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `9100` into int"},
      {"name: [a]\ncount: {a: 1}\ninner: 5\n", Rec{},
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!seq into string\n"
       "  line 2: cannot unmarshal !!map into int\n"
       "  line 3: cannot unmarshal !!int `5` into inner record"},
      {"count: 9223372036854775808\ncount: 9.3e18\ncount: -9.3e18\ncount: .inf\ncount: .nan\n", Rec{},
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!int `9223372...` into int\n"
       "  line 2: cannot unmarshal !!float `9.3e18` into int\n"
       "  line 3: cannot unmarshal !!float `-9.3e18` into int\n"
       "  line 4: cannot unmarshal !!float `.inf` into int\n"
       "  line 5: cannot unmarshal !!float `.nan` into int"},
      {"count: 9223372036854775808.0\n", Rec{},  // 2^63 does not fit
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `9223372...` into int"},
      {"count: yes\ncount: 2001-12-14\ncount: !!str 1\ncount: !local 1\ncount: !!int x\non: 'true'\nwait: no\n", Rec{},
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!bool `yes` into int\n"
       "  line 2: cannot unmarshal !!timestamp `2001-12-14` into int\n"
       "  line 3: cannot unmarshal !!str `1` into int\n"
       "  line 4: cannot unmarshal !local `1` into int\n"
       "  line 5: cannot unmarshal !!int `x` into int\n"
       "  line 6: cannot unmarshal !!str `true` into bool\n"
       "  line 7: cannot unmarshal !!bool `no` into duration"},
      {"name: !!null x\nname: !tagged [1]\n", Rec{},
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!null `x` into string\n"
       "  line 2: cannot unmarshal !tagged into string"},
      // Long values are cut to seven characters, counted as characters.
      {"count: abcdefghij\ncount: abcdefghijk\ncount: \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n",
       Rec{},
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!str `abcdefghij` into int\n"
       "  line 2: cannot unmarshal !!str `abcdefg...` into int\n"
       "  line 3: cannot unmarshal !!str `\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9...` into int"},
      // An alias is reported where it is used.
      {"v: &v abc\n\ncount: *v\n", Rec{}, "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `abc` into int"},
      // A document that is no mapping fails as a whole.
      {"hello\n", Rec{}, "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into test record"},
      {"\n- a\n", Rec{}, "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into test record"},
  });
}

// A choice slot takes its names exactly, null resets it to the first name,
// and anything else is a type error that leaves it as it was.
TEST(Decode, ChoiceTakesOnlyItsNames) {
  // want is the choice after decoding, also when an error is expected.
  struct ChoiceCase {
    std::string text;
    std::string want;
    std::string error = "";
  };
  const std::vector<ChoiceCase> cases = {
      {"mode: slow\n", "slow"},
      {"mode: 'slow'\n", "slow"},
      {"mode: fast\nmode: slow\n", "slow"},
      {"mode: ~\n", "fast"},
      {"null\n", "fast"},
      {"other: x\n", "slow"},
      {"mode: Slow\n", "slow", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `Slow` into speed"},
      {"mode: ''\n", "slow", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `` into speed"},
      {"mode: 1\nmode: [fast]\n", "slow",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!int `1` into speed\n"
       "  line 2: cannot unmarshal !!seq into speed"},
  };
  for (const auto& c : cases) {
    // The start value is the second name on purpose: a reset to the first name shows as "fast",
    // and a refused value shows as "slow" left in place.
    std::string mode = "slow";
    auto doc = config::yaml::ParseFirstDocument(c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    // "speed" is the name of the type in error texts, while "mode" is the key looked up in the
    // document. The order of the names matters, as the first one is what null selects.
    auto st = config::Decode(*doc, "test record", {Field::Choice("mode", "speed", {"fast", "slow"}, mode)});
    EXPECT_EQ(st.ok() ? "" : st.error().Text(), c.error) << c.text;
    EXPECT_EQ(mode, c.want) << c.text;
  }
}

TEST(Decode, SyntaxErrorsTouchNothing) {
  runCases({
      {"name: changed\ncount: [\n", Rec{}, "yaml: line 2: did not find expected node content"},
      {"name: changed\n\tcount: 1\n", Rec{}, "yaml: line 2: found a tab character that violates indentation"},
  });
}

}  // namespace
