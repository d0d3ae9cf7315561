// Records that travel in control-protocol answers of the Claude Code CLI.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sdk/claude/types/json_value.h"

namespace rezaza::sdk::claude {

// One category of the context window (system prompt, tools, messages, ...).
struct ContextUsageCategory {
  std::string Name;                 // `name`
  std::int64_t Tokens = 0;          // `tokens`
  std::string Color;                // `color`
  std::optional<bool> IsDeferred;   // `isDeferred`, omitted when absent
};

// The answer of "get_context_usage". Map fields hold objects; list fields lists of objects.
// On encoding every key from `memoryFiles` on is omitted when empty.
struct ContextUsageResponse {
  std::vector<ContextUsageCategory> Categories;             // `categories`
  std::int64_t TotalTokens = 0;                             // `totalTokens`
  std::int64_t MaxTokens = 0;                               // `maxTokens`
  std::int64_t RawMaxTokens = 0;                            // `rawMaxTokens`
  double Percentage = 0;                                    // `percentage`
  std::string Model;                                        // `model`
  bool IsAutoCompactEnabled = false;                        // `isAutoCompactEnabled`
  std::vector<types::JsonValue> MemoryFiles;                // `memoryFiles`
  std::vector<types::JsonValue> MCPTools;                   // `mcpTools`
  std::vector<types::JsonValue> Agents;                     // `agents`
  std::vector<std::vector<types::JsonValue>> GridRows;      // `gridRows`
  std::optional<std::int64_t> AutoCompactThreshold;         // `autoCompactThreshold`
  std::vector<types::JsonValue> DeferredBuiltinTools;       // `deferredBuiltinTools`
  std::vector<types::JsonValue> SystemTools;                // `systemTools`
  std::vector<types::JsonValue> SystemPromptSections;       // `systemPromptSections`
  types::JsonValue SlashCommands;                           // `slashCommands`
  types::JsonValue Skills;                                  // `skills`
  types::JsonValue MessageBreakdown;                        // `messageBreakdown`
  types::JsonValue APIUsage;                                // `apiUsage`
};

// Decodes the JSON text of the CLI's answer with Go's rules (unknown keys ignored, null
// leaves a field empty, a member of the wrong kind fails with Go's text). Pure; safe from
// any thread.
base::Result<ContextUsageResponse> DecodeContextUsageResponse(std::string_view text);

// The JSON form with the keys above, in field order.
types::Json ToJson(const ContextUsageCategory& v);
types::Json ToJson(const ContextUsageResponse& v);

}  // namespace rezaza::sdk::claude
