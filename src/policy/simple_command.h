// The words of one simple shell command, as the shell would pass them to the program, or
// a refusal for anything that could make the shell do more than run that one program.
// Internal to the agent layer and its tests. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rezaza::server::agents::internal {

// The words (quotes and escapes removed) of `line`, or nullopt when the line is refused:
// operators, substitutions, redirections, comments, unquoted wildcards, control
// characters, unbalanced quotes, a leading variable assignment, or no word at all.
std::optional<std::vector<std::string>> parseSimpleCommand(std::string_view line);

}  // namespace rezaza::server::agents::internal
