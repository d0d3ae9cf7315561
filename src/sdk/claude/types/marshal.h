// Encoding of the driver's records to JSON: messages and content blocks as compact text,
// option records as JSON values. Records are written field by field in their documented
// order; "omitted when empty" fields are left out when empty (a present optional is
// written even when it holds an empty value). An UnknownBlock is written as its Raw bytes
// unchanged. Texts are written as Go's encoder writes them (base/json.h: `<`, `>`, `&`
// escaped, invalid UTF-8 as U+FFFD). Pure functions, safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "sdk/claude/types/content_blocks.h"
#include "sdk/claude/types/json_value.h"
#include "sdk/claude/types/messages.h"
#include "sdk/claude/types/options.h"

namespace rezaza::sdk::claude::types {

std::string MarshalMessage(const Message& message);
std::string MarshalContentBlock(const ContentBlock& block);

Json ToJson(const SystemPromptPreset& v);
Json ToJson(const SystemPromptFile& v);
Json ToJson(const ThinkingConfig& v);
Json ToJson(const AgentDefinition& v);
Json ToJson(const SubagentExecutionConfig& v);
Json ToJson(const PluginConfig& v);
Json ToJson(const SandboxNetworkConfig& v);
Json ToJson(const SandboxIgnoreViolations& v);
Json ToJson(const SandboxSettings& v);
Json ToJson(const TaskBudget& v);
Json ToJson(const McpStdioServerConfig& v);
Json ToJson(const PermissionRuleValue& v);
Json ToJson(const PermissionUpdate& v);
Json ToJson(const ToolPermissionContext& v);
Json ToJson(const HookContext& v);
Json ToJson(const PermissionResultAllow& v);
Json ToJson(const PermissionResultDeny& v);
Json ToJson(const HookMatcher& v);
Json ToJson(const SessionKey& v);
Json ToJson(const SessionListSubkeysKey& v);
Json ToJson(const SessionStoreListEntry& v);
Json ToJson(const SessionSummaryEntry& v);
// The JSON form of the options: every key omitted when empty; callbacks, the session store,
// Verbose and StderrLogFile are not part of it.
Json ToJson(const ClaudeAgentOptions& v);

// Compact JSON text of `v` in Go's form (never throws; NaN and infinities become null).
std::string DumpJson(const Json& v);

}  // namespace rezaza::sdk::claude::types
