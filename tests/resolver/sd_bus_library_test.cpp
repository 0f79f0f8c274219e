// The bus client library as the program opens it: the calls resolved from
// the real library make a bus; a library that is missing or is not the bus
// library is an error naming it, the same at every Load.
#include "resolver/sd_bus_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "scratch_dir.h"
#include "unusable_library.h"

namespace resolver {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(SdBusLoader, ResolvedCallsMakeABusLoadedOnce) {
  SdBusLoader loader;
  const auto lib = loader.Load();
  ASSERT_TRUE(lib.ok()) << lib.error().Text();
  const auto again = loader.Load();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *lib) << "loaded once";
  sd_bus* bus = nullptr;
  ASSERT_GE((*lib)->busNew(&bus), 0);
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ((*lib)->isOpen(bus), 0) << "a new bus is not started";
  EXPECT_EQ((*lib)->closeUnref(bus), nullptr);
}

TEST(SdBusLoader, AnUnusableLibraryIsAnErrorNamingIt) {
  const tarvik_test::ScratchDir dir("tarvik-sd-bus");
  ASSERT_FALSE(dir.Path().empty());
  const auto cases = tarvik_test::UnusableLibraries(dir.Path(), "libsystemd.so.0", "sd_bus_new");
  for (const auto& c : cases) {
    SdBusLoader loader(c.library);
    for (int i = 0; i < 3; ++i) {
      const auto lib = loader.Load();
      ASSERT_FALSE(lib.ok()) << c.library;
      EXPECT_THAT(lib.error().Text(), StartsWith(c.error));
      EXPECT_THAT(lib.error().Text(), HasSubstr(c.why));
    }
  }
}

}  // namespace
}  // namespace resolver
