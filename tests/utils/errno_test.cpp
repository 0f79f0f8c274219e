/*
 * Checks the texts made from errno values and what Fd reports when it closes. The first test sends
 * each errno through ErrnoDescription, ErrnoText and SysError; the second closes a pipe end twice
 * and then wraps its freed number again.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "utils/fd.h"

namespace {

struct ErrnoCase {
  int err;
  std::string description;  // ErrnoDescription
  std::string text;         // ErrnoText, acronyms kept
  std::string sysReason;    // the reason SysError gives
};

TEST(ErrnoText, EachCasingRule) {
  // EDOTDOT separates the last two columns: ErrnoText keeps the acronym, while SysError lowers its
  // first letter regardless. For the unknown 4242, SysError gives the bare number instead of the
  // description.
  const ErrnoCase cases[] = {
      {ENOENT, "No such file or directory", "no such file or directory", "no such file or directory"},
      {EDOTDOT, "RFS specific error", "RFS specific error", "rFS specific error"},
      {EIO, "Input/output error", "input/output error", "input/output error"},
      {4242, "Unknown error 4242", "unknown error 4242", "errno 4242"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::ErrnoDescription(c.err), c.description) << c.err;
    EXPECT_EQ(utils::ErrnoText(c.err), c.text) << c.err;
    const utils::Error e = utils::SysError("open", "/var/log/x.log", c.err);
    EXPECT_EQ(e.Text(), "open /var/log/x.log: " + c.sysReason) << c.err;
    EXPECT_EQ(e.code, c.err);
  }
}

TEST(Fd, CloseReportsTheErrorOnceAndEmpties) {
  auto pipe = utils::NewPipe();
  ASSERT_TRUE(pipe.ok()) << pipe.error().Text();
  // Taken before Close, since the emptied Fd no longer holds it.
  const int raw = pipe->read.Get();
  EXPECT_EQ(pipe->read.Close(), 0);
  EXPECT_FALSE(pipe->read.Valid());
  EXPECT_EQ(pipe->read.Close(), 0);  // nothing left to close
  // A number that is no descriptor: the failure is reported, not retried.
  utils::Fd stale(raw);
  // EBADF depends on nothing opening a descriptor since the first Close: the system hands out the
  // lowest free number, so a new one could take this place and be closed here.
  EXPECT_EQ(stale.Close(), EBADF);
  EXPECT_FALSE(stale.Valid());
}

}  // namespace
