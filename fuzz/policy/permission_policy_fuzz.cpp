// Fuzz target for the Bash side of the permission policy: the simple command parser and
// the command-option checkers. A libFuzzer entry point (built by the CMakeLists.txt next to
// this file) and, in the unit tests, driven in-process over the corpus and a bounded
// number of mutations.
//
// Beyond "no crash", it checks properties the policy relies on:
//   - parsing is deterministic, and an accepted command, written again with every word in
//     single quotes, parses to the same words (the parser loses nothing and adds nothing);
//   - every checker gives the same answer twice, and the whole-command check agrees with
//     the checker of the command's base name;
//   - find's checker always refuses a command holding -exec, -delete or -fprint.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "policy/command_option_safety.h"
#include "policy/simple_command.h"

namespace {

namespace policy = rezaza::server::agents::internal;

[[noreturn]] void policyFuzzFail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "permission policy fuzz: %.*s for input of %zu bytes:\n", static_cast<int>(what.size()),
               what.data(), input.size());
  for (unsigned char c : input) std::fprintf(stderr, "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

std::string singleQuoted(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) {
    if (!line.empty()) line.push_back(' ');
    line.push_back('\'');
    for (char c : w) {
      if (c == '\'') {
        line += "'\\''";
      } else {
        line.push_back(c);
      }
    }
    line.push_back('\'');
  }
  return line;
}

void checkCheckers(const std::vector<std::string>& words, std::string_view input) {
  const policy::CommandWords all(words);
  const policy::CommandWords args = all.subspan(1);
  const auto check_table = [&](const auto& table) {
    for (const auto& [name, check] : table) {
      if (check(args) != check(args)) policyFuzzFail("checker not deterministic", input);
      (void)check(all);
      if (name == policy::commandBaseName(words[0]) && policy::commandRunsCodeViaOptions(all) != check(args)) {
        policyFuzzFail("base-name lookup disagrees with its checker", input);
      }
    }
  };
  check_table(policy::codeExecOptionCheckers);
  check_table(policy::otherCodeExecOptionCheckers);
  for (const std::string& w : args) {
    if ((w == "-exec" || w == "-delete" || w == "-fprint") && policy::findCodeExecOption(args).empty()) {
      policyFuzzFail("find checker missed an action", input);
    }
  }
  for (const std::string& w : words) (void)policy::sedScriptIsSafe(w);
  (void)policy::gitConfigIsReadOnly(args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)policy::sedScriptIsSafe(input);
  const auto words = policy::parseSimpleCommand(input);
  if (words != policy::parseSimpleCommand(input)) policyFuzzFail("parse not deterministic", input);
  if (!words) return 0;
  if (words->empty()) policyFuzzFail("accepted a command without words", input);
  if (policy::parseSimpleCommand(singleQuoted(*words)) != words) {
    policyFuzzFail("quoted words do not parse back to themselves", input);
  }
  checkCheckers(*words, input);
  return 0;
}
