/*
 * Looks through the words of a command line for options that would make the command run other
 * code, load other configuration or write files. commandRunsCodeViaOptions picks a checker by the
 * command's base name and hands it the remaining words; the checker returns the reason for the
 * first hit, or an empty string. The checkers build on a few shared word tests for exact names,
 * "=" values, abbreviations and short-option clusters. Git is checked in stages: options before
 * the subcommand, the subcommand itself, the options after it, then rules of that subcommand.
 * Nothing is stored, and the spans and views point into the caller's words, which must outlive
 * them.
 */
#include "policy/command_option_safety.h"

#include <algorithm>
#include <optional>

namespace rezaza::server::agents::internal {

bool isWordIn(std::span<const std::string_view> list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The result is a view of the front of args, so an index means the same word in both;
// makeCodeExecOption relies on this. Without a "--" it is all of args.
CommandWords wordsBeforeDashDash(CommandWords args) {
  auto end = std::find(args.begin(), args.end(), "--");
  return args.first(static_cast<std::size_t>(end - args.begin()));
}

bool isShortCluster(std::string_view w) { return w.size() >= 2 && w[0] == '-' && w[1] != '-'; }

namespace {

// The first word that does not begin with "-" (an empty word counts), if any.
std::optional<std::string_view> firstNonOptionWord(CommandWords args) {
  for (const std::string& w : args) {
    if (!w.starts_with('-')) return std::string_view(w);
  }
  return std::nullopt;
}

// Real tar options that are prefixes of options the tar checker refuses.
constexpr std::array<std::string_view, 1> kTarExactOptions = {"--checkpoint"};
// Real git options that are prefixes of options the git checker refuses.
constexpr std::array<std::string_view, 1> kGitExactOptions = {"--text"};

}  // namespace

bool namesOption(std::string_view word, std::string_view option) {
  if (!word.starts_with(option)) return false;
  // The character after the name decides: "--exec=sh" names "--exec", "--executable" does not. The
  // index is in range because a word that starts with the option and differs in size is longer.
  return word.size() == option.size() || word[option.size()] == '=';
}

bool namesLongOption(std::string_view word, std::string_view option,
                     std::span<const std::string_view> exact_options) {
  if (namesOption(word, option)) return true;
  // Abbreviation applies to double-dash options only; a single-dash option such as "-Z" must match
  // through namesOption.
  if (!option.starts_with("--") || !word.starts_with("--")) return false;
  // The value is cut off before the lengths are compared. "--to-comm=sh" gives "--to-comm", 9
  // characters against the 12 of "--to-command", and is a prefix of it, so it matches. A bare "--"
  // is too short to count. Whether the prefix is ambiguous is not tested, so a short one may match
  // several options.
  const std::string_view name = word.substr(0, word.find('='));
  if (name.size() <= 2 || name.size() >= option.size()) return false;
  return option.starts_with(name) && !isWordIn(exact_options, name);
}

std::string_view commandBaseName(std::string_view word) {
  // An empty word gives "." rather than an empty name.
  if (word.empty()) return ".";
  while (word.size() > 1 && word.back() == '/') word.remove_suffix(1);
  // "///" has shrunk to "/" by now. It is returned here because the cut after the last slash would
  // leave an empty name.
  if (word == "/") return word;
  const auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool shortOption(std::string_view word, char letter) {
  return isShortCluster(word) && word.find(letter, 1) != std::string_view::npos;
}

bool isEnvAssignment(std::string_view word) {
  const auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  // For "PATH+=:/x" the "=" is at 5, so the name is "PATH+" and then "PATH". For "+=x" nothing
  // remains and the word is no assignment.
  std::string_view name = word.substr(0, eq);
  // Bash reads "NAME+=value" as an assignment too (it appends).
  if (name.ends_with('+')) name.remove_suffix(1);
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_';
  });
}

bool isProtectedOwnTool(std::string_view tool) {
  if (tool == kOwnToolServerName) return true;
  if (!tool.starts_with(kOwnToolPrefix)) return false;
  // The rest must match a listed name exactly, so the prefix followed by "Bash" is protected and
  // the prefix followed by "BashX" is not.
  const std::string_view name = tool.substr(kOwnToolPrefix.size());
  return name == "*" || isWordIn(neverAutoApproveOwnTools, name);
}

std::string commandRunsCodeViaOptions(CommandWords words) {
  if (words.empty()) return "";
  const std::string_view base = commandBaseName(words[0]);
  for (const auto& [name, check] : codeExecOptionCheckers) {
    // The command name is dropped, so args[0] in a checker is the first argument. A name found in
    // this table never reaches the second one.
    if (name == base) return check(words.subspan(1));
  }
  for (const auto& [name, check] : otherCodeExecOptionCheckers) {
    if (name == base) return check(words.subspan(1));
  }
  return "";
}

std::string findCodeExecOption(CommandWords args) {
  // Scans every word, because find's expression follows its paths. The match is on the word alone,
  // so a path or pattern spelled "-delete" is refused too.
  for (const std::string& w : args) {
    if (w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir") {
      return "find " + w + " runs a command";
    }
    if (w == "-delete") return "find -delete removes files";
    if (w == "-fls" || w == "-fprint" || w == "-fprint0" || w == "-fprintf") {
      return "find " + w + " writes to a file";
    }
  }
  return "";
}

std::string tarCodeExecOption(CommandWords args) {
  static constexpr std::array<std::string_view, 8> kOptions = {
      "--to-command",   "--checkpoint-action", "--use-compress-program", "--rsh-command",
      "--rmt-command",  "--info-script",       "--new-volume-script",    "--index-file"};
  for (const std::string& w : wordsBeforeDashDash(args)) {
    for (std::string_view opt : kOptions) {
      if (namesLongOption(w, opt, kTarExactOptions)) return "tar " + w + " runs a command";
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // Upper case only: "-xf" passes, "-xIf" does not. Attached values count as well, and this loop
    // also covers words after "--".
    if (shortOption(w, 'I') || shortOption(w, 'F')) return "tar -I / -F runs a program";
    // Tar's old style bundles its letters in the first word without a dash, as in "tar cIf zstd
    // a.tar d".
    if (i == 0 && !w.starts_with('-') &&
        (w.find('I') != std::string::npos || w.find('F') != std::string::npos)) {
      return "tar I / F runs a program";
    }
  }
  return "";
}

std::string rsyncCodeExecOption(CommandWords args) {
  static constexpr std::array<std::string_view, 6> kOptions = {
      "--rsh", "--rsync-path", "--config", "--write-batch", "--only-write-batch", "--read-batch"};
  const CommandWords options = wordsBeforeDashDash(args);
  for (const std::string& w : options) {
    for (std::string_view opt : kOptions) {
      if (namesOption(w, opt)) return "rsync " + w + " runs a program or reads other config";
    }
  }
  for (const std::string& w : options) {
    // The letter may stand anywhere in the cluster, so "-ave ssh" is caught by its first word.
    if (shortOption(w, 'e')) return "rsync -e runs a remote shell program";
  }
  return "";
}

std::string sshCodeExecOption(CommandWords args) {
  for (const std::string& w : wordsBeforeDashDash(args)) {
    if (!isShortCluster(w)) continue;
    // -I names the PKCS#11 library ssh loads into itself.
    for (char letter : {'o', 'F', 'S', 'D', 'I'}) {
      if (shortOption(w, letter)) {
        return std::string("ssh -") + letter + " can run another program or load other config";
      }
    }
  }
  return "";
}

std::string goCodeExecOption(CommandWords args) {
  // Each flag is listed with one and two dashes, since Go's flag parser accepts both forms.
  static constexpr std::array<std::string_view, 10> kOptions = {
      "-exec",    "--exec",    "-toolexec", "--toolexec", "-overlay",
      "--overlay", "-modfile", "--modfile", "-vettool",   "--vettool"};
  const CommandWords options = wordsBeforeDashDash(args);
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::string& w = options[i];
    for (std::string_view opt : kOptions) {
      if (namesOption(w, opt)) return "go " + w + " runs another program or reads other files";
    }
    // The linker runs the program named by -extld ("-ldflags=-linkmode=external -extld=sh").
    if (namesOption(w, "-ldflags") || namesOption(w, "--ldflags")) {
      // The value is either attached or the next word: "-ldflags=-extld=sh" and "-ldflags
      // -extld=sh" both yield "-extld=sh". A flag in last place yields an empty value. Only the
      // first "=" splits, because the value may hold more.
      const auto eq = w.find('=');
      const std::string_view value = eq != std::string::npos ? std::string_view(w).substr(eq + 1)
                                     : i + 1 < options.size() ? std::string_view(options[i + 1])
                                                              : std::string_view();
      // A plain substring search, so "-extldflags" is refused as well.
      if (value.find("extld") != std::string_view::npos) {
        return "go " + w + " runs another program or reads other files";
      }
    }
  }
  for (const std::string& w : options) {
    if (namesOption(w, "-C") || namesOption(w, "--C")) return "go " + w + " runs another project's scripts";
  }
  // "go run" builds and runs whatever file or package it is given.
  if (auto sub = firstNonOptionWord(args); sub && *sub == "run") return "go run builds and runs other code";
  // "go env -w GOFLAGS=-toolexec=x" stores flags (and CC, GOPROXY, ...) for every later run.
  if (auto sub = firstNonOptionWord(args); sub && *sub == "env") {
    for (const std::string& w : args) {
      // Without "-w" the command passes, so reading the settings with "go env" gives no reason.
      if (w == "-w") return "go env -w writes config that can run programs";
    }
  }
  return "";
}

std::string cargoCodeExecOption(CommandWords args) {
  for (const std::string& w : wordsBeforeDashDash(args)) {
    if (namesOption(w, "--config") || namesOption(w, "-Z")) {
      return "cargo " + w + " changes config (e.g. a runner) that runs programs";
    }
  }
  for (const std::string& w : args) {
    // An attached value, as in "-Zscript", has no "=" after the name, so namesOption above misses
    // it. All of args is scanned here.
    if (w.starts_with("-Z")) return "cargo -Z changes how cargo runs";
  }
  for (const std::string& w : wordsBeforeDashDash(args)) {
    if (namesOption(w, "--manifest-path")) return "cargo " + w + " runs another project's scripts";
  }
  return "";
}

std::string justCodeExecOption(CommandWords args) {
  // The interpreter of the recipes, a command line of its own, or another justfile.
  static constexpr std::array<std::string_view, 5> kOptions = {"--shell", "--shell-arg", "--shell-command",
                                                               "--command", "--justfile"};
  for (const std::string& w : wordsBeforeDashDash(args)) {
    for (std::string_view opt : kOptions) {
      if (namesOption(w, opt)) return "just " + w + " runs another program or other recipes";
    }
    // Attached values count here too: any cluster with a "c" or "f" in it is refused.
    if (isShortCluster(w) && (shortOption(w, 'c') || shortOption(w, 'f'))) {
      return "just " + w + " runs another program or other recipes";
    }
    if (!w.starts_with('-')) break;
  }
  return "";
}

std::string osascriptCodeExecOption(CommandWords args) {
  // A script given on the command line can do anything ("do shell script").
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // The first word without a dash is the script file, and what follows are the script's own
    // arguments.
    if (w == "--" || !w.starts_with('-')) break;
    if (w.starts_with("-l")) {  // the language, attached or as the next word
      // A bare "-l" also skips the next word. The attached form has to be passed over before the
      // "-e" test, because "-lAppleScript" contains an "e". Stepping past the last word just ends
      // the loop.
      if (w.size() == 2) ++i;
      continue;
    }
    if (isShortCluster(w) && shortOption(w, 'e')) return "osascript -e runs the script text it is given";
  }
  return "";
}

std::string teeCodeExecOption(CommandWords args) {
  // tee writes (or appends to) every file it names; only the standard streams are harmless.
  static constexpr std::array<std::string_view, 3> kHarmless = {"/dev/null", "/dev/stdout", "/dev/stderr"};
  bool operands = false;
  for (const std::string& w : args) {
    // Only the first "--" is a separator. After it a word such as "-a" is a file name, so "tee -a
    // /dev/null" passes while "tee -- -a" is refused.
    if (!operands && w == "--") {
      operands = true;
      continue;
    }
    // A lone "-" is not skipped as an option; it falls through to the file test and is refused.
    if (!operands && w.starts_with('-') && w != "-") continue;
    if (!isWordIn(kHarmless, w)) return "tee writes to the file " + w;
  }
  return "";
}

std::string makeCodeExecOption(CommandWords args) {
  static constexpr std::array<std::string_view, 5> kOptions = {
      "--eval", "--file", "--makefile", "--directory", "--include-dir"};
  const CommandWords options = wordsBeforeDashDash(args);
  for (const std::string& w : options) {
    for (std::string_view opt : kOptions) {
      // Shortened names match as well, for example "--direc" for "--directory".
      if (namesLongOption(w, opt)) return "make " + w + " runs other recipes";
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // True for words before "--", as options is the front part of args.
    const bool is_option = i < options.size();
    if (is_option && isShortCluster(w)) {
      for (char letter : {'E', 'f', 'C', 'I'}) {
        if (shortOption(w, letter)) return std::string("make -") + letter + " runs other recipes";
      }
      continue;
    }
    // make reads every operand holding "=" as a variable definition, also after "--" and
    // also in the forms "+=", "?=", ":=" and "!=" (the last runs a shell command itself).
    const bool holds_eq = w.find('=') != std::string::npos;
    // "A:=b" is no shell assignment, since its name would be "A:", but it holds "=" without a
    // leading dash and is refused. "--jobs=4" before "--" is an option and passes; after "--" a
    // word like "-x=1" is an operand and is refused.
    if (isEnvAssignment(w) || (holds_eq && (!is_option || !w.starts_with('-')))) {
      return "make VAR=value can replace the commands a recipe runs (SHELL, CC, ...)";
    }
  }
  return "";
}

namespace {

std::string gitGlobalOptionReason(std::string_view w) {
  // These two tests take any word with the prefix, so attached forms such as "-C/repo" are refused
  // along with the bare letter.
  if (w.starts_with("-C")) return "git -C runs in another repository, with its own config and hooks";
  if (w.starts_with("-c")) {
    return "git -c sets config that can run commands (core.pager, alias.*, core.sshCommand, ...)";
  }
  for (std::string_view opt : gitGlobalConfigOptions) {
    if (namesOption(w, opt)) {
      return "git " + std::string(opt) + " changes which config, repository or programs git uses";
    }
  }
  return "";
}

// Walks a cluster of short options such as "-qu" the way git's option parser does:
// letters up to the first one that takes a value. Returns the first letter of `wanted`
// met on the way, or 0.
char gitClusterLetter(std::string_view w, std::string_view wanted, std::string_view value_letters) {
  if (!isShortCluster(w)) return 0;
  for (std::size_t j = 1; j < w.size(); ++j) {
    // Tested before the value letters, so a wanted letter that itself takes a value is still
    // found. With "u" wanted and "o" taking a value, "-qu" returns 'u' but "-ou" returns 0,
    // because there the "u" is the value of "-o".
    if (wanted.find(w[j]) != std::string_view::npos) return w[j];
    if (value_letters.find(w[j]) != std::string_view::npos) return 0;
  }
  return 0;
}

std::string gitSubcommandReason(std::string_view sub, CommandWords rest) {
  if (sub == "pull" || sub == "clone" || sub == "fetch" || sub == "ls-remote") {
    // "-u" names the upload-pack program; "-qu prog" hides it in a cluster, and clone's
    // "-c" may hide there too ("-qc core.sshCommand=...").
    const std::string_view wanted = sub == "clone" ? "uc" : "u";
    for (const std::string& w : rest) {
      const char hit = gitClusterLetter(w, wanted, sub == "clone" ? "obj" : "ojsX");
      if (w.starts_with("-u") || hit == 'u') {
        return "git " + std::string(sub) + " -u names the program to run on the remote side";
      }
      // Only clone can get here, as "c" is wanted for clone alone.
      if (hit == 'c') return "git " + std::string(sub) + " -c can set config (clone) that runs commands";
    }
    return "";
  }
  if (sub == "bisect") {
    if (!rest.empty() && rest[0] == "run") return "git bisect run runs a command";
    return "";
  }
  if (sub == "config") {
    if (!gitConfigIsReadOnly(rest)) return "git config writes config that can run commands";
    return "";
  }
  if (sub == "rebase") {
    for (const std::string& w : rest) {
      // "-Xtheirs" passes although it contains an "i": "X" takes the rest of the cluster as its
      // value, so the walk stops there. The full "--exec" is already refused by the gitRunOptions
      // loop in gitCodeExecOption.
      if (w.starts_with("-x") || w == "-i" || namesLongOption(w, "--interactive") ||
          gitClusterLetter(w, "ix", "sXCS") != 0) {
        return "git rebase --exec / -i runs commands";
      }
    }
    return "";
  }
  if (sub == "submodule") {
    for (const std::string& w : rest) {
      // Looked for at any position, since options such as "--quiet" may come before it.
      if (w == "foreach") return "git submodule foreach runs a command";
    }
  }
  return "";
}

}  // namespace

std::string gitCodeExecOption(CommandWords args) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--" || !w.starts_with('-')) break;
    if (std::string reason = gitGlobalOptionReason(w); !reason.empty()) return reason;
    // Matches the bare option only and skips its value; "--namespace=x" carries its value itself,
    // so nothing more is skipped.
    if (isWordIn(gitValueOptions, w)) ++i;
  }
  // The index can pass the end: for a lone "--namespace" the skip makes it 1 and the loop step 2,
  // with one word in args.
  if (i >= args.size()) return "";
  const std::string& sub = args[i];
  const CommandWords rest = args.subspan(i + 1);
  if (isWordIn(dangerousGitSubcommands, sub)) return "git " + sub + " runs other programs";
  for (const std::string& w : wordsBeforeDashDash(rest)) {
    if (w == "-c") return "git " + sub + " -c can set config (clone) that runs commands";
    for (std::string_view opt : gitRunOptions) {
      // The exact list lets "--text" through, while "--textc" still counts as short for
      // "--textconv".
      if (namesLongOption(w, opt, kGitExactOptions)) {
        return "git " + std::string(opt) + " runs another program, loads config or writes arbitrary files";
      }
    }
    // "-O" takes the rest of a cluster as its program ("-nOsh" runs sh on every match).
    if (sub == "grep" && (w.starts_with("-O") || gitClusterLetter(w, "O", "ABCefm") != 0)) {
      return "git grep -O opens files with an arbitrary program";
    }
    // Options that put files at a path of the caller's choosing, outside the repository
    // ("git checkout-index --prefix=$HOME/. -f .bashrc").
    if ((sub == "archive" || sub == "format-patch") && shortOption(w, 'o')) {
      return "git " + sub + " -o writes arbitrary files";
    }
    if (sub == "checkout-index" && namesLongOption(w, "--prefix")) {
      return "git checkout-index --prefix writes arbitrary files";
    }
  }
  // Gets all of rest, including the words after "--".
  return gitSubcommandReason(sub, rest);
}

// Answers true only when a reading form is recognised, so an empty list or a bare "git config
// user.name" counts as writing. Naming another file or blob is refused even for a read.
bool gitConfigIsReadOnly(CommandWords args) {
  const auto names_file = [](std::string_view w) {
    return namesLongOption(w, "--file") || namesLongOption(w, "--blob");
  };
  // The subcommand form, "git config get" or "git config list"; the option form is handled below.
  if (!args.empty() && (args[0] == "get" || args[0] == "list")) {
    for (const std::string& w : args.subspan(1)) {
      if (names_file(w) || w == "-f") return false;
    }
    return true;
  }
  static constexpr std::array<std::string_view, 9> kWrites = {
      "-f",           "--edit",        "-e",           "--add",           "--unset",
      "--unset-all",  "--replace-all", "--rename-section", "--remove-section"};
  static constexpr std::array<std::string_view, 8> kReads = {
      "--get",  "--get-all", "--get-regexp", "--get-urlmatch",
      "--list", "-l",        "--get-color",  "--get-colorbool"};
  bool read = false;
  for (const std::string& w : args) {
    // One writing word settles it wherever it stands: "--get a --unset b" gives false although a
    // read was seen first.
    if (names_file(w) || isWordIn(kWrites, w)) return false;
    if (isWordIn(kReads, w)) read = true;
  }
  return read;
}

}  // namespace rezaza::server::agents::internal
