/*
 * Keeps the registered options with the slots their values live in, and turns a command line into
 * those values or into an outcome holding text and an exit status. Registration hands out pointers
 * to slots, whose contents are meaningful only once Parse has filled them. Parse first scans and
 * matches words without storing anything, then stores defaults and given values, and last picks
 * one outcome by precedence. Unknown flags and bad values become error text, whereas a mistake in
 * registration aborts the process.
 */
#include "cli/option_table.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "cli/convert.h"
#include "cli/help.h"
#include "cli/scanner.h"
#include "utils/duration.h"

namespace cli {
namespace {

// Registration mistakes are programming errors in the program itself; going
// on would give a table that cannot be parsed unambiguously.
[[noreturn]] void badRegistration(const std::string& what) {
  std::fprintf(stderr, "option table: %s\n", what.c_str());
  std::abort();
}

// The constructor registers these names and Parse looks for them again, so both sides must go on
// using the same constants.
constexpr std::string_view kHelp = "help";
constexpr std::string_view kHelpLong = "help-long";
constexpr std::string_view kHelpMan = "help-man";
constexpr std::string_view kCompletionBash = "completion-bash";
constexpr std::string_view kScriptBash = "completion-script-bash";
constexpr std::string_view kScriptZsh = "completion-script-zsh";

// Used when the process was started without a first argument.
constexpr std::string_view kFallbackProgramName = "tarvik";

struct Recorded {
  const Entry* entry;
  std::string value;  // "true"/"false" for booleans
};

}  // namespace

// Registering the built-in switches here means every table has them, which Parse relies on, and a
// later option with one of these names aborts as a duplicate.
OptionTable::OptionTable() {
  Bool(std::string(kHelp), "Show context-sensitive help (also try --help-long and --help-man).");
  Bool(std::string(kHelpLong), "Generate long help.", true);
  Bool(std::string(kHelpMan), "Generate a man page.", true);
  Bool(std::string(kCompletionBash), "Output possible completions for the given args.", true);
  Bool(std::string(kScriptBash), "Generate completion script for bash.", true);
  Bool(std::string(kScriptZsh), "Generate completion script for ZSH.", true);
}

Entry& OptionTable::add(std::string name, std::string help, Kind kind, std::optional<std::string> def, bool hidden) {
  if (FindLong(name) != nullptr) badRegistration("option '" + name + "' registered twice");
  Entry e;
  e.name = std::move(name);
  e.help = std::move(help);
  e.kind = kind;
  e.def = std::move(def);
  e.hidden = hidden;
  entries_.push_back(std::move(e));
  return entries_.back();
}

const bool* OptionTable::Bool(std::string name, std::string help, bool hidden) {
  Entry& e = add(std::move(name), std::move(help), Kind::Boolean, std::nullopt, hidden);
  // The size before the append is the index of the slot about to be added. Returning its address
  // requires a container that leaves its elements in place as it grows.
  e.slotIndex = bools_.size();
  return &bools_.emplace_back(false);
}

const std::string* OptionTable::Text(std::string name, std::string help, std::optional<std::string> def,
                                     char shortLetter) {
  // The name is moved into the entry, so Short needs its own copy for the lookup.
  std::string key = name;
  Entry& e = add(std::move(name), std::move(help), Kind::Text, std::move(def), false);
  e.slotIndex = texts_.size();
  const std::string* slot = &texts_.emplace_back();
  if (shortLetter != 0) Short(key, shortLetter);
  return slot;
}

// The default is kept as text, which the help shows as written and Parse converts; until then the
// slot reads zero.
const std::chrono::nanoseconds* OptionTable::Duration(std::string name, std::string help, std::string def) {
  Entry& e = add(std::move(name), std::move(help), Kind::Duration, std::move(def), false);
  e.slotIndex = durations_.size();
  return &durations_.emplace_back(0);
}

const std::int64_t* OptionTable::Integer(std::string name, std::string help, std::string def) {
  Entry& e = add(std::move(name), std::move(help), Kind::Integer, std::move(def), false);
  e.slotIndex = integers_.size();
  return &integers_.emplace_back(0);
}

void OptionTable::Short(std::string_view longName, char letter) {
  const bool letterOk =
      (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z') || (letter >= '0' && letter <= '9');
  if (!letterOk) badRegistration("short letter for '" + std::string(longName) + "' is not a letter or digit");
  if (FindShort(std::string_view(&letter, 1)) != nullptr) {
    badRegistration(std::string("short letter '") + letter + "' registered twice");
  }
  for (Entry& e : entries_) {
    if (e.name == longName) {
      e.shortLetter = letter;
      return;
    }
  }
  badRegistration("no option '" + std::string(longName) + "' for short letter");
}

const Entry* OptionTable::FindLong(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

const Entry* OptionTable::FindShort(std::string_view letter) const {
  // The scanner hands over text, and a table letter is one byte, so longer or empty text matches
  // nothing.
  if (letter.size() != 1) return nullptr;
  for (const Entry& e : entries_) {
    if (e.shortLetter != 0 && e.shortLetter == letter[0]) return &e;
  }
  return nullptr;
}

OptionTable::Outcome OptionTable::Parse(std::string_view argv0, const std::vector<std::string>& words,
                                        const Environment& env) {
  std::string_view prog = argv0;
  if (auto slash = prog.rfind('/'); slash != std::string_view::npos) prog.remove_prefix(slash + 1);
  if (argv0.empty()) prog = kFallbackProgramName;

  // Scanning and matching: record (entry, value) pairs until the first failure.
  std::vector<Recorded> recorded;
  std::optional<std::string> scanFailure;
  Scanner scanner(words, [this](std::string_view letter) {
    const Entry* e = FindShort(letter);
    return e != nullptr && e->TakesValue();
  });
  while (!scanFailure) {
    Item item = scanner.Next();
    if (item.type == Item::Type::End) break;
    switch (item.type) {
      case Item::Type::Failure: scanFailure = std::move(item.text); break;
      case Item::Type::Value:
      case Item::Type::Positional: scanFailure = "unexpected " + item.text; break;
      case Item::Type::Long:
      case Item::Type::Short: {
        const bool isLong = item.type == Item::Type::Long;
        const std::string written = (isLong ? "--" : "-") + item.text;
        const Entry* e = isLong ? FindLong(item.text) : FindShort(item.text);
        bool negated = false;
        // The full name is tried first, so an option whose own name starts with "no-" is found as
        // itself and not as a negation.
        if (e == nullptr && isLong && item.text.starts_with("no-")) {
          e = FindLong(std::string_view(item.text).substr(3));
          negated = e != nullptr;
        }
        if (e == nullptr) {
          scanFailure = (isLong ? "unknown long flag '" : "unknown short flag '") + written + "'";
          break;
        }
        if (!e->TakesValue()) {
          recorded.push_back({e, negated ? "false" : "true"});
          break;
        }
        // Only switches can be negated; "--no-" before an option that takes a value reads as an
        // unknown flag.
        if (negated) {
          scanFailure = "unknown long flag '" + written + "'";
          break;
        }
        Item value = scanner.Next();
        if (value.type != Item::Type::Value && value.type != Item::Type::Positional) {
          scanFailure = "expected argument for flag '" + written + "'";
          break;
        }
        recorded.push_back({e, std::move(value.text)});
        break;
      }
      case Item::Type::End: break;
    }
  }

  // Storing: defaults first (unless help was asked for), then the recorded
  // values in command-line order.
  auto store = [this](const Entry& e, const std::string& text) -> std::optional<std::string> {
    // Each kind indexes its own container, so slotIndex has meaning only together with kind. Text
    // that fails to convert leaves the slot unchanged.
    switch (e.kind) {
      case Kind::Text: texts_[e.slotIndex] = text; return std::nullopt;
      case Kind::Boolean: bools_[e.slotIndex] = text == "true"; return std::nullopt;
      case Kind::Duration: {
        auto d = utils::ParseDuration(text);
        if (!d.ok()) return d.error().Text();
        durations_[e.slotIndex] = *d;
        return std::nullopt;
      }
      case Kind::Integer: {
        auto n = ParseInteger(text);
        if (!n.ok()) return n.error().Text();
        integers_[e.slotIndex] = *n;
        return std::nullopt;
      }
    }
    return std::nullopt;
  };
  const Entry* help = FindLong(kHelp);
  std::set<const Entry*> given;
  for (const auto& r : recorded) given.insert(r.entry);
  std::optional<std::string> storeFailure;
  if (given.count(help) == 0) {
    for (const Entry& e : entries_) {
      // An option given on the line skips its default, so that default is not even parsed.
      if (given.count(&e) != 0 || !e.def) continue;
      if (auto failure = store(e, *e.def)) {
        storeFailure = "default of " + e.name + ": " + *failure;
        break;
      }
    }
  }
  std::set<const Entry*> stored;
  for (const auto& r : recorded) {
    if (storeFailure) break;
    // Entries are compared, not spellings: a long and a short form of one option, or "--name" with
    // "--no-name", count as a repeat.
    if (!stored.insert(r.entry).second) {
      storeFailure = "flag '" + r.entry->name + "' cannot be repeated";
      break;
    }
    storeFailure = store(*r.entry, r.value);
  }

  // Outcomes, in order of precedence.
  Outcome outcome;
  auto errorLine = [&](const std::string& message) {
    outcome.exitStatus = 1;
    outcome.err = std::string(prog) + ": error: " + message + ", try --help\n";
  };
  // The scripts pass this request as the first word, so it is recorded and stored before any word
  // of the unfinished line can fail.
  if (bools_[FindLong(kCompletionBash)->slotIndex]) {
    outcome.exitStatus = 0;
    outcome.out = CompletionCandidates(*this, words);
    return outcome;
  }
  // The first such request on the line wins, and it comes before the scan error: "--help-man
  // --bogus" prints the page, while "--bogus --help-man" fails because recording stopped at the
  // unknown flag.
  for (const auto& r : recorded) {
    const std::string& name = r.entry->name;
    if (name == kHelpLong) {
      outcome.out = HelpText(*this, prog, HelpWidth(env, true));
    } else if (name == kHelpMan) {
      outcome.out = ManPage(*this, prog);
    } else if (name == kScriptBash) {
      outcome.out = BashCompletionScript(prog);
    } else if (name == kScriptZsh) {
      outcome.out = ZshCompletionScript(prog);
    } else {
      continue;
    }
    outcome.exitStatus = 0;
    return outcome;
  }
  // A scan failure outranks --help, so "--help --bogus" reports the unknown flag and does not show
  // the help.
  if (scanFailure) {
    errorLine(*scanFailure);
    return outcome;
  }
  if (given.count(help) != 0) {
    outcome.exitStatus = 0;
    // This help goes to the error text with status 0 and is measured for stderr, unlike
    // --help-long, which fills the normal output.
    outcome.err = HelpText(*this, prog, HelpWidth(env, false));
    return outcome;
  }
  // With no failure the outcome is returned as constructed, and the slots hold the values.
  if (storeFailure) errorLine(*storeFailure);
  return outcome;
}

}  // namespace cli
