// The per-session settings document of the Claude Code CLI (its "--settings" value) and the
// Codex permission profile of sandboxed sessions: deny rules that keep agents away from the
// program's own secrets and data, and for a sandboxed session the CLI's operating-system
// sandbox, the egress allowlist, the hidden provider credentials and the write-protected
// paths through which an agent could widen its own rights.
//
// Threads: every operation here is a pure function of its arguments and the file system;
// none keeps state or takes a lock.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace rezaza::server::agents {

// The provider credentials that sandboxed commands never see, in the order the settings
// document lists them.
inline constexpr std::array<std::string_view, 8> kSandboxCredentialVariables = {
    "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_API_KEY",        "CLAUDE_CODE_OAUTH_TOKEN",
    "OPENAI_API_KEY",    "CODEX_API_KEY",        "REZAZA_CODEX_API_KEY", "REZAZA_API_KEY",
};

// Whether `name` is one of the credential variables above (exact, case-sensitive match).
bool SandboxCredentialVariable(std::string_view name);
// Removes every credential variable from `env`; what a sandboxed session's own commands
// (hook scripts, the loop's verify command) run with.
void StripSandboxCredentials(std::map<std::string, std::string>& env);
// The same over "NAME=value" entries (the form of a process environment).
void StripSandboxCredentials(std::vector<std::string>& env);

// The program's own files and folders agents must not reach.
struct ProtectedPaths {
  std::vector<std::string> denied_dirs;
  std::vector<std::string> denied_files;
  std::vector<std::string> write_protected_dirs;
};

// The groups above for that home and working directory; all empty without a home.
ProtectedPaths rezazaProtectedPaths(const std::string& home, const std::string& working_dir);
// The paths a sandboxed session may not write: the project's MCP file, git hooks and config,
// agent settings and hooks folder, the scripts its hooks run, then the user's agent settings.
// `hook_scripts` (relative to the working directory, or absolute) follow the project paths.
std::vector<std::string> sandboxWriteProtected(const std::string& home, const std::string& working_dir,
                                               const std::vector<std::string>& hook_scripts);
// The deny rules of the settings document for the protected paths.
std::vector<std::string> protectedDenyRules(const std::vector<std::string>& denied_dirs,
                                            const std::vector<std::string>& denied_files,
                                            const std::vector<std::string>& write_protected_dirs);

// The settings document as JSON text (keys in their fixed order).
std::string buildClaudeSessionSettings(const std::string& home, const std::string& working_dir, bool sandboxed,
                                       const std::vector<std::string>& allowlist,
                                       const std::vector<std::string>& hook_scripts);

// The sandbox-widening keys the project's own settings set, as ".claude/<file>: sandbox …<key>".
std::vector<std::string> projectSandboxOverrides(const std::string& working_dir);
// Appends every key of the JSON object `text` and of the objects inside it, depth first.
void collectJSONKeys(std::string_view text, std::vector<std::string>& keys);

// The configuration overrides of a sandboxed Codex session: "default_permissions" and the
// profile "permissions.rezaza_sandboxed".
nlohmann::ordered_json codexSandboxConfig(const std::string& home, const std::string& working_dir);

// Path helpers: the absolute, link-resolved, clean form; whether `path` lies within
// `folder` (or is it); the path followed by its link target when that differs.
std::string cleanAbs(const std::string& path);
bool pathWithin(const std::string& path, const std::string& folder);
std::vector<std::string> withResolved(const std::string& path);

}  // namespace rezaza::server::agents

namespace rezaza::server::agents {

// Whether an Edit, MultiEdit, Write or NotebookEdit call aims at the session folder's own
// agent configuration: .claude/settings*.json, .mcp.json or anything under .claude/hooks.
// Such a write changes what the CLI runs next, so no always-allow rule may approve it; it
// always goes to the user. False for other tools, inputs without a path, or no folder.
bool TouchesAgentConfiguration(std::string_view tool_name, const nlohmann::ordered_json& input,
                               const std::string& working_dir);

}  // namespace rezaza::server::agents
