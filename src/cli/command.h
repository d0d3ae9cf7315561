// The command-line parser: a tree of commands with flags, found and run from the program's
// arguments. The search (`Find`) decides which command the words name before anything runs,
// so that the program entry can tell a subcommand from a desktop start (`HasSubcommand`);
// execution then parses the found command's flags, applies its argument rule and runs its
// action.
//
// Threads: a tree is built and used by one thread.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rezaza::cli {

enum class FlagKind { kBool, kText, kInt };

struct Flag {
  std::string name;        // without the leading "--"
  char shorthand = '\0';   // '\0': none
  FlagKind kind = FlagKind::kBool;
  std::string default_value;  // as text; "false" for a boolean when empty
  std::string help;
};

class Command;

// What an action is given: the found command, its positional words and every flag it
// knows (own and inherited), set or defaulted.
struct Invocation {
  const Command* command = nullptr;
  std::vector<std::string> args;
  std::map<std::string, std::string, std::less<>> values;

  bool Bool(std::string_view name) const;
  const std::string& Text(std::string_view name) const;
  long long Int(std::string_view name) const;
};

using Action = std::function<base::Status(const Invocation&)>;

class Command {
 public:
  // The usage line: the name and its argument placeholders ("run <command>").
  std::string use;
  std::string short_help;
  std::string long_help;  // empty: the short help
  std::string example;    // printed as is under "Examples:"
  int min_args = -1;      // the argument rule: at least this many words; -1: none
  Action action;          // empty: the command only groups its children
  std::vector<Flag> flags;             // this command's own
  std::vector<Flag> persistent_flags;  // this command's and every descendant's

  // The first word of the usage line.
  std::string_view Name() const;
  // "rezaza gpu run".
  std::string Path() const;
  const Command* parent() const { return parent_; }
  // Children in the order they were added.
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }

  Command& Add(std::unique_ptr<Command> child);

  // The usage text that follows an error; the full help printed for --help.
  std::string UsageText() const;
  std::string HelpText() const;

  // The flag of `name` (long) or of `shorthand`, own or inherited, or nullptr; "help" and
  // 'h' are every command's.
  const Flag* FindFlag(std::string_view name) const;
  const Flag* FindShorthand(char shorthand) const;

 private:
  std::vector<const Flag*> inheritedFlags() const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
};

struct Found {
  const Command* command = nullptr;
  std::vector<std::string> args;  // the words left after the command names were taken out
};

// The search: from `root`, flags are skipped (a value flag takes the next word unless it is
// a known boolean; "--" ends the scan), the first remaining word is matched exactly against
// the children's names and the search descends. Error: "unknown command %q for %q" when it
// stops at the root with a word left over.
base::Result<Found> Find(const Command& root, std::span<const std::string> args);

// True when the search succeeds and ends below the root.
bool HasSubcommand(const Command& root, std::span<const std::string> args);

// Finds and runs: --help or -h prints the help to `out` and succeeds; a flag error, the
// argument rule ("requires at least %d arg(s), only received %d") or the action's error is
// written to `err` as "Error: <message>" followed by the usage text, and returned.
base::Status Execute(const Command& root, std::span<const std::string> args, std::FILE* out, std::FILE* err);

}  // namespace rezaza::cli
