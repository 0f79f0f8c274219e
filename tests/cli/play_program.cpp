// When a test runs "tarvik" through a link to this test binary (with
// CLI_TEST_PLAY_PROGRAM set), the binary plays the program before any test
// starts: it registers the program's options into a table, parses its real
// arguments with the process-level parse, and prints the
// slots when the parse lets it go on.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli/option_table.h"
#include "table_fixture.h"
#include "utils/duration.h"

namespace {

[[maybe_unused]] const bool kPlayingTheProgram = [] {
  if (std::getenv("CLI_TEST_PLAY_PROGRAM") == nullptr) return false;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  cli::OptionTable table;
  auto slots = clitest::RegisterProgramOptions(table);
  cli::Parse(table, static_cast<int>(args.size()), argv.data());
  std::printf("scrape_uri=%s insecure=%d config=%s interval=%s size=%lld use_ratelimit=%d prom_reg=%d\n",
              slots.scrapeUri->c_str(), *slots.insecure, slots.config->c_str(),
              utils::FormatDuration(*slots.interval).c_str(), static_cast<long long>(*slots.size), *slots.useRatelimit,
              *slots.promReg);
  std::fflush(nullptr);
  std::_Exit(0);
}();

}  // namespace
