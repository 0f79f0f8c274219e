// The three endings of the process, seen from outside: standard output,
// standard error, the log file and the exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

// Runs the service binary as a child process in a Sandbox and checks how it ends. Tests that send
// a signal first wait until the port answers, because a signal during start-up would exercise a
// different path. Output and log are compared after Wait() has returned, when the process can add
// nothing more. listeningLine() builds the start-up line for the sandbox's port, and tail() cuts
// out the closing messages, so the order of the stop sequence is checked apart from the start-up
// messages.
std::string listeningLine(int port) {
  return "Listening and serving tarvik on [http://127.0.0.1:" + std::to_string(port) + "]\n";
}

// The min keeps the start iterator inside the vector: asking for 5 of 3 entries returns all 3, and
// the matcher then reports a plain mismatch.
std::vector<std::string> tail(const std::vector<std::string>& v, size_t n) {
  return {v.end() - static_cast<std::ptrdiff_t>(std::min(n, v.size())), v.end()};
}

// description is the word the log must show for signo, compared literally.
struct SignalCase {
  int signo;
  const char* description;
};

class SignalEnding : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalEnding, StopsGracefullyWithStatusZero) {
  Sandbox box;
  box.WriteConfig();
  box.WriteTool("");
  Process p(box, {"--config=" + box.ConfigPath().string()});
  ASSERT_TRUE(p.WaitListening(box.Port())) << p.Stderr();
  p.Signal(GetParam().signo);
  ASSERT_EQ(p.Wait(), 0) << p.Stderr();

  // Whole-string equality: the shutdown message has no newline after it, and any extra output
  // fails.
  EXPECT_EQ(p.Stdout(), listeningLine(box.Port()) + "Shutting down server...");
  // Only the console stage reaches standard error: the version line and the
  // configuration lines before the log moved to its file.
  EXPECT_THAT(p.Stderr(), HasSubstr("level=info msg=\"tarvik version: 1.0.0\\n\"\n"));
  EXPECT_THAT(p.Stderr(), Not(HasSubstr("Stopping")));
  auto messages = LogMessages(box.Log());
  // The last five must match in this exact order, so a message logged between or after them fails
  // the test.
  EXPECT_THAT(tail(messages, 5),
              ElementsAre(std::string("[INFO] service received signal: ") + GetParam().description,
                          "[INFO] Stopping Server", "[INFO] Shutting down server...",
                          "[INFO] Server gracefully stopped", "[INFO] Exit exporter server completed"));
  // Start-up messages may come in any order and among others. They are compared byte for byte,
  // spelling and double space included, so they change only together with the service's own texts.
  EXPECT_THAT(messages, IsSupersetOf(std::vector<std::string>{
                            "[INFO] setup prom", "[INFO] Server is running on 127.0.0.1:" + std::to_string(box.Port()),
                            "[INFO] tarvik sucessfully setup. SetUp running.", "[INFO] Runing  tarvik",
                            "[INFO] Using command-line parameters to override configuration parameters"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalEnding,
                         ::testing::Values(SignalCase{SIGTERM, "terminated"}, SignalCase{SIGINT, "interrupt"}));

TEST(Ending, PortTakenEndsWithTheListenErrorAndStatusOne) {
  Sandbox box;
  box.WriteConfig();
  // Hold the port so the exporter cannot bind it.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(box.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  Process p(box, {"--config=" + box.ConfigPath().string()});
  EXPECT_EQ(p.Wait(), 1);
  ::close(holder);

  // The listening line is expected although the bind fails, so its presence on standard output
  // does not prove that the port is open.
  EXPECT_EQ(p.Stdout(), listeningLine(box.Port()) + "Shutting down server...");
  auto errLines = Lines(p.Stderr());
  ASSERT_FALSE(errLines.empty());
  // The error text is taken from the last line of standard error and then looked up in the log, so
  // both places must carry the same words without the test spelling them out.
  const std::string listenError = errLines.back();
  EXPECT_THAT(listenError, HasSubstr("address already in use"));
  auto messages = LogMessages(box.Log());
  EXPECT_THAT(messages, IsSupersetOf(std::vector<std::string>{"[ERROR] ListenAndServe Error: " + listenError,
                                                              "[ERROR] Run error: " + listenError}));
  // A failed listen goes through the same closing steps as a signal; four entries rather than
  // five, as no signal was received.
  EXPECT_THAT(tail(messages, 4),
              ElementsAre("[INFO] Stopping Server", "[INFO] Shutting down server...",
                          "[INFO] Server gracefully stopped", "[INFO] Exit exporter server completed"));
}

TEST(Ending, UnusableLogSizeFailsSetUpBeforeAnythingListens) {
  Sandbox box;
  box.WriteConfig("");
  WriteFile(box.ConfigPath(), ReadFile(box.ConfigPath()) + "");
  // A bad size replaces the log block.
  WriteFile(box.ConfigPath(), "log:\n  log_path: " + box.LogPath().string() +
                                  "\n  max_size: 10MBs\nport: " + std::to_string(box.Port()) + "\n");
  Process p(box, {"--config=" + box.ConfigPath().string()});
  EXPECT_EQ(p.Wait(), 1);
  // Empty output shows that set-up failed before the listening line was printed.
  EXPECT_EQ(p.Stdout(), "");
  auto err = Lines(p.Stderr());
  ASSERT_GE(err.size(), 4u);
  // One failure is reported at several levels, ending with the bare error text. The unit is quoted
  // in lower case: 10MBs in the configuration comes back as mbs.
  EXPECT_THAT(tail(err, 4),
              ElementsAre("level=error msg=\"Parsing log size failed: unhandled size name: mbs\"",
                          "level=error msg=\"SetUp error: unhandled size name: mbs\"",
                          "level=error msg=\"SetUp error: unhandled size name: mbs\"", "unhandled size name: mbs"));
  // The failure must come before the log file is created, which is why the errors are looked for
  // on standard error.
  EXPECT_FALSE(fs::exists(box.LogPath()));
}

TEST(Ending, HelpComesAfterTheVersionLineAndEndsWithStatusZero) {
  Sandbox box;
  // No configuration is written: help has to work without one.
  Process p(box, {"--help"});
  EXPECT_EQ(p.Wait(), 0);
  const std::string err = p.Stderr();
  auto version = err.find("level=info msg=\"tarvik version: 1.0.0\\n\"");
  auto usage = err.find("usage: tarvik [<flags>]");
  ASSERT_NE(version, std::string::npos);
  // Needed before the comparison below: npos is the largest size_t, so a missing usage text would
  // otherwise count as coming after the version.
  ASSERT_NE(usage, std::string::npos);
  EXPECT_LT(version, usage);
  EXPECT_EQ(p.Stdout(), "");
}

TEST(Ending, SecondSignalDuringTheStopDoesNotKillTheProcess) {
  Sandbox box;
  box.WriteConfig();
  box.WriteTool("Cache Hits: 1\n", 0, 0.6);
  Process p(box, {"--config=" + box.ConfigPath().string()});
  ASSERT_TRUE(p.WaitListening(box.Port()));
  std::thread scrape([&] { Get(box.Port(), "/metrics"); });
  // Gives the scrape time to be under way when the first signal arrives; the shorter pause after
  // it places the next two signals inside the stop.
  std::this_thread::sleep_for(200ms);
  p.Signal(SIGTERM);
  std::this_thread::sleep_for(50ms);
  p.Signal(SIGTERM);
  p.Signal(SIGINT);
  // EXPECT rather than ASSERT: an early return would destroy the joinable thread and call
  // std::terminate before the join below.
  EXPECT_EQ(p.Wait(), 0);
  scrape.join();
}

// The service blocks the stop signals in all its threads; the statistics
// tool must not inherit that, or a stop signal sent to the tool would wait
// forever.
TEST(Ending, TheToolStartsWithNoSignalBlocked) {
  Sandbox box;
  box.WriteConfig();
  const fs::path seen = box.Dir() / "tool-mask";
  // This script replaces the fake tool. It reads the signal mask of its own shell from /proc, then
  // prints one statistic so that the scrape still has something to report.
  WriteFile(box.Dir() / "bin" / "systemd-resolve",
            "#!/bin/sh\nwhile read -r key value; do\n  [ \"$key\" = SigBlk: ] && echo \"$value\" > '" + seen.string() +
                "'\ndone < /proc/$$/status\necho 'Cache Hits: 1'\n",
            fs::perms::owner_all);
  Process p(box, {"--config=" + box.ConfigPath().string()});
  ASSERT_TRUE(p.WaitListening(box.Port())) << p.Stderr();
  // The scrape is what runs the tool, so it must come before the mask file is read.
  EXPECT_THAT(Get(box.Port(), "/metrics").body, HasSubstr("cache_info"));
  // The mask is 64 bits in hex, with signal n at bit n-1. A blocked SIGTERM (15) would show as
  // 0000000000004000, SIGINT (2) as 0000000000000002.
  EXPECT_EQ(ReadFile(seen), "0000000000000000\n");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

}  // namespace
}  // namespace e2e
