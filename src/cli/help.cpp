/*
 * Produces the texts a command line program prints about itself from its option table. Help output
 * pairs a column of flag texts with help wrapped by a least-cost search, measured in characters so
 * that UTF-8 text lines up. The manual page and the two completion scripts are built as strings,
 * with separate escaping for roff text, roff arguments, shell function names and shell words. The
 * scripts call the program back with --completion-bash, and that call is answered by rescanning
 * the unfinished line and listing the options still open. Hidden entries get no row in the help or
 * the manual page and are not offered as candidates.
 */
#include "cli/help.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>

#include "cli/scanner.h"
#include "utils/text.h"

namespace cli {
namespace {

// Characters, not bytes: continuation bytes of UTF-8 sequences do not count.
std::size_t charCount(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> splitWords(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// With no default the option's own name in capitals stands for the value, so a name of "port"
// shows as PORT; otherwise the default itself is shown, quoted for text options.
std::string placeholder(const Entry& e) {
  if (!e.def) return upper(e.name);
  return e.kind == Kind::Text ? utils::Quote(*e.def) : *e.def;
}

std::string flagColumn(const Entry& e, bool anyShort) {
  std::string text;
  if (e.shortLetter != 0) {
    text = std::string("-") + e.shortLetter + ", ";
  } else if (anyShort) {
    // Four blanks are as wide as "-x, ", which keeps the long names aligned when only some options
    // have a letter.
    text = "    ";
  }
  text += "--" + e.name;
  if (e.TakesValue()) text += "=" + placeholder(e);
  return text;
}

// Weights compare the overrun of too-long lines first, so that the fewest
// and smallest overruns win before the raggedness of the rest is looked at.
struct Score {
  // Squared characters past the limit, summed over the lines; zero when every line fits.
  std::uint64_t over = 0;
  // Squared unused characters plus the line-end penalty; it decides only between layouts with
  // equal overrun.
  std::uint64_t rest = 0;
  bool operator<(const Score& o) const { return over != o.over ? over < o.over : rest < o.rest; }
};

std::uint64_t addSat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// 0xFFFFFFFF is the largest number whose square fits in 64 bits; anything above it yields the
// maximum.
std::uint64_t square(std::uint64_t d) {
  return d > std::uint64_t{0xFFFFFFFF} ? std::numeric_limits<std::uint64_t>::max() : d * d;
}

}  // namespace

int HelpWidth(const Environment& env, bool toStdout) {
  if (env.columns) {
    std::string_view s = *env.columns;
    // "+80" counts as 80, while a lone "+" becomes empty and falls through to the terminal, as
    // "-5" or "80x" do.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (!s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // Any whole number is taken; absurd widths are capped.
      constexpr int kCap = 1 << 20;
      int value = 0;
      // Capping after each digit keeps the next step at or below 2^20 * 10 + 9, so a digit string
      // of any length cannot overflow int.
      for (char c : s) value = std::min(kCap, value * 10 + (c - '0'));
      return value;
    }
  }
  const auto& terminal = toStdout ? env.stdoutColumns : env.stderrColumns;
  if (terminal && *terminal > 0) return *terminal;
  return 80;
}

// Builds the cheapest layout of each prefix of the words from the layouts of shorter prefixes,
// then follows the recorded line starts back from the end. For "aa bb cc" with room 5, "aa" alone
// costs 9 + 64 = 73 and "aa bb" costs 0 + 64 = 64, and the last line is free, so the result is "aa
// bb" and "cc". Text without words gives no lines.
std::vector<std::string> WrapText(std::string_view text, int room) {
  const auto words = splitWords(text);
  const std::size_t n = words.size();
  if (n == 0) return {};
  // Without room for anything, every word goes on a line of its own.
  const std::uint64_t max = static_cast<std::uint64_t>(std::max(room, 1));

  std::vector<std::uint64_t> lengths(n);
  for (std::size_t i = 0; i < n; ++i) lengths[i] = charCount(words[i]);

  auto penalty = [&](std::size_t last) -> std::uint64_t {
    switch (words[last].back()) {
      case '.':
      case ',':
      case ':':
      case ';': return 0;
      default: return 64;
    }
  };

  // best[j]: cheapest layout of words[0, j); from[j]: first word of its last line.
  std::vector<Score> best(n + 1);
  std::vector<std::size_t> from(n + 1, 0);
  for (std::size_t j = 1; j <= n; ++j) {
    bool found = false;
    std::uint64_t lineLength = 0;
    for (std::size_t i = j; i-- > 0;) {
      lineLength = addSat(lineLength, lengths[i] + (i + 1 < j ? 1 : 0));
      Score weight;
      if (j == n && lineLength <= max) {
        weight = {};  // the last line may be as short as it likes
      } else if (lineLength > max) {
        // The last line lands here too when it is too long: only its unused room is free, not its
        // overrun.
        weight = {square(lineLength - max), penalty(j - 1)};
      } else {
        weight = {0, addSat(square(max - lineLength), penalty(j - 1))};
      }
      Score total{addSat(best[i].over, weight.over), addSat(best[i].rest, weight.rest)};
      // The strict comparison keeps the first layout found among equals, which is the one with the
      // fewest words on the last line.
      if (!found || total < best[j]) {
        best[j] = total;
        from[j] = i;
        found = true;
      }
    }
  }

  std::vector<std::size_t> starts;
  for (std::size_t j = n; j > 0; j = from[j]) starts.push_back(from[j]);
  std::reverse(starts.begin(), starts.end());
  // The closing n ends the last line, so each line is the words from starts[k] up to starts[k +
  // 1].
  starts.push_back(n);
  std::vector<std::string> lines;
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    std::string line;
    for (std::size_t w = starts[k]; w < starts[k + 1]; ++w) {
      if (w > starts[k]) line.push_back(' ');
      line.append(words[w]);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string HelpText(const OptionTable& table, std::string_view prog, int width) {
  const auto& entries = table.Entries();
  const bool anyShort = std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.shortLetter != 0; });

  std::vector<std::pair<std::string, const Entry*>> rows;
  for (const Entry& e : entries) {
    if (!e.hidden) rows.emplace_back(flagColumn(e, anyShort), &e);
  }
  // Flag texts of 30 characters or more do not widen the column; their help
  // starts on the next line instead.
  constexpr std::size_t kLongFlag = 30;
  std::size_t column = 0;
  for (const auto& row : rows) {
    std::size_t len = charCount(row.first);
    if (len < kLongFlag) column = std::max(column, len);
  }
  const std::string indent(column + 4, ' ');
  // The 4 covers two blanks before the flag and two after it. A width below column + 4 makes room
  // negative, which WrapText raises to 1.
  const int room = width - static_cast<int>(column + 4);

  std::string out = "usage: " + std::string(prog) + (rows.empty() ? "" : " [<flags>]") + "\n\n";
  if (rows.empty()) return out;
  out += "Flags:\n";
  for (const auto& [flag, entry] : rows) {
    std::size_t len = charCount(flag);
    out += "  " + flag;
    if (len < column) out.append(column - len, ' ');
    out += "  ";
    if (len >= kLongFlag) out += "\n" + indent;
    auto lines = WrapText(entry->help, room);
    // Empty help still needs one line, because lines[0] is read next and ends the row.
    if (lines.empty()) lines.emplace_back();
    out += lines[0] + "\n";
    for (std::size_t k = 1; k < lines.size(); ++k) out += indent + lines[k] + "\n";
  }
  out += "\n";
  return out;
}

namespace {

// Text for a roff text line: backslashes and hyphens escaped, and a leading
// control character neutralised.
std::string roff(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '\n' || c == '\r') {
      // A line break inside the text would let what follows it begin a new line, where a period
      // starts a request.
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// A double-quoted macro argument.
std::string roffArg(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') {
      out += "\\(dq";
    } else if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '\n' || c == '\r') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// A name for shell functions: letters, digits and underscores only.
std::string identifier(std::string_view prog) {
  std::string out;
  for (char c : prog) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    // Works on bytes: "my-prog" becomes "my_prog", and a two-byte UTF-8 character becomes two
    // underscores. A leading digit does no harm because both callers put "_" in front.
    out.push_back(ok ? c : '_');
  }
  return out;
}

// Single-quoted for a shell command line.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped quote and opens a new part: it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace

std::string ManPage(const OptionTable& table, std::string_view prog) {
  std::string out;
  out += ".TH " + roffArg(upper(prog)) + " 1 \"\" " + roffArg(prog) + " \"User Commands\"\n";
  out += ".SH NAME\n" + roff(prog) + "\n";
  out += ".SH SYNOPSIS\n.B " + roffArg(prog) + "\n[\\fIflags\\fR]\n";
  out += ".SH DESCRIPTION\n";
  out +=
      "Options are written as \\fB\\-\\-name\\fR=\\fIvalue\\fR or \\fB\\-\\-name\\fR \\fIvalue\\fR, "
      "or with their short letter as \\fB\\-x\\fR\\fIvalue\\fR or \\fB\\-x\\fR \\fIvalue\\fR.\n";
  out += "A switch is turned on by its name alone and off by \\fB\\-\\-no\\-name\\fR.\n";
  out += "Each option may be given once.\n";
  out += ".PP\n";
  out += "A word \\fB@\\fR\\fIfile\\fR is replaced by the lines of \\fIfile\\fR, each line one word;\n";
  out += "lines starting with # are skipped.\n";
  out += "After the word \\fB\\-\\-\\fR nothing is read as an option.\n";
  out += ".SH OPTIONS\n";
  for (const Entry& e : table.Entries()) {
    if (e.hidden) continue;
    out += ".TP\n";
    if (e.shortLetter != 0) out += "\\fB\\-" + roff(std::string(1, e.shortLetter)) + "\\fR, ";
    out += "\\fB\\-\\-" + roff(e.name) + "\\fR";
    if (e.TakesValue()) out += "=\\fI" + roff(placeholder(e)) + "\\fR";
    out += "\n";
    // The \& prints nothing but keeps the line from being blank, which roff would turn into
    // vertical space.
    out += e.help.empty() ? std::string("\\&") : roff(e.help);
    out += "\n";
  }
  return out;
}

// The words from the first argument up to the cursor are passed on, so the last one the program
// gets is the word being completed, possibly empty.
std::string BashCompletionScript(std::string_view prog) {
  const std::string fn = "_" + identifier(prog) + "_completion";
  std::string out;
  out += "# bash completion for " + std::string(prog) + "\n";
  out += fn + "() {\n";
  out += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  out += "    local IFS=$'\\n'\n";
  out += "    local candidates\n";
  // Standard input is cut off: an @ word on the line names a file the
  // program reads, and it must never wait on the terminal.
  out +=
      "    candidates=$(\"${COMP_WORDS[0]}\" --completion-bash \"${COMP_WORDS[@]:1:COMP_CWORD}\" "
      "</dev/null 2>/dev/null)\n";
  out += "    COMPREPLY=($(compgen -W \"${candidates}\" -- \"${cur}\"))\n";
  out += "    return 0\n";
  out += "}\n";
  // With -o default, readline completes file names when the function offers nothing.
  out += "complete -o default -F " + fn + " " + shellQuote(prog) + "\n";
  return out;
}

std::string ZshCompletionScript(std::string_view prog) {
  const std::string fn = "_" + identifier(prog);
  std::string out;
  out += "#compdef " + std::string(prog) + "\n";
  out += fn + "() {\n";
  out += "  local -a candidates\n";
  out +=
      "  candidates=(${(f)\"$(${words[1]} --completion-bash \"${(@)words[2,CURRENT]}\" </dev/null "
      "2>/dev/null)\"})\n";
  out += "  if (( ${#candidates} )); then\n";
  out += "    compadd -- \"${candidates[@]}\"\n";
  out += "  else\n";
  out += "    _files\n";
  out += "  fi\n";
  out += "}\n";
  // Autoloaded through fpath, the file's body runs as the first completion call and must do the
  // work itself; sourced directly, it only registers the function.
  out += "if [[ \"${zsh_eval_context[-1]}\" == loadautofunc ]]; then\n";
  out += "  " + fn + " \"$@\"\n";
  out += "else\n";
  out += "  compdef " + fn + " " + shellQuote(prog) + "\n";
  out += "fi\n";
  return out;
}

std::string CompletionCandidates(const OptionTable& table, const std::vector<std::string>& words) {
  std::vector<std::string> given(words);
  // The request itself is not part of the line being completed.
  if (auto it = std::find(given.begin(), given.end(), "--completion-bash"); it != given.end()) given.erase(it);
  // The last word is the one being typed; it is taken off so that the scan sees only the words
  // before it.
  const std::string current = given.empty() ? std::string() : given.back();
  if (!given.empty()) given.pop_back();

  // Bash splits "--name=value" at "=" into three words.
  if (current == "=" || (!given.empty() && given.back() == "=")) return {};
  if (current.starts_with("--") && current.find('=') != std::string::npos) return {};
  if (!current.empty() && !current.starts_with("-")) return {};

  // Walk the earlier words as the parser would, noting the options given and
  // whether the last of them still waits for its value.
  std::set<const Entry*> used;
  bool awaitingValue = false;
  bool optionsEnded = false;
  Scanner scanner(
      given,
      [&](std::string_view letter) {
        const Entry* e = table.FindShort(letter);
        return e != nullptr && e->TakesValue();
      },
      ScanLimits{.expandFiles = false});
  std::optional<Item> pending;
  auto next = [&] {
    if (!pending) return scanner.Next();
    Item item = std::move(*pending);
    pending.reset();
    return item;
  };
  for (Item item = next(); item.type != Item::Type::End; item = next()) {
    const Entry* e = nullptr;
    awaitingValue = false;
    if (item.type == Item::Type::Long) {
      e = table.FindLong(item.text);
      // "--no-name" marks the same entry as used as "--name" does, but only after the full text
      // has failed to match.
      if (e == nullptr && item.text.starts_with("no-")) e = table.FindLong(std::string_view(item.text).substr(3));
    } else if (item.type == Item::Type::Short) {
      e = table.FindShort(item.text);
    }
    if (e == nullptr) continue;
    used.insert(e);
    if (e->TakesValue()) {
      Item value = next();
      if (value.type == Item::Type::End) {
        awaitingValue = true;
      } else if (value.type != Item::Type::Value && value.type != Item::Type::Positional) {
        pending = std::move(value);  // not a value: the parser would stop here, but keep noting options
      }
    }
  }
  // After "--" the parser reads no options, so none are offered.
  for (const auto& w : given) {
    if (w == "--") optionsEnded = true;
  }
  if (awaitingValue || optionsEnded) return {};

  std::string out;
  for (const Entry& e : table.Entries()) {
    if (e.hidden || used.count(&e) != 0) continue;
    std::string flag = "--" + e.name;
    // An empty word or "-" matches every flag here, while "-c" matches none, since each flag
    // starts with two hyphens.
    if (flag.starts_with(current)) out += flag + "\n";
  }
  return out;
}

}  // namespace cli
