/*
 * Checks the console formatter by comparing whole output strings, first through its parts and then
 * through the process logger. Values go through the quoting function alone; entries go through a
 * formatter whose terminal probe is a lambda, so plain and coloured layouts can be tested without
 * a terminal. The last test swaps the process logger's output for a pseudo-terminal and then a
 * pipe, reading back the bytes each receives. That logger is shared state, so the test puts it
 * back to the console before its descriptors are closed.
 */
#include "logger/console_format.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "logger/logger.h"

namespace {

using logger::Entry;
using logger::Level;

// AppendConsoleValue adds to the string it is given, so each call starts from an empty one and
// returns just the text of this value.
std::string consoleValue(std::string_view v) {
  std::string out;
  logger::AppendConsoleValue(out, v);
  return out;
}

struct QuoteCase {
  // A std::string rather than a char pointer, so that the case with an embedded NUL keeps its full
  // five bytes.
  std::string in;
  std::string want;
};

TEST(ConsoleFormatTest, ValueQuoting) {
  const QuoteCase cases[] = {
      // Bare: empty, or only letters, digits and - . _ / @ ^ +
      {"", ""},
      {"plain", "plain"},
      {"a-b.c_d/e@f^g+h09", "a-b.c_d/e@f^g+h09"},
      // Anything else is quoted.
      {"a b", "\"a b\""},
      {"127.0.0.1:9063", "\"127.0.0.1:9063\""},
      {"x=y", "\"x=y\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string("\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"del\x7f", R"("del\x7f")"},
      // Printable non-ASCII stays; it still forces quotes.
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      // Non-printable characters: \u below U+10000, \U above.
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"\xc2\x85", R"("\u0085")"},
      {"zw\xe2\x80\x8b", R"("zw\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf0\x9f\xbf\xbf", R"("\U0001ffff")"},
      // Bytes that are not valid UTF-8, each on its own.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},                  // cut short
  };
  // PrintToString escapes control bytes, so a failing case is readable in the test output.
  for (const auto& c : cases) EXPECT_EQ(consoleValue(c.in), c.want) << testing::PrintToString(c.in);
}

Entry entry(Level level, std::string message) {
  Entry e;
  e.level = level;
  e.message = std::move(message);
  return e;
}

TEST(ConsoleFormatTest, PlainLines) {
  logger::ConsoleFormatter f([] { return false; });
  EXPECT_EQ(f.Format(entry(Level::Info, "Server is running on 127.0.0.1:9063")),
            "level=info msg=\"Server is running on 127.0.0.1:9063\"\n");
  EXPECT_EQ(f.Format(entry(Level::Warn, "w")), "level=warning msg=w\n");
  // An empty message drops the msg key altogether instead of printing msg= with nothing after it.
  EXPECT_EQ(f.Format(entry(Level::Error, "")), "level=error\n");
  EXPECT_EQ(f.Format(entry(Level::Debug, "ends in lf\n")), "level=debug msg=\"ends in lf\\n\"\n");
  Entry withFields = entry(Level::Info, "m");
  withFields.fields["zeta"] = std::string("two words");
  withFields.fields["alpha"] = std::int64_t{7};
  withFields.fields["skipped"] = 1.5;
  // Fields come out in key order, not insertion order, and the double is left out because its type
  // is not printed.
  EXPECT_EQ(f.Format(withFields), "level=info msg=m alpha=7 zeta=\"two words\"\n");
}

struct ColourCase {
  Level level;
  std::string message;
  std::string want;
};

TEST(ConsoleFormatTest, ColouredLines) {
  logger::ConsoleFormatter f([] { return true; });
  // Messages are padded to 44 characters and then followed by one space: "boom" needs 40, the
  // three-character accented word 41, and the 50-character message none.
  const std::string pad40(40, ' ');
  const ColourCase cases[] = {
      {Level::Error, "boom", "\x1b[31mERRO\x1b[0m boom" + pad40 + " \n"},
      {Level::Warn, "warn", "\x1b[33mWARN\x1b[0m warn" + pad40 + " \n"},
      {Level::Info, "info", "\x1b[36mINFO\x1b[0m info" + pad40 + " \n"},
      {Level::Debug, "dbug", "\x1b[37mDEBU\x1b[0m dbug" + pad40 + " \n"},
      {Level::Panic, "pnic", "\x1b[31mPANI\x1b[0m pnic" + pad40 + " \n"},
      // One trailing line feed goes; the padding counts characters, not bytes.
      {Level::Info, "info\n", "\x1b[36mINFO\x1b[0m info" + pad40 + " \n"},
      {Level::Info, "info\n\n", "\x1b[36mINFO\x1b[0m info\n" + std::string(39, ' ') + " \n"},
      {Level::Info, "\xc3\xa9t\xc3\xa9", "\x1b[36mINFO\x1b[0m \xc3\xa9t\xc3\xa9" + std::string(41, ' ') + " \n"},
      {Level::Info, std::string(50, 'x'), "\x1b[36mINFO\x1b[0m " + std::string(50, 'x') + " \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.Format(entry(c.level, c.message)), c.want) << c.message;

  Entry withFields = entry(Level::Warn, "m");
  withFields.fields["k"] = std::string("a b");
  withFields.fields["flag"] = true;
  // One space ends the padded message and one more precedes each field, hence two before flag and
  // one before k.
  EXPECT_EQ(f.Format(withFields),
            "\x1b[33mWARN\x1b[0m m" + std::string(43, ' ') + "  \x1b[33mflag\x1b[0m=true \x1b[33mk\x1b[0m=\"a b\"\n");
}

TEST(ConsoleFormatTest, TerminalIsAskedOnceAtTheFirstEntry) {
  int asked = 0;
  bool answer = true;
  logger::ConsoleFormatter f([&] {
    ++asked;
    return answer;
  });
  EXPECT_EQ(asked, 0);
  EXPECT_THAT(f.Format(entry(Level::Info, "a")), testing::StartsWith("\x1b[36mINFO"));
  // The second line must stay coloured although the probe would now say no, which shows the first
  // answer is kept.
  answer = false;
  EXPECT_THAT(f.Format(entry(Level::Info, "b")), testing::StartsWith("\x1b[36mINFO"));
  EXPECT_EQ(asked, 1);
}

// A pseudo-terminal pair in raw mode, so the bytes read back from the master
// are exactly those written to the slave.
class Pty {
 public:
  Pty() {
    // Raw mode turns off output processing; without it the terminal could turn each line feed into
    // a carriage return and line feed.
    termios raw{};
    ::cfmakeraw(&raw);
    ok_ = ::openpty(&master_, &slave_, nullptr, &raw, nullptr) == 0;
  }
  ~Pty() {
    // The descriptors are valid only if openpty succeeded.
    if (ok_) {
      ::close(master_);
      ::close(slave_);
    }
  }
  bool ok() const { return ok_; }
  int slave() const { return slave_; }
  std::string ReadAvailable() {
    std::string out;
    char buf[512];
    pollfd p{master_, POLLIN, 0};
    // Reads until 200 ms pass with no data, so a line arriving in several pieces is still
    // collected and a silent terminal cannot hang the test.
    while (::poll(&p, 1, 200) > 0 && (p.revents & POLLIN)) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1, slave_ = -1;
  bool ok_ = false;
};

TEST(ConsoleFormatTest, ProcessLoggerColoursWhenItsOutputIsATerminal) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  logger::SetOutput(std::make_shared<logger::FdWriter>(pty.slave()));
  // Called again after each change of output, since a formatter that has already answered the
  // terminal question would not ask it a second time.
  logger::InitDefaultLog();
  logger::Warn("on a terminal\n");
  // "on a terminal" has 13 characters, so 31 spaces fill it to 44; its own line feed is dropped
  // first.
  EXPECT_EQ(pty.ReadAvailable(), "\x1b[33mWARN\x1b[0m on a terminal" + std::string(31, ' ') + " \n");

  // A pipe is no terminal.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  logger::SetOutput(std::make_shared<logger::FdWriter>(fds[1]));
  logger::InitDefaultLog();
  logger::Warn("on a pipe");
  char buf[128];
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  // A failed read returns -1, which must not be cast to a length; it becomes an empty string and
  // fails the comparison.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "level=warning msg=\"on a pipe\"\n");
  // Must precede the closes, so that the process logger no longer holds a descriptor that is about
  // to go away.
  logger::ResetToConsole();
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
