// The parse that acts on the real process: its arguments, environment and streams.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cli/option_table.h"
#include "utils/fd.h"

namespace cli {
namespace {

std::optional<int> terminalColumns(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return static_cast<int>(ws.ws_col);
}

}  // namespace

Environment NewEnvironment() {
  Environment env;
  if (const char* columns = std::getenv("COLUMNS")) env.columns = columns;
  env.stdoutColumns = terminalColumns(STDOUT_FILENO);
  env.stderrColumns = terminalColumns(STDERR_FILENO);
  return env;
}

void Parse(OptionTable& table, int argc, char** argv) {
  std::string_view argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  auto outcome = table.Parse(argv0, words, NewEnvironment());
  if (!outcome.exitStatus) return;
  // Whatever was logged so far goes out before the help or error text.
  std::fflush(nullptr);
  // Nowhere is left to report a failing standard stream.
  (void)utils::WriteAll(STDOUT_FILENO, outcome.out);
  (void)utils::WriteAll(STDERR_FILENO, outcome.err);
  // Nothing else has started yet; end at once, without clean-up.
  std::_Exit(*outcome.exitStatus);
}

}  // namespace cli
