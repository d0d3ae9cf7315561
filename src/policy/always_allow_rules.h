// The tool-permission policy (src/policy): always-allow rules, the command parser and safety
// tables, the agent CLI's settings permissions and sandbox settings; it knows no session.
//
// Matching of always-allow rules against one tool call of an agent session: whether a rule
// of the session's list covers the call (tool name and tool input), so that the caller
// approves it without asking the user.
//
// Every rule is validated again when it is reached (always_allow_validation.h), so a rule
// that was stored unsafe or has become unsafe since (a symbolic link now making its
// directory the home directory) approves nothing. Bash commands are matched word by word on
// the parsed command, and a command whose options make it run other code is not covered.
// Nothing is cached: links are resolved afresh at each call.
//
// No function fails; every problem means "no match". Safe from any thread; the caller
// keeps the rule list unchanged during a call. Log lines go through policy_log.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "policy/always_allow_rule.h"

namespace rezaza::server::agents {

struct RuleMatch {
  bool matched = false;
  std::string description;  // of the first matching rule; empty when none matched
};

// The first rule in stored order that covers the call, as (true, its description).
RuleMatch CheckAlwaysAllowRules(const std::vector<AlwaysAllowRule>& rules, std::string_view tool_name,
                                const base::json::Value& tool_input);

// Whether `rule` covers the call: same tool name (exact, case included), the rule passes
// validation, and its parameters or pattern match the input.
bool MatchesRule(const AlwaysAllowRule& rule, std::string_view tool_name,
                 const base::json::Value& tool_input);

namespace internal {

// The input equals the exact rule's parameters as canonical JSON (keys sorted at every
// level, numbers compared as Go's float64 values).
bool parametersMatchExact(const std::map<std::string, base::RawJson>& parameters,
                          const base::json::Value& tool_input);
// The pattern covers the call, by tool: Glob "pattern", Grep "path", Bash "command", Read,
// Edit and Write "file_path".
bool parametersMatchPattern(const std::optional<RulePattern>& pattern, std::string_view tool_name,
                            const base::json::Value& tool_input);
// The command starts with the prefix's words and runs no other code through its options.
bool bashCommandMatchesPrefix(std::string_view prefix, std::string_view command);
// The file lies inside the rule directory (or is it), with symbolic links resolved.
bool filePathInDirectory(std::string_view file_path, std::string_view rule_directory);
// Some element of the path, as written or resolved, is ".git" in any case.
bool pathInsideGitDir(std::string_view file_path);

}  // namespace internal
}  // namespace rezaza::server::agents
