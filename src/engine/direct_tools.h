// What the direct-provider path hands the model besides the prompt: the program's own tools
// (reached through one MCP client per session, offered in the chat-completions tool format
// without the session-management tools), a tool result as text, and the fixed default
// system prompt. The manager's operations that use these (the client per session, the
// history, the session's system prompt) are in session_manager.h.
//
// Threads: the free functions are pure; a DirectMCPClient is an mcpclient::Client (safe
// from any thread).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llmclient/types.h"
#include "mcpclient/client.h"
#include "mcpclient/types.h"

namespace rezaza::server::agents {

// A session's client of the tool server, held in AgentSession::direct_mcp_client.
class DirectMCPClient final : public mcpclient::Client {
 public:
  using mcpclient::Client::Client;
};

// The tools of the own server that manage sessions and skills: never offered to a direct
// provider.
inline constexpr std::array<std::string_view, 8> kDirectProviderToolNames = {
    "get_current_session", "list_sessions", "create_handover", "accept_handover",
    "create_skill_from_handover", "list_skills", "invoke_skill", "get_hook_status"};

// The history's bound: the newest rows handed to the model.
inline constexpr int kDirectHistoryRows = 200;
// The tool message of a stored tool use without a result.
inline constexpr std::string_view kMissingToolResult = "(tool result not available from history)";

// The tools in their order without those of kDirectProviderToolNames.
std::vector<llmclient::Tool> filterDirectProviderTools(std::vector<llmclient::Tool> tools);
// One listed tool as a chat tool: its raw schema byte for byte when that is a JSON object
// whose "type" is "object", else a schema built from its structured parts.
llmclient::Tool mcpToolToOpenAI(const mcpclient::Tool& tool);
// The non-empty texts of the result's text blocks joined by "\n"; without any, the result
// as JSON; "" for no result.
std::string extractMCPResultText(const mcpclient::CallToolResult* result);
// The fixed default prompt with the section naming `tools` (none: no section).
std::string buildDefaultDirectSystemPrompt(const std::vector<llmclient::Tool>& tools);
// Whether the variable carries a provider credential that the direct path's tool server
// (whose shell tool the model drives) must not inherit.
bool isProviderCredentialVariable(std::string_view name);

}  // namespace rezaza::server::agents
