#include "utils/shared_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace utils {
namespace {

using ::testing::StartsWith;

TEST(SharedLibrary, OpensResolvesAndNamesWhatIsMissing) {
  auto missing = OpenLibrary("libtarvik-no-such-library.so.7");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Text(), StartsWith("cannot load libtarvik-no-such-library.so.7: "));

  auto libc = OpenLibrary("libc.so.6");
  ASSERT_TRUE(libc.ok()) << libc.error().Text();
  decltype(&::strlen) length = nullptr;
  ASSERT_TRUE(ResolveSymbol(*libc, "libc.so.6", "strlen", length).ok());
  EXPECT_EQ(length("four"), 4U);

  auto absent = ResolveSymbol(*libc, "libc.so.6", "tarvik_no_such_call", length);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Text(), "cannot load libc.so.6: tarvik_no_such_call not found");
  EXPECT_EQ(length("four"), 4U) << "a failed lookup leaves the slot as it was";
}

// A table stops at its first missing symbol and says which one it was.
TEST(SharedLibrary, AResolverKeepsTheFirstMissingSymbol) {
  auto libc = OpenLibrary("libc.so.6");
  ASSERT_TRUE(libc.ok()) << libc.error().Text();
  decltype(&::strlen) length = nullptr;
  decltype(&::strlen) first = nullptr;
  decltype(&::strlen) after = nullptr;
  SymbolResolver resolve(*libc, "libc.so.6");
  resolve(length, "strlen");
  EXPECT_TRUE(resolve.Outcome().ok());
  resolve(first, "tarvik_no_such_call");
  resolve(after, "strlen");
  resolve(after, "tarvik_nor_this_one");
  ASSERT_FALSE(resolve.Outcome().ok());
  EXPECT_EQ(resolve.Outcome().error().Text(), "cannot load libc.so.6: tarvik_no_such_call not found");
  EXPECT_EQ(length("four"), 4U);
  EXPECT_EQ(after, nullptr) << "nothing is looked up after the first miss";
}

}  // namespace
}  // namespace utils
