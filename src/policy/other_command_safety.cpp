// Checkers for commands outside the option table: shell builtins that evaluate the
// array subscript of a variable name, and rg and sort.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "policy/command_option_safety.h"

namespace rezaza::server::agents::internal {
namespace {

bool holdsSubscript(std::string_view w) { return w.find('[') != std::string_view::npos; }

}  // namespace

std::string printfCodeExecOption(CommandWords args) {
  // printf reads its options with getopts: "-v name", "-vname", and "--" ends them.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--" || !isShortCluster(w)) break;
    if (w == "-v") {
      if (i + 1 < args.size() && holdsSubscript(args[i + 1])) {
        return "printf -v assigns to a variable whose subscript can run commands";
      }
      break;
    }
    if (w.starts_with("-v")) {
      if (holdsSubscript(w)) return "printf -v assigns to a variable whose subscript can run commands";
      break;
    }
  }
  return "";
}

std::string testCodeExecOption(CommandWords args) {
  const bool names_variable =
      std::any_of(args.begin(), args.end(), [](const std::string& w) { return w == "-v" || w == "-R"; });
  if (names_variable && std::any_of(args.begin(), args.end(), [](const std::string& w) { return holdsSubscript(w); })) {
    return "test -v reads a variable whose subscript can run commands";
  }
  return "";
}

std::string readCodeExecOption(CommandWords args) {
  if (std::any_of(args.begin(), args.end(), [](const std::string& w) { return holdsSubscript(w); })) {
    return "read assigns to a variable whose subscript can run commands";
  }
  return "";
}

std::string declareCodeExecOption(CommandWords args) {
  if (std::any_of(args.begin(), args.end(), [](const std::string& w) { return holdsSubscript(w); })) {
    return "declare assigns to a variable whose subscript can run commands";
  }
  return "";
}

std::string rgCodeExecOption(CommandWords args) {
  for (const std::string& w : wordsBeforeDashDash(args)) {
    if (namesOption(w, "--pre")) return "rg " + w + " runs a program on every file searched";
  }
  return "";
}

std::string sortCodeExecOption(CommandWords args) {
  static constexpr std::string_view kValueLetters = "kStTo";
  for (const std::string& w : wordsBeforeDashDash(args)) {
    if (namesLongOption(w, "--compress-program")) return "sort " + w + " runs a program";
    if (namesLongOption(w, "--output")) return "sort " + w + " writes an arbitrary file";
    if (!isShortCluster(w)) continue;
    // Letters up to the first that takes a value ("-to" sets the separator to "o").
    for (std::size_t j = 1; j < w.size(); ++j) {
      if (w[j] == 'o') return "sort -o writes an arbitrary file";
      if (kValueLetters.find(w[j]) != std::string_view::npos) break;
    }
  }
  return "";
}

}  // namespace rezaza::server::agents::internal
