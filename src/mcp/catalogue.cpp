// The tool catalogue: one ordered table of groups. The tools/list answer and the routing of
// tools/call are both built from it, so a tool is listed exactly when it is served.

#include <utility>

#include "base/json_codec.h"

#include "mcp/gpu_bridge.h"
#include "mcp/mcp_server.h"
#include "mcp/sandbox_tools.h"
#include "mcp/tools.h"

namespace rezaza::mcp {
namespace {

Property str(std::string description) { return Property{"string", std::move(description), {}, {}}; }
// The default is stored as raw JSON text, so 50 is listed as the number 50 and not as a string. It
// fills only the schema; the descriptions below repeat the figure in words, so change both
// together.
Property num(std::string description, std::int64_t def) {
  return Property{"number", std::move(description), base::RawJson(std::to_string(def)), {}};
}

// Each entry pairs a listed definition with the handler that serves it. Inside a definition come
// the name, the description and the schema, and the schema's last list names the required
// arguments. Keep that list in step with what the handler insists on.
std::vector<ToolEntry> sessionAndSkillTools() {
  std::vector<ToolEntry> tools;
  tools.push_back({{"get_current_session",
                    "Discover your own agent session ID by matching working directory and git branch. Returns the "
                    "most likely current session.",
                    {}},
                   GetCurrentSession});
  // Built ahead of the entry because the permitted values are set by field name. They appear in
  // the description as well, so a new status has to be added in both places.
  Property status = str("Filter by status (idle, processing, completed, error)");
  status.Enum = {"idle", "processing", "completed", "error"};
  tools.push_back({{"list_sessions",
                    "List all agent sessions with their IDs, status, git branch, and metadata. Use to find specific "
                    "sessions or see all active sessions.",
                    {"object", {{"status", status}, {"limit", num("Limit number of results (default: 50)", 50)}}, {}}},
                   ListSessions});
  // The required list is empty, so an agent can call this with no arguments at all. The 1440
  // maximum for the expiration appears only in the description; the schema itself carries no
  // bound.
  tools.push_back(
      {{"create_handover",
        "Create a handover package from your own agent session. Returns a secure token that can be used to transfer "
        "context to another agent. Permission settings (yolo mode, always-allow rules) are not carried over.",
        {"object",
         {{"session_id",
           str("Your own session ID (optional; defaults to your session — other sessions are rejected)")},
          {"handover_note", str("Optional note explaining the handover context")},
          {"message_limit", num("Maximum messages to include (default: 100)", 100)},
          {"expiration_minutes", num("Token expiration in minutes (default: 60, max: 1440)", 60)}},
         {}}},
       CreateHandover});
  // Only the token is required. auto_start is spelled out in full because str and num cover
  // neither the boolean type nor a boolean default; its default is the bare JSON word false.
  tools.push_back(
      {{"accept_handover",
        "Accept a handover token to create a new agent session with inherited context from another session. The new "
        "session is created idle; a proposed initial prompt is shown to the user, who decides whether to send it.",
        {"object",
         {{"handover_token", str("The handover token to accept")},
          {"initial_prompt",
           str("Optional first prompt to propose to the user for the new session (not sent automatically)")},
          {"auto_start",
           Property{"boolean",
                    "Propose starting the new session with a default prompt (the user still has to send it)",
                    base::RawJson("false"),
                    {}}}},
         {"handover_token"}}},
       AcceptHandover});
  tools.push_back({{"list_skills",
                    "List all available skills in the Rezaza instance with their descriptions and scopes. Skills are "
                    "reusable prompt packages that extend agent capabilities.",
                    {"object",
                     {{"scope", str("Filter by scope (personal, project, plugin, or pack:*)")},
                      {"limit", num("Maximum number of skills to return (default: 50)", 50)}},
                     {}}},
                   ListSkills});
  // Only the skill name is required; the arguments text may be left out.
  tools.push_back({{"invoke_skill",
                    "Get a skill's instructions by name. Returns the skill body (markdown instructions) that the "
                    "calling agent should follow.",
                    {"object",
                     {{"name", str("Name of the skill to invoke")},
                      {"arguments", str("Arguments to pass to the skill (replaces $ARGUMENTS in the skill body)")}},
                     {"name"}}},
                   InvokeSkill});
  tools.push_back({{"get_hook_status",
                    "Get recent hook execution history and statistics. Shows which hooks have fired, their results, "
                    "and any blocked operations.",
                    {"object",
                     {{"event_name", str("Filter by event name (e.g., PreToolUse, PostToolUse, Stop)")},
                      {"session_id", str("Filter by session ID")},
                      {"limit", num("Maximum number of executions to return (default: 20)", 20)}},
                     {}}},
                   GetHookStatus});
  // The default scope is raw JSON, so the string needs its own escaped quotes: "\"personal\"" puts
  // "personal" with quotes into the listing, while a bare word would make it invalid JSON.
  tools.push_back(
      {{"create_skill_from_handover",
        "Propose a reusable skill from a completed session's workflow. Extracts the session's context and "
        "instructions into a new skill definition. The skill is PENDING: it cannot be invoked or loaded into any "
        "session until the user approves it in Rezaza (Skills page). It never replaces an existing skill — pick a "
        "new name.",
        {"object",
         {{"session_id", str("Session ID to extract the skill from")},
          {"skill_name", str("Name for the new skill")},
          {"description", str("Description of what the skill does")},
          {"scope", Property{"string", "Scope for the skill (personal or project, default: personal)",
                             base::RawJson("\"personal\""), {}}}},
         {"session_id", "skill_name"}}},
       CreateSkillFromHandover});
  return tools;
}

// Gives a whole group of tools the same handler, which then receives the calls for each of them
// and has to tell them apart itself. `tools` is taken by value so that its definitions can be
// moved out; the handler is copied into each entry.
std::vector<ToolEntry> withHandler(std::vector<Tool> tools, ToolHandler handler) {
  std::vector<ToolEntry> out;
  for (Tool& t : tools) out.push_back({std::move(t), handler});
  return out;
}

}  // namespace

// The first call builds the table, running each group's definition function inside the static's
// initializer; later calls return the same object. Those functions must not call Catalogue
// themselves, since re-entering an initializer that is still running is undefined. Anything they
// read from the environment, such as the subdomain in the app descriptions, is fixed from then on.
// The vector is const, so pointers to its groups and entries stay valid for the life of the
// process.
const std::vector<ToolGroup>& Catalogue() {
  // Built once and never destroyed: the routes point into it.
  static const std::vector<ToolGroup>* const catalogue = new std::vector<ToolGroup>{
      {"sessions, handover, skills and hooks", sessionAndSkillTools()},
      {"memory", memoryToolDefinitions()},
      {"shell and files", withHandler(sandboxToolDefinitions(), SandboxTool)},
      {"published apps", appsToolDefinitions()},
      {"GPU", withHandler(gpuToolDefinitions(), GPUTool)},
  };
  return *catalogue;
}

}  // namespace rezaza::mcp
