// The tool handlers of the catalogue. Each takes the server and the call and answers one
// CallToolResult with one text block; a failure is a tool error result.
#pragma once

#include <chrono>

#include "mcp/mcp_server.h"

namespace rezaza::mcp {

// Skills (skill_tools.cpp): the skills of the database, and the body of an approved one.
CallToolResult ListSkills(MCPServer& server, const ToolCall& call);
CallToolResult InvokeSkill(MCPServer& server, const ToolCall& call);
// Hooks (hook_tools.cpp): the recent hook runs and their statistics.
CallToolResult GetHookStatus(MCPServer& server, const ToolCall& call);
// Sessions (session_tools.cpp): the caller's own session, the sessions the caller may see,
// and a pending skill proposed from one of them.
CallToolResult GetCurrentSession(MCPServer& server, const ToolCall& call);
CallToolResult ListSessions(MCPServer& server, const ToolCall& call);
CallToolResult CreateSkillFromHandover(MCPServer& server, const ToolCall& call);
// Handover (handover_tools.cpp): the caller's own session packed behind a token, and a
// token opened as a new idle session, both through the control endpoints.
CallToolResult CreateHandover(MCPServer& server, const ToolCall& call);
CallToolResult AcceptHandover(MCPServer& server, const ToolCall& call);
// Memory (memory_tools.cpp): the two tools with their schemas, store_memory first.
std::vector<ToolEntry> memoryToolDefinitions();
CallToolResult StoreMemory(MCPServer& server, const ToolCall& call);
CallToolResult RecallMemories(MCPServer& server, const ToolCall& call);
// Published apps (app_tools.cpp): deploy_app, list_deployed_apps and undeploy_app with their
// schemas, over the running application's "/internal/apps" (REZAZA_PORT, else 3333), each
// request bounded to 30 s. The texts name "<REZAZA_SUBDOMAIN>.<apps domain>" ("sandbox" for
// a missing subdomain); without REZAZA_SUBDOMAIN every tool refuses.
std::vector<ToolEntry> appsToolDefinitions();
// Replaces the 30 s bound of each of those requests from the next request on; for tests,
// which cannot wait that long for a server that never answers.
void SetAppsRequestTimeoutForTesting(std::chrono::milliseconds bound);

// The text of the fixed "not available" errors of the repository tools.
inline constexpr std::string_view kSkillsUnavailable =
    R"({"error": "Skills not available: database repository not configured"})";
inline constexpr std::string_view kHooksUnavailable =
    R"({"error": "Hooks not available: database repository not configured"})";

// `body` with every "$ARGUMENTS" and every "$0" replaced by `arguments`, in one pass, so a
// "$0" that the arguments bring in stays as it is.
std::string ExpandSkillArguments(std::string_view body, std::string_view arguments);

}  // namespace rezaza::mcp
