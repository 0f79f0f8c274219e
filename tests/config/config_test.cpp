/*
 * Checks how YAML text and files become configuration, through tables of inputs with their
 * expected outcomes. The reading has two passes: DecodeConfig and LoadConfig fill a
 * config::Config, while DecodeSettings and Unpack only report whether the exporter settings
 * decode. The two decoders are tried on strings in memory; the two file readers run on files made
 * in a temporary directory, with the logger captured so that the exact lines can be compared.
 * Error texts are compared whole, so rewording a message or shifting a line number in the code
 * under test fails a case here.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "config/temp_dir.h"
#include "config/yaml_document.h"
#include "logger/capture.h"

namespace {

using namespace std::chrono_literals;
using testing_config::TempDir;

// What a null log section decodes to: empty texts and a zero age, not the defaults. The "log:"
// case and the null documents expect this value, while an empty text keeps the default logging
// values.
logger::Config emptyLog() { return logger::Config{"", "", "", 0ns}; }

// Compares ten fields by hand. A field added to config::Config has to be added here and in show()
// as well, or a wrong value in it passes unnoticed.
bool sameConfig(const config::Config& a, const config::Config& b) {
  return a.Logging.Level == b.Logging.Level && a.Logging.LogPath == b.Logging.LogPath &&
         a.Logging.MaxSize == b.Logging.MaxSize && a.Logging.MaxAge == b.Logging.MaxAge && a.Address == b.Address &&
         a.Port == b.Port && a.MetricsPath == b.MetricsPath && a.StatisticsSource == b.StatisticsSource &&
         a.WebConfigFile == b.WebConfigFile && a.QueryMonitor == b.QueryMonitor;
}

// Puts the fields that sameConfig() compares into failure messages. The age is printed as its raw
// nanosecond count, so one hour reads 3600000000000ns.
std::string show(const config::Config& c) {
  return "{level=" + c.Logging.Level + " path=" + c.Logging.LogPath + " size=" + c.Logging.MaxSize +
         " age=" + std::to_string(c.Logging.MaxAge.count()) + "ns address=" + c.Address +
         " port=" + std::to_string(c.Port) + " metricsPath=" + c.MetricsPath + " source=" + c.StatisticsSource +
         " web=" + c.WebConfigFile + " queryMonitor=" + (c.QueryMonitor ? "true" : "false") + "}";
}

// One decoder input with its outcome. The wanted config counts even when an error is expected,
// because a failed decode may still have applied part of the text.
struct ConfigCase {
  std::string text;
  config::Config want;
  // Empty means the decode must succeed; cases that leave it out rely on that.
  std::string error = "";
};

// Builds an expected config from the defaults plus the edits, so a case names only what its text
// changes. The parameter is a plain function pointer: a lambda that captures anything does not
// convert to it.
config::Config with(void (*edit)(config::Config&)) {
  config::Config c;
  edit(c);
  return c;
}

// Covers scalar forms, duplicate keys, nulls and errors. For the port, 0x238C is 9100, 010 is
// octal and gives 8, and 9100.7 loses its fraction. A bare max_age of 3600 means nanoseconds. Of
// the four spellings of metricsPath only the exact one counts, and its last occurrence wins,
// giving /c. A null value clears the log section, but puts statistics_source, web_config_file and
// query_monitor back to their defaults.
TEST(DecodeConfig, FileContentsOverlayTheDefaults) {
  const ConfigCase cases[] = {
      {"", config::Config{}},
      {"log:\n  level: debug\n  log_path: /var/log/velk-exporter/tarvik.log\n  max_size: 10MB\n  max_age: 168h\n"
       "address: 127.0.0.1\nport: 9063\nmetricsPath: /metrics\nscrape_uri: \"\"\ninsecure: false\n",
       config::Config{}},
      {"log:\n  level: info\n", with([](config::Config& c) { c.Logging.Level = "info"; })},
      {"port: 9100\naddress: 0.0.0.0\n", with([](config::Config& c) {
         c.Port = 9100;
         c.Address = "0.0.0.0";
       })},
      {"port: 0x238C\n", with([](config::Config& c) { c.Port = 9100; })},
      {"port: 010\n", with([](config::Config& c) { c.Port = 8; })},
      {"port: 9100.7\n", with([](config::Config& c) { c.Port = 9100; })},
      {"log:\n  max_age: 3600\n", with([](config::Config& c) { c.Logging.MaxAge = 3600ns; })},
      {"log:\n  max_age: 1h\n", with([](config::Config& c) { c.Logging.MaxAge = 1h; })},
      {"log: {max_age: \"30m\", max_size: 512KiB, log_path: /tmp/x.log}\n", with([](config::Config& c) {
         // A quoted duration decodes like a plain one, and a flow mapping like an indented block.
         c.Logging.MaxAge = 30min;
         c.Logging.MaxSize = "512KiB";
         c.Logging.LogPath = "/tmp/x.log";
       })},
      {"address: 10\nlog:\n  level: yes\n", with([](config::Config& c) {
         // Text fields take the scalar as it was written: 10 and yes stay text instead of becoming
         // a number and a boolean.
         c.Address = "10";
         c.Logging.Level = "yes";
       })},
      {"log:\n", with([](config::Config& c) { c.Logging = emptyLog(); })},
      {"metricsPath: /a\nmetricspath: /b\nmetricsPath: /c\nMetricsPath: /d\n",
       with([](config::Config& c) { c.MetricsPath = "/c"; })},
      // The settings keys belong to the second read.
      {"scrape_uri: [not, text]\ninsecure: 1\n", config::Config{}},
      {"defaults: &d\n  level: warn\n  max_size: 1MB\nlog:\n  <<: *d\n  level: info\n", with([](config::Config& c) {
         // The section's own level beats the merged "warn", while max_size comes in through the
         // merge key. The unknown top-level key "defaults" causes no error.
         c.Logging.Level = "info";
         c.Logging.MaxSize = "1MB";
       })},
      {"statistics_source: dbus\n", with([](config::Config& c) { c.StatisticsSource = "dbus"; })},
      {"statistics_source: dbus\nstatistics_source: tool\n",
       with([](config::Config& c) { c.StatisticsSource = "tool"; })},
      {"statistics_source: \"dbus\"\nlog:\n  statistics_source: tool\n",
       with([](config::Config& c) { c.StatisticsSource = "dbus"; })},
      {"statistics_source: dbus\nstatistics_source: ~\n", config::Config{}},
      {"statistics_source: auto\n", with([](config::Config& c) { c.StatisticsSource = "auto"; })},
      {"web_config_file: /etc/tarvik/web.yml\n",
       with([](config::Config& c) { c.WebConfigFile = "/etc/tarvik/web.yml"; })},
      {"web_config_file: web.yml\nweb_config_file: ~\n", config::Config{}},
      {"query_monitor: true\n", with([](config::Config& c) { c.QueryMonitor = true; })},
      {"query_monitor: false\n", config::Config{}},
      {"query_monitor: true\nquery_monitor: ~\n", config::Config{}},
      {"---\n", config::Config{emptyLog(), "", 0, ""}},
      {"~\n", config::Config{emptyLog(), "", 0, ""}},
      // Errors: type errors keep what decoded, syntax errors keep everything.
      {"port: \"9100\"\naddress: 0.0.0.0\n", with([](config::Config& c) { c.Address = "0.0.0.0"; }),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `9100` into int"},
      {"log:\n  max_age: 7d\n  level: info\n", with([](config::Config& c) { c.Logging.Level = "info"; }),
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `7d` into duration"},
      {"port: forever-and-ever\n", config::Config{},
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `forever...` into int"},
      {"log: debug\nport: [1]\n", config::Config{},
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `debug` into log config\n"
       "  line 2: cannot unmarshal !!seq into int"},
      // An unknown source keeps the previous one; the fields around it still apply.
      {"statistics_source: dbus\nstatistics_source: DBus\nport: 1\nstatistics_source: [tool]\n",
       with([](config::Config& c) {
         c.StatisticsSource = "dbus";
         c.Port = 1;
       }),
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `DBus` into statistics source\n"
       "  line 4: cannot unmarshal !!seq into statistics source"},
      {"statistics_source: systemd-resolve\n", config::Config{},
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `systemd...` into statistics source"},
      {"statistics_source: dbus\nstatistics_source: AUTO\n",
       with([](config::Config& c) { c.StatisticsSource = "dbus"; }),
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `AUTO` into statistics source"},
      // A web configuration path that is not text is a type error like any other.
      {"web_config_file: [web.yml]\nport: 1\n", with([](config::Config& c) { c.Port = 1; }),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      // Only a boolean turns it on; anything else is a type error and leaves it off.
      {"query_monitor: \"true\"\nport: 1\nquery_monitor: 1\n", with([](config::Config& c) { c.Port = 1; }),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `true` into bool\n"
       "  line 3: cannot unmarshal !!int `1` into bool"},
      {"- port: 1\n", config::Config{}, "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config"},
      {"log:\n\tlevel: info\nport: 1\n", config::Config{}, "yaml: line 2: found character that cannot start any token"},
  };
  for (const auto& c : cases) {
    // Starts from the defaults for every case, so nothing carries over from the one before.
    config::Config got;
    auto st = config::DecodeConfig(got, c.text);
    EXPECT_EQ(st.ok() ? "" : st.error().Text(), c.error) << c.text;
    // Runs after failed decodes too. With a quoted port followed by an address, the address must
    // have changed and the port must not; after a syntax error the defaults must be untouched.
    EXPECT_TRUE(sameConfig(got, c.want)) << c.text << "\n got " << show(got) << "\nwant " << show(c.want);
  }
}

// Keys of the first pass are ignored here, even with values it would refuse, such as "port: not a
// number". The boolean accepts a plain yes, but neither the number 1 nor a quoted "true".
TEST(DecodeSettings, ChecksOnlyTheExporterSettings) {
  struct Case {
    std::string text;
    std::string error = "";
  };
  const Case cases[] = {
      {"scrape_uri: http://localhost:1/x\ninsecure: true\n"},
      {"insecure: yes\nport: not a number\nlog: 5\n"},
      {"scrape_uri: 10\n"},
      {"insecure: 1\nscrape_uri: u\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1` into bool"},
      {"insecure: \"true\"\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `true` into bool"},
      {"[1]\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into settings"},
      {"", "EOF"},
      {"# comment only\n", "EOF"},
      {"a: [\n", "yaml: line 1: did not find expected node content"},
  };
  for (const auto& c : cases) {
    auto st = config::DecodeSettings(c.text);
    EXPECT_EQ(st.ok() ? "" : st.error().Text(), c.error) << c.text;
  }
  // A null document is settings without values; no document is EOF.
  EXPECT_TRUE(config::DecodeSettings("---\n").ok());
  // The kind is checked beside the text, so that a caller can tell an input without a document
  // from a malformed one without comparing strings.
  const auto empty = config::DecodeSettings("");
  EXPECT_EQ(empty.error().Text(), "EOF");
  EXPECT_EQ(empty.error().kind, utils::ErrorKind::EndOfInput);
  // An unfinished list is a syntax error, not the end of input, although the text stops in the
  // middle of it.
  EXPECT_EQ(config::DecodeSettings("scrape_uri: [").error().kind, utils::ErrorKind::Ordinary);
}

using Line = std::pair<logger::Level, std::string>;

// Reduces the captured entries to level and message, in the order logged. Comparing the whole
// vector also catches extra, missing or reordered lines.
std::vector<Line> lines(const logger::ScopedCapture& cap) {
  std::vector<Line> out;
  for (const auto& e : cap.Entries()) out.emplace_back(e.level, e.message);
  return out;
}

constexpr auto kError = logger::Level::Error;
constexpr auto kInfo = logger::Level::Info;
constexpr auto kDebug = logger::Level::Debug;

// The load is judged by its log lines and the config it leaves behind, as the test takes no status
// from it.
TEST(LoadConfig, LogsTheOutcomeOfTheFirstRead) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string missing = dir.Path("missing.yaml");
  // A directory fails at the read, not at the open, and the expected message says so.
  const std::string sub = dir.Dir("sub");
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. The
  // reader has to refuse it, or the test would hang.
  const std::string fifo = dir.Fifo("fifo");
  // An empty file counts as loaded and leaves the defaults as they are.
  const std::string empty = dir.Write("empty.yaml", "");
  const std::string good = dir.Write("good.yaml", "port: 9100\nlog:\n  level: info\n");
  const std::string typed = dir.Write("typed.yaml", "address: 0.0.0.0\nport: x\n");
  const std::string broken = dir.Write("broken.yaml", "address: 0.0.0.0\nport: 1: 2\n");
  // Valid YAML that is nine bytes over the limit: "port: 1", its line end and the "#" come on top
  // of kMaxInputBytes filler characters. Size alone makes it fail, and the port stays at its
  // default.
  const std::string huge = dir.Write("huge.yaml", "port: 1\n#" + std::string(config::yaml::kMaxInputBytes, 'x'));

  struct Case {
    std::string path;
    std::vector<Line> want;
    config::Config result;
  };
  const Case cases[] = {
      {missing,
       {{kError, "Failed to read config file: open " + missing + ": no such file or directory"},
        {kInfo, "Use default config"}},
       config::Config{}},
      {sub,
       {{kError, "Failed to read config file: read " + sub + ": is a directory"}, {kInfo, "Use default config"}},
       config::Config{}},
      {fifo,
       {{kError, "Failed to read config file: open " + fifo + ": not a regular file"}, {kInfo, "Use default config"}},
       config::Config{}},
      {empty, {{kInfo, "Loaded config file from: " + empty}, {kInfo, "CommonConfig file loaded"}}, config::Config{}},
      {good,
       {{kInfo, "Loaded config file from: " + good}, {kInfo, "CommonConfig file loaded"}},
       with([](config::Config& c) {
         c.Port = 9100;
         c.Logging.Level = "info";
       })},
      {typed,
       {{kError, "Failed to parse config file: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `x` into int"},
        {kInfo, "Use default config"}},
       with([](config::Config& c) { c.Address = "0.0.0.0"; })},
      {broken,
       {{kError, "Failed to parse config file: yaml: line 2: mapping values are not allowed in this context"},
        {kInfo, "Use default config"}},
       config::Config{}},
      {huge,
       {{kError, "Failed to parse config file: yaml: input is larger than 1048576 bytes"},
        {kInfo, "Use default config"}},
       config::Config{}},
  };
  for (const auto& c : cases) {
    // Created anew for each case, so the comparison sees only that case's lines.
    logger::ScopedCapture cap;
    logger::SetLevel(logger::Level::Info);
    config::Config cfg;
    config::LoadConfig(cfg, c.path);
    EXPECT_EQ(lines(cap), c.want) << c.path;
    EXPECT_TRUE(sameConfig(cfg, c.result)) << c.path << "\n got " << show(cfg);
  }
}

// Failures are reported in different ways. A missing file is logged but returns success, a
// directory returns an error without a log line, and a FIFO does both. Decoder errors are returned
// and not logged.
TEST(Unpack, LogsWhatItCannotOpenAndReturnsDecoderErrors) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string missing = dir.Path("missing.yaml");
  const std::string sub = dir.Dir("sub");
  const std::string fifo = dir.Fifo("fifo");
  // A file holding only a comment has no document and returns EOF.
  const std::string empty = dir.Write("empty.yaml", "# nothing here\n");
  // Succeeds although "port: x" would fail the first pass, since the port is not among the
  // settings; "on" is accepted as a boolean.
  const std::string good = dir.Write("good.yaml", "scrape_uri: http://x/\ninsecure: on\nport: x\n");
  const std::string typed = dir.Write("typed.yaml", "scrape_uri: u\ninsecure: 1\n");
  const std::string broken = dir.Write("broken.yaml", "insecure: true\nscrape_uri: a: b\n");
  // Only the start is a document, yet the file is too large for the first read.
  const std::string huge =
      dir.Write("huge.yaml", "insecure: true\n...\n" + std::string(config::yaml::kMaxInputBytes, 'x'));

  struct Case {
    std::string path;
    std::vector<Line> want;
    std::string error;
  };
  const Case cases[] = {
      {missing, {{kError, missing + " file not found"}, {kDebug, "Use default config"}}, ""},
      {sub, {}, "yaml: input error: read " + sub + ": is a directory"},
      {fifo,
       {{kError, "Failed to open config file: open " + fifo + ": not a regular file"}},
       "open " + fifo + ": not a regular file"},
      {empty, {}, "EOF"},
      {good, {}, ""},
      {typed, {}, "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `1` into bool"},
      {broken, {}, "yaml: line 2: mapping values are not allowed in this context"},
      {huge, {}, "yaml: input is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    logger::ScopedCapture cap;
    // Debug, not Info as in the LoadConfig test, because the missing file is expected to log a
    // debug line.
    logger::SetLevel(logger::Level::Debug);
    auto st = config::Unpack(c.path);
    EXPECT_EQ(lines(cap), c.want) << c.path;
    EXPECT_EQ(st.ok() ? "" : st.error().Text(), c.error) << c.path;
  }
}

TEST(Unpack, ReadsTheFileItselfNotOnlyItsStart) {
  // Larger than one read of the decoder, so the stream is pulled in parts.
  TempDir dir;
  // Stops the test here if the directory could not be made, as the path written below depends on
  // it.
  ASSERT_TRUE(dir.Ok());
  // A type error late in it is found.
  std::string text = "# " + std::string(100000, '-') + "\ninsecure: 1\nscrape_uri: late\n";
  // Holds the log output during the call; its entries are not checked.
  logger::ScopedCapture cap;
  auto st = config::Unpack(dir.Write("long.yaml", text));
  // Must be an ASSERT, because the next line reads the error, which a successful result does not
  // have.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `1` into bool");
}

}  // namespace
