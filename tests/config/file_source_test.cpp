/*
 * Checks what reading a config file returns for a plain file, how far past the limit it goes, and
 * which error text unsuitable paths yield. The tests call ReadConfigFile except the last, which
 * joins OpenConfigFile and FdReader by hand to reach a read error. Each works in its own TempDir.
 */
#include "config/file_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "config/temp_dir.h"

namespace {

using testing_config::TempDir;

TEST(ReadConfigFile, ReadsARegularFileUpToOneByteOverTheLimit) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  auto small = config::ReadConfigFile(dir.Write("small.yaml", "port: 1\n"), 100);
  ASSERT_TRUE(small.ok()) << small.error().Text();
  EXPECT_EQ(*small, "port: 1\n");

  // The file holds 100000 bytes and the limit is 40000, so 40001 come back: the extra byte tells a
  // file over the limit from one exactly at it.
  std::string big(100000, 'x');
  auto capped = config::ReadConfigFile(dir.Write("big.yaml", big), 40000);
  ASSERT_TRUE(capped.ok()) << capped.error().Text();
  EXPECT_EQ(capped->size(), 40001u);
}

TEST(ReadConfigFile, FailsWithoutBlockingOnWhatIsNoRegularFile) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  struct Case {
    std::string path;
    std::string error;
  };
  // The directory gets past the open and fails in the read, while the FIFO and the device are
  // turned away at the open.
  const Case cases[] = {
      {dir.Path("missing.yaml"), "open " + dir.Path("missing.yaml") + ": no such file or directory"},
      {dir.Path("missing/x.yaml"), "open " + dir.Path("missing/x.yaml") + ": no such file or directory"},
      {dir.Dir("sub"), "read " + dir.Path("sub") + ": is a directory"},
      // A FIFO without a writer would block an ordinary open forever.
      {dir.Fifo("fifo"), "open " + dir.Path("fifo") + ": not a regular file"},
      {"/dev/null", "open /dev/null: not a regular file"},
  };
  for (const auto& c : cases) {
    auto got = config::ReadConfigFile(c.path, 1000);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(ReadConfigFile, ReportsAFileItMayNotRead) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  std::string path = dir.Write("secret.yaml", "port: 1\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  const std::string want = "open " + path + ": permission denied";
  if (::geteuid() != 0) {
    auto got = config::ReadConfigFile(path, 1000);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), want);
    return;
  }
  // Permissions do not bind root: read as an unprivileged user in a child.
  ASSERT_EQ(::chmod(dir.Path("").c_str(), 0711), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child answers through its exit code, as a failed EXPECT here would not reach the parent.
  // _exit also skips the TempDir destructor, whose work belongs to the parent.
  if (child == 0) {
    // The group goes first: once setuid has given up root, setgid would be refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto got = config::ReadConfigFile(path, 1000);
    ::_exit(!got.ok() && got.error().Text() == want ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong outcome, 2: could not drop privileges";
}

TEST(FdReader, NamesThePathInReadErrors) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  auto fd = config::OpenConfigFile(dir.Dir("sub"));
  ASSERT_TRUE(fd.ok()) << fd.error().Text();
  char buf[16];
  // The label serves the message alone: the descriptor is for sub, yet the error says the/path.
  auto got = config::FdReader(fd->Get(), "the/path")(buf, sizeof buf);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "read the/path: is a directory");
}

}  // namespace
