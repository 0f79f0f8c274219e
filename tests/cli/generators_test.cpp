/*
 * Checks what the program generates for other tools: the man page, the completion candidates and
 * the completion scripts for bash and zsh. The page and the scripts are run by the real man, bash
 * and zsh through shell commands that start with env_, and a test hands over to
 * TARVIK_SKIP_MISSING when its tool is absent. The table in completionCases is used twice, once by
 * parsing in this process and once through bash, so the script and the parser have to agree on
 * every row.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli/help.h"
#include "missing_program.h"
#include "program_runner.h"
#include "table_fixture.h"

namespace {

namespace fs = std::filesystem;
using clitest::haveTool;
using clitest::ProgramTable;
using clitest::runShell;
using Generators = clitest::ProgramDir;

TEST_F(Generators, ManPageRendersWithoutWarnings) {
  if (!haveTool("man")) TARVIK_SKIP_MISSING("man is not installed (package man-db)");
  // The order of the redirections matters: 2>&1 first points the warnings at the captured output,
  // then >/dev/null drops the rendered page, so r.out holds warnings alone.
  auto r = runShell(env_ + "tarvik --help-man > '" + (dir_ / "page").string() +
                    "' && MANWIDTH=80 man --warnings -l - < '" + (dir_ / "page").string() + "' 2>&1 >/dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");  // no troff warnings
  auto page = runShell(env_ + "MANWIDTH=80 man -l - < '" + (dir_ / "page").string() + "'").out;
  for (const char* row : {"       -h, --help\n", "       -s, --scrape_uri=SCRAPE_URI\n",
                          "       -c, --config=\"/etc/velk-exporter/tarvik.yaml\"\n",
                          "       --rate_limit_interval=1s\n", "              enable default prom reg\n"}) {
    EXPECT_NE(page.find(row), std::string::npos) << row << "\n" << page;
  }
  EXPECT_EQ(page.find("--help-long="), std::string::npos);
  EXPECT_EQ(page.find("completion-bash"), std::string::npos);  // hidden entries stay out
}

struct Completion {
  std::vector<std::string> words;  // COMP_WORDS after the program name; the last is being completed
  std::string candidates;          // one per line
};

// Options are offered by prefix, always in their long form, and one already given is left out even
// when it was given by its short letter, as with -c and --con. The list is empty where a value is
// expected: in "-hc" the c comes last and takes the next word. It is also empty after "--", where
// no options follow.
const std::vector<Completion>& completionCases() {
  static const std::vector<Completion> cases = {
      {{""},
       "--help\n--scrape_uri\n--insecure\n--config\n--rate_limit_interval\n--rate_limit_size\n--use_ratelimit\n"
       "--enable-default-prom-reg\n"},
      {{"--c"}, "--config\n"},
      {{"--rate"}, "--rate_limit_interval\n--rate_limit_size\n"},
      {{"--insecure", "--use"}, "--use_ratelimit\n"},
      {{"--use_ratelimit", "--use"}, ""},  // already given
      {{"-c", "x", "--con"}, ""},
      {{"-s", "u", "--"},
       "--help\n--insecure\n--config\n--rate_limit_interval\n--rate_limit_size\n--use_ratelimit\n"
       "--enable-default-prom-reg\n"},
      {{"--config", ""}, ""},  // a value: the shell offers file names
      {{"--config", "/tm"}, ""},
      {{"-c", ""}, ""},
      {{"-hc", ""}, ""},
      {{"--config=/tm"}, ""},
      {{"--rate_limit_size", "=", ""}, ""},  // bash splits at "="
      {{"--", ""}, ""},
      {{"--help-l"}, ""},  // hidden entries are not offered
      {{"-"},
       "--help\n--scrape_uri\n--insecure\n--config\n--rate_limit_interval\n--rate_limit_size\n--use_ratelimit\n"
       "--enable-default-prom-reg\n"},
  };
  return cases;
}

// The words after --completion-bash are the line being completed, not options to carry out.
// Half-typed or incomplete lines such as "--c" must still give status 0 and nothing on standard
// error.
TEST_F(Generators, CompletionCandidatesForTheGivenWords) {
  for (const auto& c : completionCases()) {
    std::vector<std::string> words = {"--completion-bash"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    ProgramTable t;
    auto outcome = t.Parse(words);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.out, c.candidates) << c.words.back();
    EXPECT_EQ(outcome.err, "");
  }
}

// Single quotes keep an empty word as an argument of its own, which the cases with "" depend on.
// The words must not contain a single quote themselves.
std::string shellWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += " '" + w + "'";
  return out;
}

TEST_F(Generators, BashScriptCompletesThroughTheProgram) {
  if (!haveTool("bash")) TARVIK_SKIP_MISSING("bash is not installed (package bash)");
  // Sets by hand what bash sets before it calls a completion function. COMP_CWORD counts from zero
  // with the program name as word 0, so $# is the index of the last word.
  std::string script = WriteScript("check.bash", R"(
source <(tarvik --completion-script-bash) || exit 3
complete -p tarvik || exit 4
COMP_WORDS=(tarvik "$@")
COMP_CWORD=$#
COMPREPLY=()
_tarvik_completion
printf '%s\n' "${COMPREPLY[@]}"
)");
  auto registered = runShell(env_ + "bash '" + script + "' ''");
  EXPECT_TRUE(registered.out.starts_with("complete -o default -F _tarvik_completion tarvik\n")) << registered.out;
  for (const auto& c : completionCases()) {
    // tail drops the first line, the registration printed by complete -p, and leaves the
    // candidates.
    auto r = runShell(env_ + "bash '" + script + "'" + shellWords(c.words) + " | tail -n +2");
    EXPECT_EQ(r.status, 0);
    // COMPREPLY keeps the candidates that start with the current word; an
    // empty reply prints one empty line.
    EXPECT_EQ(r.out, c.candidates.empty() ? "\n" : c.candidates) << c.words.back();
  }
  // compgen itself, as readline would call it for "tarvik --ra<TAB>".
  auto r = runShell(env_ +
                    "bash -c 'source <(tarvik --completion-script-bash); COMP_WORDS=(tarvik --rate_limit_s); "
                    "COMP_CWORD=1; _tarvik_completion; echo \"${COMPREPLY[*]}\"'");
  EXPECT_EQ(r.out, "--rate_limit_size\n");
}

// Arrays in zsh count from one, so CURRENT=$#words points at the last word. The test loads the
// script in both ways a user can: by sourcing it, and as a file that zsh finds by itself.
TEST_F(Generators, ZshScriptCompletesThroughTheProgram) {
  if (!haveTool("zsh")) TARVIK_SKIP_MISSING("zsh is not installed (package zsh)");
  // compadd and _files are stood in for, so the function can run outside
  // the line editor; what reaches them is what the user would be offered.
  std::string sourced = WriteScript("check-sourced.zsh", R"(
autoload -U compinit && compinit -u -D
source <(tarvik --completion-script-zsh) || exit 3
print -r -- "registered $_comps[tarvik]"
compadd() { print -r -- "compadd $*" }
_files() { print -r -- "files" }
words=(tarvik "$@"); CURRENT=$#words
_tarvik
)");
  // An option prefix ends in compadd, while the empty word after --config is a value and goes to
  // _files.
  EXPECT_EQ(runShell(env_ + "zsh -f '" + sourced + "' --c").out, "registered _tarvik\ncompadd -- --config\n");
  EXPECT_EQ(runShell(env_ + "zsh -f '" + sourced + "' --config ''").out, "registered _tarvik\nfiles\n");

  // Installed as a completion function file in fpath.
  fs::create_directory(dir_ / "functions");
  auto r = runShell(env_ + "tarvik --completion-script-zsh > '" + (dir_ / "functions" / "_tarvik").string() + "'");
  ASSERT_EQ(r.status, 0);
  // The directory must be in fpath before compinit runs, as that is when completion files are
  // looked up, and it stands first so that this _tarvik wins over an installed one. With -u
  // compinit asks no question about directory permissions, and with -D it leaves no dump file
  // behind.
  std::string autoloaded = WriteScript("check-fpath.zsh", R"(
fpath=(")" + (dir_ / "functions").string() + R"(" $fpath)
autoload -U compinit && compinit -u -D
print -r -- "registered $_comps[tarvik]"
compadd() { print -r -- "compadd $*" }
_files() { print -r -- "files" }
words=(tarvik --rate_limit_i); CURRENT=2
_tarvik
)");
  EXPECT_EQ(runShell(env_ + "zsh -f '" + autoloaded + "'").out,
            "registered _tarvik\ncompadd -- --rate_limit_interval\n");
}

}  // namespace
