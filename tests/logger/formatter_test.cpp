/*
 * Checks the template-based formatter by building entries at fixed instants and comparing the
 * resulting text. Times are printed in the local zone, so each test sets TZ through a scoped guard
 * before formatting and gets the old value back afterwards. The instants lie half an hour after
 * midnight UTC, which makes a zone west of UTC show the previous day. TZ belongs to the whole
 * process, so these tests cannot share it with threads that read or change the zone.
 */
#include "logger/formatter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

using namespace std::chrono;
using logger::Caller;
using logger::Entry;
using logger::Level;

// Sets TZ for one test and puts the previous value back.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    // Copied into a string at once, because the setenv below may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedZone() {
    // A variable that was unset is removed again rather than set to an empty string, which is a
    // different state.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> old_;
};

// 2025-03-01 00:30:00 UTC plus the given fraction.
system_clock::time_point at(nanoseconds fraction = nanoseconds(0)) {
  // The cast is needed where the system clock ticks more coarsely than a nanosecond, as the sum
  // would not convert implicitly.
  return time_point_cast<system_clock::duration>(sys_days{year{2025} / 3 / 1} + hours(0) + minutes(30) + fraction);
}

// Time and caller are explicit, so the expected lines depend on neither the current clock nor the
// place of the call.
Entry entry(Level level, std::string message, std::optional<Caller> caller, system_clock::time_point t) {
  Entry e;
  e.time = t;
  e.level = level;
  e.message = std::move(message);
  e.caller = std::move(caller);
  return e;
}

struct LineCase {
  const char* name;
  // A POSIX TZ string, whose sign is reversed: CST-8 is eight hours ahead of UTC, and <-0330>3:30
  // is three and a half hours behind.
  const char* zone;
  Entry entry;
  std::string want;
};

TEST(FormatterTest, DefaultTemplateLines) {
  const Caller server{"/src/internal/server/server", 120};
  const LineCase cases[] = {
      {"documented example", "CST-8", entry(Level::Info, "Server is running on 127.0.0.1:9063", server, at(250ms)),
       "[INFO] 2025-03-01T08:30:00.25+08:00  [/src/internal/server/server:120]:  Server is running on "
       "127.0.0.1:9063\n"},
      {"zero fraction has no point", "CST-8", entry(Level::Error, "boom", server, at()),
       "[ERROR] 2025-03-01T08:30:00+08:00  [/src/internal/server/server:120]:  boom\n"},
      {"zero offset is Z", "UTC0", entry(Level::Debug, "d", server, at(1ns)),
       "[DEBUG] 2025-03-01T00:30:00.000000001Z  [/src/internal/server/server:120]:  d\n"},
      {"negative offset with minutes", "<-0330>3:30", entry(Level::Warn, "w", server, at(100ms)),
       "[WARNING] 2025-02-28T21:00:00.1-03:30  [/src/internal/server/server:120]:  w\n"},
      {"no caller drops the bracket block, keeps the colon", "UTC0", entry(Level::Info, "m", std::nullopt, at()),
       "[INFO] 2025-03-01T00:30:00Z  :  m\n"},
      {"message ending in a line feed leaves an empty line", "UTC0",
       entry(Level::Debug, "take token\n", std::nullopt, at()), "[DEBUG] 2025-03-01T00:30:00Z  :  take token\n\n"},
      {"placeholders inside the message stay", "UTC0",
       entry(Level::Info, "%levelname% %time% %extends% [%filename%:%lineno%] %message%", std::nullopt, at()),
       "[INFO] 2025-03-01T00:30:00Z  :  %levelname% %time% %extends% [%filename%:%lineno%] %message%\n"},
      {"line feeds inside a message stay raw", "UTC0", entry(Level::Info, "a\nb\t\"c\"", std::nullopt, at()),
       "[INFO] 2025-03-01T00:30:00Z  :  a\nb\t\"c\"\n"},
      {"panic", "UTC0", entry(Level::Panic, "p", std::nullopt, at()), "[PANIC] 2025-03-01T00:30:00Z  :  p\n"},
      {"fatal", "UTC0", entry(Level::Fatal, "f", std::nullopt, at()), "[FATAL] 2025-03-01T00:30:00Z  :  f\n"},
      {"trace", "UTC0", entry(Level::Trace, "t", std::nullopt, at()), "[TRACE] 2025-03-01T00:30:00Z  :  t\n"},
      {"number outside the levels", "UTC0", entry(static_cast<Level>(9), "u", std::nullopt, at()),
       "[UNKNOWN] 2025-03-01T00:30:00Z  :  u\n"},
  };
  const logger::Formatter f{};
  for (const auto& c : cases) {
    // Lives for one iteration, so the single formatter built above has to follow a zone that
    // changes between calls.
    ScopedZone zone(c.zone);
    EXPECT_EQ(f.Format(c.entry), c.want) << c.name;
  }
}

TEST(FormatterTest, TimeTexts) {
  ScopedZone zone("CST-8");
  EXPECT_EQ(logger::RFC3339Nano(at(123456789ns)), "2025-03-01T08:30:00.123456789+08:00");
  EXPECT_EQ(logger::RFC3339Nano(at(120ms)), "2025-03-01T08:30:00.12+08:00");
  EXPECT_EQ(logger::LongTime(at(250ms)), "2025-03-01 08:30:00.25 +0800 CST");
  EXPECT_EQ(logger::LongTime(at()), "2025-03-01 08:30:00 +0800 CST");
  // Nested inside the first guard; destruction runs in reverse, so CST-8 returns first and then
  // the value from before the test.
  ScopedZone west("<-0330>3:30");
  // 00:30 less 3:30 is 21:00 the day before. The last word is the zone's abbreviation, here the
  // text given between the angle brackets.
  EXPECT_EQ(logger::LongTime(at()), "2025-02-28 21:00:00 -0330 -0330");
}

TEST(FormatterTest, FieldsPrintByTypeAndOthersAreSkipped) {
  ScopedZone zone("CST-8");
  Entry e = entry(Level::Info, "msg", Caller{"/f.cpp", 7}, at());
  e.fields["text"] = std::string("hello world");
  e.fields["flag"] = true;
  e.fields["off"] = false;
  e.fields["count"] = std::int64_t{-42};
  e.fields["when"] = at(250ms);
  // The stored type must match exactly; a plain int is not widened.
  e.fields["narrow"] = 5;  // int, not a 64-bit integer: skipped
  e.fields["unsigned"] = std::uint64_t{5};
  e.fields["ratio"] = 0.5;

  const std::string line = logger::Formatter{}.Format(e);
  // Ends in one space. The fields follow, then a second space before the message, which is why
  // lines without fields show two spaces there.
  const std::string head = "[INFO] 2025-03-01T08:30:00+08:00  [/f.cpp:7]: ";
  // These two must stop the test on failure, since the lengths computed below assume that both
  // ends are present.
  ASSERT_THAT(line, testing::StartsWith(head));
  ASSERT_THAT(line, testing::EndsWith(" msg\n"));
  // Each printed field is "key=value " in the map's order, which is not part
  // of the format; compare as a set.
  const std::string middle = line.substr(head.size(), line.size() - head.size() - std::string(" msg\n").size());
  // Gathers the expected texts just for their total length, 85 characters here.
  std::string pending;
  for (const std::string& want :
       {std::string("text=hello world "), std::string("flag=true "), std::string("off=false "),
        std::string("count=-42 "), std::string("when=2025-03-01 08:30:00.25 +0800 CST ")}) {
    EXPECT_NE(middle.find(want), std::string::npos) << want << " in " << middle;
    pending += want;
  }
  // With each expected text found, equal lengths mean that nothing else was printed between head
  // and message.
  EXPECT_EQ(middle.size(), pending.size()) << middle;
  EXPECT_EQ(middle.find("narrow"), std::string::npos);
  EXPECT_EQ(middle.find("unsigned"), std::string::npos);
  EXPECT_EQ(middle.find("ratio"), std::string::npos);
}

TEST(FormatterTest, CustomLayoutAndTemplate) {
  ScopedZone zone("UTC0");
  const Entry e = entry(Level::Warn, "disk low", Caller{"/a/b.cpp", 3}, at(5ms));
  const logger::Formatter f{"%Y/%m/%d %H:%M:%S", "%levelname%|%time%|%filename%:%lineno%|%message%|%extends%;\n"};
  // The layout asks for whole seconds, so the 5 ms vanish, and without fields %extends% becomes
  // empty.
  EXPECT_EQ(f.Format(e), "WARNING|2025/03/01 00:30:00|/a/b.cpp:3|disk low|;\n");
  // Only the first occurrence of each placeholder is replaced.
  const logger::Formatter twice{"", "%message% %message%"};
  // The formatter adds no line feed of its own; the line ends where the template does.
  EXPECT_EQ(twice.Format(e), "disk low %message%");
}

}  // namespace
