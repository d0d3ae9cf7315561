#include "server/handlers/hook_command_check.h"

#include <algorithm>
#include <string>

#include "base/go_format.h"
#include "policy/command_option_safety.h"
#include "policy/simple_command.h"

namespace rezaza::server::handlers {
namespace {

namespace policy = agents::internal;

constexpr std::string_view kBlanks = " \t\n\v\f\r";

bool allowedProgram(std::string_view word) {
  const std::string_view base = word.substr(word.rfind('/') + 1);
  return std::find(kAllowedHookCommands.begin(), kAllowedHookCommands.end(), base) != kAllowedHookCommands.end();
}

base::Error notAllowed(std::string_view word) {
  return base::Errorf(
      "command {} is not in the allowed commands list. Allowed: echo, printf, cat, git, make, npm, npx, etc. For "
      "complex commands, create a script file and reference it instead",
      base::Quote(word.substr(word.rfind('/') + 1)));
}

}  // namespace

base::Status CheckHookCommand(std::string_view command) {
  if (command.empty()) return base::OkStatus();
  const std::size_t begin = command.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return base::Errorf("command cannot be empty");
  const std::string_view trimmed = command.substr(begin, command.find_last_not_of(kBlanks) - begin + 1);
  const std::string_view first = trimmed.substr(0, trimmed.find_first_of(" \t"));
  if (!allowedProgram(first)) return notAllowed(first);

  // The agent CLI hands the line to a shell, so all of it counts, not just its first word.
  const auto words = policy::parseSimpleCommand(trimmed);
  if (!words) {
    return base::Errorf(
        "command must be a single simple command: operators, substitutions, redirections, wildcards and line breaks "
        "are not allowed");
  }
  if (!allowedProgram((*words)[0])) return notAllowed((*words)[0]);
  if (std::string reason = policy::commandRunsCodeViaOptions(*words); !reason.empty()) {
    return base::Errorf("command {} is not allowed: {}", base::Quote(policy::commandBaseName((*words)[0])), reason);
  }
  return base::OkStatus();
}

}  // namespace rezaza::server::handlers
