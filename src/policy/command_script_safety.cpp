// The sed and awk checkers. Both first work out which words are script or program texts,
// the way the programs' own option parsers would, and then test those texts.
#include <string>
#include <string_view>
#include <vector>

#include "policy/command_option_safety.h"

namespace rezaza::server::agents::internal {
namespace {

constexpr std::string_view kSedFileReason = "sed -f runs a script from a file";
constexpr std::string_view kSedLineReason = "sed -l makes the script's position ambiguous";
constexpr std::string_view kSedScriptReason =
    "the sed script runs a command (e) or writes a file (w)";
constexpr std::string_view kAwkProgramReason =
    "the awk program runs a command (system, |) or writes a file (>)";

bool isSedCluster(std::string_view w) { return w.size() >= 2 && w[0] == '-' && w[1] != '-'; }

// Collects the scripts of a sed command line into `scripts`; returns a refusal reason or
// "".
std::string collectSedScripts(CommandWords args, SedDialect dialect,
                              std::vector<std::string_view>& scripts) {
  const bool bsd = dialect == SedDialect::kBsd;
  bool have_script = false;
  const auto take_next = [&](std::size_t& i) {
    if (i + 1 < args.size()) scripts.push_back(args[++i]);
    have_script = true;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") {
      if (!have_script && i + 1 < args.size()) scripts.push_back(args[i + 1]);
      break;
    }
    if (w == "-f" || namesLongOption(w, "--file") ||
        (shortOption(w, 'f') && !w.starts_with("-i"))) {
      return std::string(kSedFileReason);
    }
    if (w == "-l") return std::string(kSedLineReason);
    // "--line-length N" takes the next word as its value, just like "-l N".
    if (namesLongOption(w, "--line-length") && w.find('=') == std::string::npos) {
      return std::string(kSedLineReason);
    }
    if (w == "-i" || (bsd && w == "-I")) {
      if (bsd ? i + 1 < args.size() : (i + 1 < args.size() && args[i + 1].empty())) ++i;
      continue;
    }
    if (w == "-e" || w == "--expression") {
      take_next(i);
      continue;
    }
    if (w.starts_with("--expression=")) {
      scripts.push_back(std::string_view(w).substr(13));
      have_script = true;
      continue;
    }
    if (w.starts_with("-e")) {
      scripts.push_back(std::string_view(w).substr(2));
      have_script = true;
      continue;
    }
    if (w.starts_with("--")) {
      // A shortened "--expression" ("--expr=...") still names a script.
      if (namesLongOption(w, "--expression")) {
        if (const auto eq = w.find('='); eq != std::string::npos) {
          scripts.push_back(std::string_view(w).substr(eq + 1));
          have_script = true;
        } else {
          take_next(i);
        }
      }
      continue;
    }
    if (w.starts_with('-')) {
      if (!isSedCluster(w)) continue;
      // Grouped short options ("-ne script", "-nl 5") hide an option with a value.
      for (std::size_t j = 1; j < w.size(); ++j) {
        const char c = w[j];
        if (c == 'i' || (bsd && c == 'I')) {
          if (bsd && j + 1 == w.size() && i + 1 < args.size()) ++i;
          break;
        }
        if (c == 'e') {
          if (j + 1 < w.size()) {
            scripts.push_back(std::string_view(w).substr(j + 1));
            have_script = true;
          } else {
            take_next(i);
          }
          break;
        }
        if (c == 'l' && !bsd) {
          if (j + 1 == w.size()) return std::string(kSedLineReason);
          break;
        }
        if (c == 'f') return std::string(kSedFileReason);
      }
      continue;
    }
    if (!have_script) {
      scripts.push_back(w);
      have_script = true;
    }
  }
  return "";
}

bool isSedBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == ';'; }

// Skips an argument that runs up to the next ";", newline or "}" (or `extra` stop
// characters), from `i`.
void skipSedArgument(std::string_view s, std::size_t& i, std::string_view extra = {}) {
  while (i < s.size() && s[i] != ';' && s[i] != '\n' && s[i] != '}' &&
         extra.find(s[i]) == std::string_view::npos) {
    ++i;
  }
}

// Reads a delimited part up to the next `delim` not escaped by a backslash and steps past
// it. False when the end is missing.
bool skipSedDelimited(std::string_view s, std::size_t& i, char delim) {
  while (i < s.size() && s[i] != delim) {
    if (s[i] == '\\') {
      if (i + 1 >= s.size()) return false;
      i += 2;
    } else {
      ++i;
    }
  }
  if (i >= s.size()) return false;
  ++i;
  return true;
}

// Steps over a bracket expression ("[...]") of a regular expression, from the "[" at `i`.
// sed ends a regular expression only at a delimiter outside brackets ("s/[/]/x/" replaces
// a slash), so a reading that ignored brackets would take part of the expression for
// commands or flags. Inside, a backslash is literal and "]" right after "[" or "[^" is a
// member. False for brackets without their end, a newline inside, or a delimiter that is
// "^" or "]" standing where it could also open or close them.
bool skipSedBracket(std::string_view s, std::size_t& i, char delim) {
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '^') {
    if (delim == '^') return false;
    ++j;
  }
  if (j < s.size() && s[j] == ']') {
    if (delim == ']') return false;
    ++j;
  }
  while (j < s.size()) {
    const char c = s[j];
    if (c == '\n') return false;
    if (c == ']') {
      i = j + 1;
      return true;
    }
    if (c == '[' && j + 1 < s.size() && (s[j + 1] == ':' || s[j + 1] == '.' || s[j + 1] == '=')) {
      // "[:alpha:]", "[.-.]", "[=a=]": "]" closes the bracket only after the matching pair.
      const char kind = s[j + 1];
      std::size_t k = j + 2;
      while (k + 1 < s.size() && !(s[k] == kind && s[k + 1] == ']')) {
        if (s[k] == '\n') return false;
        ++k;
      }
      if (k + 1 >= s.size()) return false;
      j = k + 2;
      continue;
    }
    ++j;
  }
  return false;
}

// As skipSedDelimited, for a regular expression: brackets hide the delimiter.
bool skipSedRegex(std::string_view s, std::size_t& i, char delim) {
  while (i < s.size() && s[i] != delim) {
    if (s[i] == '\\') {
      if (i + 1 >= s.size()) return false;
      i += 2;
    } else if (s[i] == '[' && delim != '[') {
      if (!skipSedBracket(s, i, delim)) return false;
    } else {
      ++i;
    }
  }
  if (i >= s.size()) return false;
  ++i;
  return true;
}

// Reads the address in front of a command. False for an expression without its end.
bool skipSedAddress(std::string_view s, std::size_t& i) {
  static constexpr std::string_view kAddressChars = "0123456789$,~!+ ";
  while (i < s.size()) {
    const char c = s[i];
    if (kAddressChars.find(c) != std::string_view::npos) {
      ++i;
    } else if (c == '/') {
      ++i;
      if (!skipSedRegex(s, i, '/')) return false;
      while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
    } else if (c == '\\') {
      if (i + 1 >= s.size()) return false;
      const char delim = s[i + 1];
      i += 2;
      if (!skipSedRegex(s, i, delim)) return false;
    } else {
      break;
    }
  }
  return true;
}

}  // namespace

bool sedScriptIsSafe(std::string_view s) {
  static constexpr std::string_view kOneChar = "=DFGHNPdghlnpxz{}";
  std::size_t i = 0;
  while (true) {
    while (i < s.size() && isSedBlank(s[i])) ++i;
    if (i >= s.size()) return true;
    if (!skipSedAddress(s, i)) return false;
    while (i < s.size() && isSedBlank(s[i])) ++i;
    if (i >= s.size()) return true;
    const char cmd = s[i++];
    switch (cmd) {
      case '#':
        while (i < s.size() && s[i] != '\n') ++i;
        break;
      case ':': case 'b': case 't': case 'T': case 'v':
        // GNU sed ends a label (and the version of "v") at a blank too, and reads what
        // follows as the next command: ":a e cmd" runs cmd.
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        skipSedArgument(s, i, " \t");
        break;
      case 'r': case 'R': case 'L': case 'Q': case 'q':
        skipSedArgument(s, i);
        break;
      case 'a': case 'c': case 'i':
        while (i < s.size() && s[i] != '\n') i += (s[i] == '\\') ? 2 : 1;
        break;
      case 's': case 'y': {
        if (i >= s.size() || s[i] == '\\' || s[i] == '\n') return false;
        const char delim = s[i++];
        // Only the pattern of "s" is a regular expression; its replacement and both parts
        // of "y" are plain text.
        const bool first_ok = cmd == 's' ? skipSedRegex(s, i, delim) : skipSedDelimited(s, i, delim);
        if (!first_ok || !skipSedDelimited(s, i, delim)) return false;
        if (cmd == 's') {
          const std::size_t flags_start = i;
          skipSedArgument(s, i);
          if (s.substr(flags_start, i - flags_start).find_first_of("ewW") != std::string_view::npos) {
            return false;
          }
        }
        break;
      }
      default:
        if (kOneChar.find(cmd) == std::string_view::npos) return false;
    }
  }
}

std::string sedCodeExecOptionIn(CommandWords args, SedDialect dialect) {
  std::vector<std::string_view> scripts;
  if (std::string reason = collectSedScripts(args, dialect, scripts); !reason.empty()) {
    return reason;
  }
  for (std::string_view script : scripts) {
    if (!sedScriptIsSafe(script)) return std::string(kSedScriptReason);
  }
  return "";
}

std::string sedCodeExecOption(CommandWords args) {
  std::string reason = sedCodeExecOptionIn(args, SedDialect::kGnu);
  if (reason.empty() && kSystemSedIsBsd) reason = sedCodeExecOptionIn(args, SedDialect::kBsd);
  return reason;
}

namespace {

bool awkRefusesWord(std::string_view w) {
  if (w == "-f" || (shortOption(w, 'f') && !w.starts_with("-F"))) return true;
  if (namesLongOption(w, "--file") || w == "-E") return true;
  if (namesLongOption(w, "--exec") || w.starts_with("-l")) return true;
  if (namesLongOption(w, "--load") || w.starts_with("-i")) return true;
  return namesLongOption(w, "--include");
}

bool awkProgramIsSafe(std::string_view program) {
  // "@" starts gawk's @include and @load directives and its indirect calls (@f() with
  // f = "system"), which would hide the names tested here.
  return program.find("system") == std::string_view::npos &&
         program.find_first_of("|>@") == std::string_view::npos &&
         program.find("getline") == std::string_view::npos;
}

}  // namespace

std::string awkCodeExecOption(CommandWords args) {
  std::vector<std::string_view> programs;
  bool have_program = false;
  const auto take_next = [&](std::size_t& i) {
    if (i + 1 < args.size()) programs.push_back(args[++i]);
    have_program = true;
  };
  const auto refuse = [](std::string_view w) {
    return "awk " + std::string(w) + " loads a program or extension from a file";
  };
  // gawk writes its profile, pretty-printed program or variables to a file named right
  // after -p, -o or -d (or after "=" of the long forms): any path, with program text of
  // the caller's choosing.
  const auto refuse_write = [](std::string_view w) { return "awk " + std::string(w) + " writes a file"; };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") {
      if (!have_program && i + 1 < args.size()) programs.push_back(args[i + 1]);
      break;
    }
    if (awkRefusesWord(w)) return refuse(w);
    if (w == "-e" || w == "--source") {
      take_next(i);
      continue;
    }
    if (w.starts_with("--source=")) {
      programs.push_back(std::string_view(w).substr(9));
      have_program = true;
      continue;
    }
    if (w == "-v" || w == "-F") {
      ++i;
      continue;
    }
    if (w.starts_with("--")) {
      const bool attached = w.find('=') != std::string::npos;
      if (attached && (namesLongOption(w, "--profile") || namesLongOption(w, "--pretty-print") ||
                       namesLongOption(w, "--dump-variables"))) {
        return refuse_write(w);
      }
      if (namesLongOption(w, "--source")) {  // a shortened "--source"
        if (attached) {
          programs.push_back(std::string_view(w).substr(w.find('=') + 1));
          have_program = true;
        } else {
          take_next(i);
        }
      } else if (!attached &&
                 (namesLongOption(w, "--assign") || namesLongOption(w, "--field-separator"))) {
        ++i;  // their value is the next word
      }
      continue;
    }
    if (w.starts_with('-')) {
      // Grouped short options: "-W exec file" (mawk) and "-We" read programs from files,
      // "-ne prog" names a program, "-nv x=1" takes the next word as a value.
      for (std::size_t j = 1; j < w.size(); ++j) {
        const char c = w[j];
        if (std::string_view("WEfil").find(c) != std::string_view::npos) return refuse(w);
        if (c == 'e') {
          if (j + 1 < w.size()) {
            programs.push_back(std::string_view(w).substr(j + 1));
            have_program = true;
          } else {
            take_next(i);
          }
          break;
        }
        if (c == 'v' || c == 'F') {
          if (j + 1 == w.size()) ++i;
          break;
        }
        if (std::string_view("dop").find(c) != std::string_view::npos) {
          if (j + 1 < w.size()) return refuse_write(w);
          break;
        }
        if (std::string_view("DL").find(c) != std::string_view::npos) break;
      }
      continue;
    }
    if (!have_program) {
      programs.push_back(w);
      have_program = true;
    }
  }
  for (std::string_view program : programs) {
    if (!awkProgramIsSafe(program)) return std::string(kAwkProgramReason);
  }
  return "";
}

}  // namespace rezaza::server::agents::internal
