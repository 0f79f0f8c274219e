#include "utils/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

struct ErrnoCase {
  int err;
  std::string description;  // ErrnoDescription
  std::string text;         // ErrnoText, acronyms kept
  std::string sysReason;    // the reason SysError gives
};

TEST(ErrnoText, EachCasingRule) {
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
  const int raw = pipe->read.Get();
  EXPECT_EQ(pipe->read.Close(), 0);
  EXPECT_FALSE(pipe->read.Valid());
  EXPECT_EQ(pipe->read.Close(), 0);  // nothing left to close
  // A number that is no descriptor: the failure is reported, not retried.
  utils::Fd stale(raw);
  EXPECT_EQ(stale.Close(), EBADF);
  EXPECT_FALSE(stale.Valid());
}

// The soft limit goes up to the hard one and the figures say so; with both
// equal there is nothing to do. The test's own limit is put back after.
TEST(DescriptorLimit, SoftRaisedToHard) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = utils::RaiseDescriptorLimit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  auto again = utils::RaiseDescriptorLimit();
  ::setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_TRUE(raised.ok()) << raised.error().Text();
  EXPECT_EQ(raised->softBefore, low.rlim_cur);
  EXPECT_EQ(raised->soft, saved.rlim_max);
  EXPECT_EQ(raised->hard, saved.rlim_max);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->softBefore, saved.rlim_max);
  EXPECT_EQ(again->soft, saved.rlim_max);
}

}  // namespace

// Blocks arrive in order and whole, a signal-free pipe is read to its end, a
// false from the callback stops at once, and a failed read carries its errno.
TEST(ReadBlocks, ToTheEndStoppedOrFailed) {
  auto pipe = utils::NewPipe();
  ASSERT_TRUE(pipe.ok());
  const std::string data(10000, 'x');
  ASSERT_EQ(::write(pipe->write.Get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  pipe->write.Reset();

  char small[4096];
  std::vector<std::size_t> sizes;
  std::string got;
  auto end = utils::ReadBlocks(pipe->read.Get(), small, [&](std::string_view block) {
    sizes.push_back(block.size());
    got.append(block);
    return true;
  });
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, utils::ReadEnd::EndOfFile);
  EXPECT_EQ(got, data);
  for (auto n : sizes) EXPECT_LE(n, sizeof small);

  auto again = utils::NewPipe();
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(::write(again->write.Get(), "abcdef", 6), 6);
  int calls = 0;
  end = utils::ReadBlocks(again->read.Get(), small, [&](std::string_view) { return ++calls, false; });
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, utils::ReadEnd::Stopped);
  EXPECT_EQ(calls, 1) << "stopped without waiting for the still open writer";

  auto dir = utils::Open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir.ok());
  end = utils::ReadBlocks(dir->Get(), small, [](std::string_view) { return true; });
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().code, EISDIR);
  EXPECT_EQ(end.error().Text(), "read: is a directory");
}

// More than a pipe holds goes out whole to a reader that takes it in pieces;
// a write that cannot go on returns its errno, what went before it written.
TEST(WriteAll, WholeTextOrTheErrnoOfTheFailedWrite) {
  auto pipe = utils::NewPipe();
  ASSERT_TRUE(pipe.ok());
  std::string data;
  for (int i = 0; data.size() < (1 << 20); ++i) data += std::to_string(i) + ",";
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    for (ssize_t n; (n = ::read(pipe->read.Get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_EQ(utils::WriteAll(pipe->write.Get(), data), 0);
  pipe->write.Reset();
  reader.join();
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";

  auto full = utils::NewPipe();
  ASSERT_TRUE(full.ok());
  ASSERT_EQ(::fcntl(full->write.Get(), F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(utils::WriteAll(full->write.Get(), data), EAGAIN);
  full->write.Reset();
  std::string prefix;
  char buf[65536];
  for (ssize_t n; (n = ::read(full->read.Get(), buf, sizeof buf)) > 0;) prefix.append(buf, static_cast<std::size_t>(n));
  EXPECT_FALSE(prefix.empty());
  EXPECT_LT(prefix.size(), data.size());
  EXPECT_EQ(data.compare(0, prefix.size(), prefix), 0);

  EXPECT_EQ(utils::WriteAll(-1, "x"), EBADF);
  EXPECT_EQ(utils::WriteAll(-1, ""), 0) << "nothing to write, no write made";
}

// The deadline ends a wait for a writer that neither writes nor closes;
// whatever came before it is handed over, and an end that comes in time is
// an end as for ReadBlocks.
TEST(ReadBlocksUntil, EndsAtTheDeadlineOrTheEnd) {
  using Clock = std::chrono::steady_clock;
  auto pipe = utils::NewPipe();
  ASSERT_TRUE(pipe.ok());
  ASSERT_EQ(::write(pipe->write.Get(), "abc", 3), 3);
  char buf[64];
  std::string got;
  auto keep = [&](std::string_view block) {
    got.append(block);
    return true;
  };
  const auto start = Clock::now();
  auto end = utils::ReadBlocksUntil(pipe->read.Get(), buf, keep, start + std::chrono::milliseconds(200));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind, utils::ErrorKind::DeadlineExceeded);
  EXPECT_EQ(got, "abc");

  ASSERT_EQ(::write(pipe->write.Get(), "def", 3), 3);
  pipe->write.Reset();
  end = utils::ReadBlocksUntil(pipe->read.Get(), buf, keep, Clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(end.ok()) << end.error().Text();
  EXPECT_EQ(*end, utils::ReadEnd::EndOfFile);
  EXPECT_EQ(got, "abcdef");

  // No deadline waits as long as it takes.
  auto again = utils::NewPipe();
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(::write(again->write.Get(), "x", 1), 1);
  again->write.Reset();
  got.clear();
  end = utils::ReadBlocksUntil(again->read.Get(), buf, keep, Clock::time_point::max());
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(got, "x");
  EXPECT_EQ(utils::PollTimeout(Clock::time_point::max()), -1);
  EXPECT_EQ(utils::PollTimeout(Clock::now() - std::chrono::seconds(1)), 0);
  const int soon = utils::PollTimeout(Clock::now() + std::chrono::microseconds(50500));
  EXPECT_GT(soon, 0);
  EXPECT_LE(soon, 51);
}

// A pipe that never runs dry does not hold the reader past the deadline:
// with data still waiting, a passed deadline ends the reading before the next
// read, and one passed at the start reads nothing. Each block takes a
// millisecond here, so reading all that waits would take a second.
TEST(ReadBlocksUntil, DataStillWaitingDoesNotOutlastTheDeadline) {
  using Clock = std::chrono::steady_clock;
  auto pipe = utils::NewPipe();
  ASSERT_TRUE(pipe.ok());
  const std::string waiting(64 * 1000, 'x');  // within a pipe's 64 KiB
  ASSERT_EQ(::write(pipe->write.Get(), waiting.data(), waiting.size()), static_cast<ssize_t>(waiting.size()));
  char buf[64];
  std::size_t got = 0;
  auto slow = [&](std::string_view block) {
    got += block.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  };
  auto end = utils::ReadBlocksUntil(pipe->read.Get(), buf, slow, Clock::now() - std::chrono::milliseconds(1));
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind, utils::ErrorKind::DeadlineExceeded);
  EXPECT_EQ(got, 0u) << "read after a deadline that had passed";

  end = utils::ReadBlocksUntil(pipe->read.Get(), buf, slow, Clock::now() + std::chrono::milliseconds(50));
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind, utils::ErrorKind::DeadlineExceeded);
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, waiting.size()) << "read on past the deadline while data was waiting";
}
