#include "utils/shared_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include "scratch_dir.h"

namespace utils {
namespace {

// A table of one call every process has: found wherever it is looked for,
// so a loader that passed over a failed open would seem to succeed.
struct LibcCalls {
  decltype(&::strlen) length = nullptr;
};
void resolveLibc(SymbolResolver& resolve, LibcCalls& calls) { resolve(calls.length, "strlen"); }

// What cannot be opened is named with the loader's own reason, whether it is
// opened alone or for a table of calls.
TEST(SharedLibrary, WhatCannotBeOpenedIsNamedWithTheLoadersReason) {
  const tarvik_test::ScratchDir dir("tarvik-shared-library");
  ASSERT_FALSE(dir.Path().empty());
  const std::string empty = (dir.Path() / "libempty.so.1").string();
  std::ofstream(empty).flush();
  const std::string garbage = (dir.Path() / "libgarbage.so.1").string();
  std::ofstream(garbage) << std::string(4096, 'x');
  const std::string absent = (dir.Path() / "libabsent.so.1").string();
  const std::string notFound = "libtarvik-no-such-library.so.7";
  const std::pair<std::string, std::string> cases[] = {
      {notFound, notFound + ": cannot open shared object file: No such file or directory"},
      {absent, absent + ": cannot open shared object file: No such file or directory"},
      {empty, empty + ": file too short"},
      {garbage, garbage + ": invalid ELF header"},
  };
  for (const auto& [library, reason] : cases) {
    auto opened = OpenLibrary(library);
    ASSERT_FALSE(opened.ok()) << library;
    EXPECT_EQ(opened.error().Text(), "cannot load " + library + ": " + reason);
    LibraryLoader<LibcCalls> loader(library, resolveLibc);
    auto loaded = loader.Load();
    ASSERT_FALSE(loaded.ok()) << library << ": loaded for a table";
    EXPECT_EQ(loaded.error().Text(), opened.error().Text());
  }
}

TEST(SharedLibrary, OpensResolvesAndNamesWhatIsMissing) {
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
