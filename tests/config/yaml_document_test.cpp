/*
 * Checks ParseFirstDocument with whole strings and with callbacks that fill a buffer, comparing
 * complete error texts and walking the resulting node tree. A node's children are handles that
 * At() turns into nodes, and Deref() leads from an alias to its target. The last two tests
 * generate input to reach the limits on expanded nodes, nesting and bytes, and to make a read fail
 * midway.
 */
#include "config/yaml_document.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using config::yaml::Document;
using config::yaml::NodeKind;
using config::yaml::ParseFirstDocument;

// A text that parses yields a fixed marker, so a case that wrongly succeeds shows up as a text
// mismatch and error() is not called on a good result.
std::string errorOf(const std::string& text) {
  auto doc = ParseFirstDocument(text);
  return doc.ok() ? "(parsed)" : doc.error().Text();
}

TEST(ParseFirstDocument, SyntaxErrorsNameTheLineAUserWouldLookAt) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"a: 1\nb: c: d\n", "yaml: line 2: mapping values are not allowed in this context"},
      {"key: value\n  other: 2\n", "yaml: line 2: mapping values are not allowed in this context"},
      {"log:\n\tlevel: info\n", "yaml: line 2: found character that cannot start any token"},
      {"a: @x\n", "yaml: line 1: found character that cannot start any token"},
      {"a:\n  b: 1\n c: 2\n", "yaml: line 3: did not find expected key"},
      {"a: 1\n- b\n", "yaml: line 2: did not find expected key"},
      {"port: 1\nb\nc: 2\n", "yaml: line 2: could not find expected ':'"},
      {"a: \"abc\n\n", "yaml: line 1: found unexpected end of stream"},
      {"a: [1, 2\n", "yaml: line 1: did not find expected ',' or ']'"},
      {"a: {x: 1\nb: 2\n", "yaml: line 2: did not find expected ',' or '}'"},
      {"a: 1\nb: [", "yaml: line 2: did not find expected node content"},
      // Reader errors are placed by their byte offset.
      {"a: \xff\n", "yaml: line 1: invalid leading UTF-8 octet"},
      {"a:\n  b: 1\n\n\nport: \xc3\n", "yaml: line 5: invalid trailing UTF-8 octet"},
      // UTF-16 without a byte-order mark is read as UTF-8 and its zero bytes refused.
      {std::string("a\0:\0 \0"
                   "1\0\n\0",
                   10),
       "yaml: line 1: control characters are not allowed"},
      // Errors of the node tree itself.
      {"a: *nowhere\n", "yaml: line 1: alias *nowhere refers to no anchor before it"},
      {"a: &x [1, *x]\n", "yaml: line 1: alias *x is inside the node it refers to"},
      {"a: 1\n<<: 5\n", "yaml: line 2: the value of a merge key must be a mapping or a sequence of mappings"},
      {"s: &s [1]\nm:\n  <<: [*s]\n",
       "yaml: line 3: the value of a merge key must be a mapping or a sequence of mappings"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.text), c.error) << c.text;
}

TEST(ParseFirstDocument, ReadsOnlyTheFirstDocument) {
  for (std::string text : {"a: 1\n--- [\n", "a: 1\n...\n\tnot yaml: [\n", "--- {a: 1}\n--- {b: 2}\n"}) {
    auto doc = ParseFirstDocument(text);
    ASSERT_TRUE(doc.ok()) << text << ": " << doc.error().Text();
    ASSERT_EQ(doc->Root().kind, NodeKind::Mapping);
    // A mapping keeps keys and values in one list, so the single pair gives 2 children.
    EXPECT_EQ(doc->Root().children.size(), 2u) << text;
  }
}

TEST(ParseFirstDocument, TellsAnEmptyStreamFromANullDocument) {
  for (std::string text : {"", "# only a comment\n", "\n\n"}) {
    auto doc = ParseFirstDocument(text);
    ASSERT_TRUE(doc.ok()) << text;
    EXPECT_FALSE(doc->HasContent()) << text;
  }
  for (std::string text : {"---\n", "~\n", "null"}) {
    auto doc = ParseFirstDocument(text);
    ASSERT_TRUE(doc.ok()) << text;
    ASSERT_TRUE(doc->HasContent()) << text;
    EXPECT_EQ(doc->Root().kind, NodeKind::Scalar) << text;
  }
}

TEST(ParseFirstDocument, KeepsScalarStyleTagAndLine) {
  auto doc = ParseFirstDocument("a: plain\nb: \"quoted\"\nc: !!str 10\nd: |\n  block\ne: &x 5\nf: *x\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  const auto& root = doc->Root();
  ASSERT_EQ(root.children.size(), 12u);
  // Keys sit at even positions and values at odd ones, so value(3) reads children[7], the block
  // under d.
  auto value = [&](int i) -> const config::yaml::Node& { return doc->At(root.children[2 * i + 1]); };
  EXPECT_TRUE(value(0).plain);
  EXPECT_FALSE(value(1).plain);
  EXPECT_EQ(value(1).value, "quoted");
  EXPECT_EQ(value(2).tag, "tag:yaml.org,2002:str");
  EXPECT_EQ(value(3).value, "block\n");
  EXPECT_FALSE(value(3).plain);
  EXPECT_EQ(value(5).kind, NodeKind::Alias);
  EXPECT_EQ(value(5).line, 7);
  EXPECT_EQ(doc->Deref(value(5)).value, "5");
  EXPECT_EQ(doc->Deref(value(5)).line, 6);
}

TEST(ParseFirstDocument, UnderstandsUtf16WithAByteOrderMark) {
  // The length is passed because zero bytes would otherwise end the text: a 2-byte mark and 5
  // characters of 2 bytes make 12. Splitting the literal keeps \0 followed by 1 from being read as
  // the octal escape \01.
  const std::string text(
      "\xff\xfe"
      "a\0:\0 \0"
      "1\0\n\0",
      12);
  auto doc = ParseFirstDocument(text);
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  EXPECT_EQ(doc->At(doc->Root().children[0]).value, "a");
}

// Billion laughs: each level holds ten aliases of the level before.
std::string aliasBomb(int levels) {
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < levels; ++i) {
    text += fmt::format("l{}: &l{} [", i, i);
    for (int j = 0; j < 10; ++j) text += fmt::format("{}*l{}", j ? ", " : "", i - 1);
    text += "]\n";
  }
  return text;
}

TEST(ParseFirstDocument, RefusesInputThatWouldExhaustMemoryOrStack) {
  // 10^4 nodes after expansion are fine, 10^9 are not.
  EXPECT_TRUE(ParseFirstDocument(aliasBomb(4)).ok());
  EXPECT_EQ(errorOf(aliasBomb(9)), "yaml: line 5: document holds more than 100000 nodes once aliases are expanded");

  // Nesting, written out and through aliases.
  EXPECT_TRUE(ParseFirstDocument(std::string(64, '[') + std::string(64, ']')).ok());
  EXPECT_EQ(errorOf(std::string(100000, '[')), "yaml: line 1: nesting deeper than 64 levels");
  // Neither part is too deep alone; the alias puts the 40 levels of a inside the 30 of b, and 70
  // exceeds 64.
  EXPECT_EQ(errorOf("a: &a " + std::string(40, '[') + std::string(40, ']') + "\nb: " + std::string(30, '[') + "*a" +
                    std::string(30, ']')),
            "yaml: line 2: nesting deeper than 64 levels through alias *a");
  // A long chain of merges nests too.
  std::string chain = "m0: &m0 {k: v}\n";
  for (int i = 1; i < 100; ++i) chain += fmt::format("m{}: &m{} {{<<: *m{}}}\n", i, i, i - 1);
  EXPECT_EQ(errorOf(chain), "yaml: line 63: nesting deeper than 64 levels through alias *m61");

  // Size: the bound itself is accepted, one byte more is not.
  std::string big = "a: 1\n# " + std::string(config::yaml::kMaxInputBytes - 8, 'x') + "\n";
  // The 8 subtracted above covers the 7 bytes before the filler and the final newline.
  ASSERT_EQ(big.size(), config::yaml::kMaxInputBytes);
  EXPECT_TRUE(ParseFirstDocument(big).ok());
  EXPECT_EQ(errorOf(big + " "), "yaml: input is larger than 1048576 bytes");
}

TEST(ParseFirstDocument, StreamedInputStopsAfterTheFirstDocumentAndReportsReadErrors) {
  // The reader fails on its second call: a document that ends in the first
  // chunk never sees it, one that does not reports it.
  auto failingAfter = [](std::string first) {
    return [first, calls = 0](char* buf, std::size_t cap) mutable -> utils::Result<std::size_t> {
      if (calls++ > 0) return utils::Error("read /x: input/output error");
      std::size_t n = std::min(cap, first.size());
      first.copy(buf, n);
      return n;
    };
  };
  EXPECT_TRUE(ParseFirstDocument(failingAfter("a: 1\n...\n")).ok());
  auto broken = ParseFirstDocument(failingAfter("a: 1\nb: "));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Text(), "yaml: input error: read /x: input/output error");

  // Endless input stops at the size bound.
  auto endless = ParseFirstDocument([](char* buf, std::size_t cap) -> utils::Result<std::size_t> {
    // Without a newline this is one comment that never ends, so no document can finish and only
    // the bound stops the reading.
    std::fill_n(buf, cap, '#');
    return cap;
  });
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().Text(), "yaml: input is larger than 1048576 bytes");
}

}  // namespace
