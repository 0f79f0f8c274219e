// Command-line parsing on arbitrary words: the input is split at NUL bytes
// into words (the first byte picks the help width). Argument files are read
// from a private directory holding files that include each other; words
// naming other paths are kept away from the real file system.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "cli/convert.h"
#include "cli/option_table.h"
#include "utils/duration.h"
#include "utils/uri.h"

namespace {

bool prepareDirectory() {
  char tmpl[] = "/tmp/fuzz-cli-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr || ::chdir(tmpl) != 0) return false;
  std::ofstream("a") << "--config\n@b\n";
  std::ofstream("b") << "--insecure\n@a\n";
  std::ofstream("self") << "@self";
  std::ofstream("c") << "-hs\r\nx\n# comment\n\n";
  std::ofstream("v") << "--rate_limit_interval\n1h2m3.5s\n--rate_limit_size=1e3\n";
  std::ofstream("long") << std::string(70000, 'x');
  return true;
}

const bool kReady = prepareDirectory();

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kReady || size == 0) return 0;
  const int width = data[0];
  std::vector<std::string> words(1);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back().push_back(static_cast<char>(data[i]));
    }
  }
  for (auto& w : words) {
    if (w.starts_with("@") && w.find('/') != std::string::npos) w[0] = '+';

    // Value conversions: a duration that parses prints back to the same count.
    if (auto d = utils::ParseDuration(w); d.ok()) {
      auto again = utils::ParseDuration(utils::FormatDuration(*d));
      check(again.ok() && *again == *d);
    }
    (void)cli::ParseInteger(w);
    (void)utils::ValidateURI(w);
  }

  cli::OptionTable table;
  table.Text("scrape_uri", "Scrape URI", std::nullopt, 's');
  table.Bool("insecure", "Ignore server certificate if using https, Default: false.");
  table.Short("help", 'h');
  table.Text("config", "Configuration file", "/etc/velk-exporter/tarvik.yaml", 'c');
  table.Duration("rate_limit_interval", "rate limit interval", "1s");
  table.Integer("rate_limit_size", "rate limit size", "100");
  table.Bool("use_ratelimit", "use rate limit");
  table.Bool("enable-default-prom-reg", "enable default prom reg");

  cli::Environment env;
  env.columns = std::to_string(width);
  auto outcome = table.Parse("/usr/bin/tarvik", words, env);
  if (outcome.exitStatus) {
    check(*outcome.exitStatus == 0 || *outcome.exitStatus == 1);
    if (*outcome.exitStatus == 1) {
      check(outcome.out.empty() && outcome.err.starts_with("tarvik: error: ") &&
            outcome.err.ends_with(", try --help\n"));
    }
  } else {
    check(outcome.out.empty() && outcome.err.empty());
  }
  return 0;
}
