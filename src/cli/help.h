// Texts generated from the option table: the help output, the manual page,
// the shell completion scripts and completion candidates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/option_table.h"

namespace cli {

// The output width: COLUMNS when it holds a whole number, else the column
// count of the terminal written to, else 80.
int HelpWidth(const Environment& env, bool toStdout);

// Splits text at blanks into lines of at most room characters, choosing the
// break points that minimise, over all lines but the last, the squared
// number of characters left over plus 64 for a line that does not end in
// '.', ',', ':' or ';'. A word longer than room stands alone on its line.
std::vector<std::string> WrapText(std::string_view text, int room);

// "usage: PROG [<flags>]", the flag rows of the visible entries, laid out for
// width columns.
std::string HelpText(const OptionTable& table, std::string_view prog, int width);

// A roff manual page (section 1) of the visible entries.
std::string ManPage(const OptionTable& table, std::string_view prog);

// Scripts that ask the program for candidates with --completion-bash.
std::string BashCompletionScript(std::string_view prog);
std::string ZshCompletionScript(std::string_view prog);

// Candidates for the last of words (the word being completed, possibly
// empty), one per line: the visible options not yet given that start with
// it. Nothing while an option's value or a positional word is being typed,
// so that the shell can fall back to file names.
std::string CompletionCandidates(const OptionTable& table, const std::vector<std::string>& words);

}  // namespace cli
