// An always-allow rule: lets one kind of tool call of an agent session run without asking
// the user. Rules live in the session options, in stored order, and travel on the agent
// socket. Matching is in always_allow_rules.h, validation in always_allow_validation.h.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/raw_json.h"
#include "base/time_value.h"

namespace rezaza::base::json {
class ObjectDecoder;
}  // namespace rezaza::base::json

namespace rezaza::server::agents {

// "exact" or "pattern"; any other text is kept as given and refused by validation.
using RuleMatchMode = std::string;
inline constexpr std::string_view kRuleMatchExact = "exact";
inline constexpr std::string_view kRuleMatchPattern = "pattern";

// What a pattern rule matches. Which field a tool uses: Bash `CommandPrefix`, Glob and
// Grep `PathPattern`, Read, Edit and Write `DirectoryPath`. `FilePathPattern` is carried
// and stored but neither matched nor validated.
struct RulePattern {
  static constexpr std::string_view kJsonTypeName = "agents.RulePattern";

  std::optional<std::string> CommandPrefix;    // "command_prefix"
  std::optional<std::string> FilePathPattern;  // "file_path_pattern"
  std::optional<std::string> DirectoryPath;    // "directory_path"
  std::optional<std::string> PathPattern;      // "path_pattern"

  bool operator==(const RulePattern&) const = default;
};

struct AlwaysAllowRule {
  static constexpr std::string_view kJsonTypeName = "agents.AlwaysAllowRule";

  std::string ID;         // "id": given by the rule's creator; used to remove it
  std::string Tool;       // "tool": the tool name exactly as the agent names it
  RuleMatchMode MatchMode;  // "match_mode"
  // "parameters", left out when empty: for exact rules the complete tool input, each
  // member's value as JSON text.
  std::map<std::string, base::RawJson> Parameters;
  std::optional<RulePattern> Pattern;  // "pattern", left out when absent
  std::string Description;             // "description": shown to the user
  base::Time CreatedAt;                // "created_at", RFC 3339

  bool operator==(const AlwaysAllowRule&) const = default;
};

// The parameter `key` of an exact rule when it is a JSON text (string), unescaped.
std::optional<std::string> ParameterText(const AlwaysAllowRule& rule, std::string_view key);

// JSON forms (in always_allow_rule_json.cpp). Decoding follows Go's rules: unknown keys are
// ignored, null leaves a field empty, a member of the wrong kind fails.
void to_json(base::json::Value& j, const RulePattern& pattern);
void to_json(base::json::Value& j, const AlwaysAllowRule& rule);
void DecodeJson(base::json::ObjectDecoder& d, RulePattern& pattern);
void DecodeJson(base::json::ObjectDecoder& d, AlwaysAllowRule& rule);

}  // namespace rezaza::server::agents
