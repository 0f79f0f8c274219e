// The shell helpers of real_resolver.h: the paths and arguments they pass to
// the resolver's script and tools must reach them as written.
#include <gtest/gtest.h>

#include "real_resolver.h"

namespace e2e {
namespace {

TEST(ShellQuoted, AWordWithQuotesSpacesAndDollarsSurvivesTheShell) {
  const std::string word = "it's  a $HOME with \"$(no)\" `run` \\ and '' ends'";
  // Shell hands the command to sh -c; printf writes the one word it got back.
  auto [out, ok] = Shell("printf %s " + ShellQuoted(word));
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, word);

  // Quoted twice, it survives two shells: the command of an inner sh -c.
  auto [nested, nestedOk] = Shell("sh -c " + ShellQuoted("printf %s " + ShellQuoted(word)));
  EXPECT_TRUE(nestedOk);
  EXPECT_EQ(nested, word);
}

}  // namespace
}  // namespace e2e
