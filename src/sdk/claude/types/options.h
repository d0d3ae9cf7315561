// ClaudeAgentOptions: how one Claude Code CLI session is run (model, tools, prompt,
// permissions, MCP servers, plugins, sandbox, budget and callbacks), with its nested
// records, the callback shapes and the chainable With... setters.
//
// The session engine fills one record per agent session and hands it to the client, which
// builds the subprocess transport from it; the transport turns it into the CLI's command
// line and environment. The record is built by one caller and only read afterwards, so it
// needs no lock as long as nobody changes it after handing it over.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "sdk/claude/types/json_value.h"

namespace rezaza::sdk::claude::types {

// Text kinds passed to the CLI unchanged; the driver checks none of their values.
using PermissionMode = std::string;
using EffortLevel = std::string;
using SettingSource = std::string;
using HookEvent = std::string;
using ThinkingDisplay = std::string;
using SessionStoreFlushMode = std::string;
using MultiInvocationMode = std::string;
using SubagentErrorHandling = std::string;
using SubagentExecutionMode = std::string;
using PermissionBehavior = std::string;
using PermissionUpdateDestination = std::string;

struct SystemPromptPreset {
  std::string Type;                                   // `type`
  std::string Preset;                                 // `preset`
  std::optional<std::string> Append;                  // `append`, omitted when absent
  std::optional<bool> ExcludeDynamicSections;         // `exclude_dynamic_sections`, omitted when absent
};

struct SystemPromptFile {
  std::string Type;  // `type` ("file" when made by WithSystemPromptFile)
  std::string Path;  // `path`
};

// The system prompt: absent, a text, a preset, a file, or any other JSON value (which
// reaches the CLI as no system prompt flag at all).
using SystemPrompt = std::variant<std::monostate, std::string, SystemPromptPreset, SystemPromptFile, JsonValue>;

struct ThinkingConfig {
  std::string Type;                         // `type`; the driver acts on "enabled"
  std::optional<std::int64_t> BudgetTokens;  // `budget_tokens`, omitted when absent
  std::optional<ThinkingDisplay> Display;    // `display`, omitted when absent
};

// A subagent; every field but the first two is omitted when empty.
struct AgentDefinition {
  std::string Description;                         // `description`
  std::string Prompt;                              // `prompt`
  std::vector<std::string> Tools;                  // `tools`
  std::vector<std::string> Skills;                 // `skills`
  std::optional<std::string> Model;                // `model`
  std::optional<std::string> Memory;               // `memory`
  std::vector<JsonValue> McpServers;               // `mcpServers`
  std::optional<SubagentExecutionMode> ExecutionMode;  // `execution_mode`
  std::optional<double> Timeout;                   // `timeout`
  std::optional<std::int64_t> MaxTurns;            // `max_turns`
  std::optional<std::string> InitialPrompt;        // `initialPrompt`
  std::optional<bool> Background;                  // `background`
  std::optional<EffortLevel> Effort;               // `effort`
  std::optional<types::PermissionMode> PermissionMode;  // `permissionMode`
};

// All fields omitted when empty.
struct SubagentExecutionConfig {
  MultiInvocationMode MultiInvocation;  // `multi_invocation`
  std::int64_t MaxConcurrent = 0;       // `max_concurrent`
  SubagentErrorHandling ErrorHandling;  // `error_handling`
};

struct PluginConfig {
  std::string Type;  // `type`; only "local" is supported
  std::string Path;  // `path`
};

// All fields omitted when empty.
struct SandboxNetworkConfig {
  std::vector<std::string> AllowedDomains;      // `allowedDomains`
  std::vector<std::string> DeniedDomains;       // `deniedDomains`
  std::optional<bool> AllowManagedDomainsOnly;  // `allowManagedDomainsOnly`
  std::vector<std::string> AllowUnixSockets;    // `allowUnixSockets`
  std::optional<bool> AllowAllUnixSockets;      // `allowAllUnixSockets`
  std::optional<bool> AllowLocalBinding;        // `allowLocalBinding`
  std::vector<std::string> AllowMachLookup;     // `allowMachLookup`
  std::optional<std::int64_t> HTTPProxyPort;    // `httpProxyPort`
  std::optional<std::int64_t> SOCKSProxyPort;   // `socksProxyPort`
};

// Both fields omitted when empty.
struct SandboxIgnoreViolations {
  std::vector<std::string> Files;    // `files`
  std::vector<std::string> Network;  // `network`
};

// All fields but `type` omitted when empty.
struct SandboxSettings {
  std::string Type;                                     // `type`
  std::optional<bool> Enabled;                          // `enabled`
  std::optional<std::string> Image;                     // `image`
  std::vector<std::string> Volumes;                     // `volumes`
  std::map<std::string, std::string> Env;               // `env`
  std::optional<bool> AutoAllowBashIfSandboxed;         // `autoAllowBashIfSandboxed`
  std::vector<std::string> ExcludedCommands;            // `excludedCommands`
  std::optional<SandboxNetworkConfig> Network;          // `network`
  std::optional<SandboxIgnoreViolations> IgnoreViolations;  // `ignoreViolations`
};

struct TaskBudget {
  std::int64_t MaxTokens = 0;  // `max_tokens`
  double MaxCostUSD = 0;       // `max_cost_usd`, omitted when empty
};

// One stdio MCP server entry, as callers put it into McpServers (inside an object whose
// `mcpServers` maps a server name to such entries).
struct McpStdioServerConfig {
  std::optional<std::string> Type;         // `type`, omitted when absent
  std::string Command;                     // `command`
  std::vector<std::string> Args;           // `args`, omitted when empty
  std::map<std::string, std::string> Env;  // `env`, omitted when empty
};

// ---- Permission and hook callbacks (filled and read by the control protocol) -----------

struct PermissionRuleValue {
  std::string ToolName;                    // `toolName`
  std::optional<std::string> RuleContent;  // `ruleContent`, omitted when absent
};

// All fields but `type` omitted when empty.
struct PermissionUpdate {
  std::string Type;                                       // `type`
  std::vector<PermissionRuleValue> Rules;                 // `rules`
  std::optional<PermissionBehavior> Behavior;             // `behavior`
  std::optional<PermissionMode> Mode;                     // `mode`
  std::vector<std::string> Directories;                   // `directories`
  std::optional<PermissionUpdateDestination> Destination;  // `destination`
};

struct ToolPermissionContext {
  JsonValue Signal;                           // `signal`, omitted when absent
  std::vector<PermissionUpdate> Suggestions;  // `suggestions`, omitted when empty
};

struct HookContext {
  JsonValue Signal;  // `signal`, omitted when absent
};

struct PermissionResultAllow {
  std::string Behavior;                              // `behavior`
  JsonValue UpdatedInput;                            // `updated_input` (an object), omitted when absent
  std::vector<PermissionUpdate> UpdatedPermissions;  // `updated_permissions`, omitted when empty
};

struct PermissionResultDeny {
  std::string Behavior;    // `behavior`
  std::string Message;     // `message`, omitted when empty
  bool Interrupt = false;  // `interrupt`, omitted when false
};

using PermissionResult = std::variant<PermissionResultAllow, PermissionResultDeny>;

// The permission callback: context, tool name, tool input (an object) and the permission
// context; returns an allow or deny result, or an error.
using CanUseToolFunc = std::function<base::Result<PermissionResult>(
    const base::ContextPtr& ctx, const std::string& tool_name, const JsonValue& input,
    const ToolPermissionContext& permission_context)>;

// A hook callback: context, hook input, tool-use id and hook context; returns any output
// value, or an error.
using HookCallbackFunc = std::function<base::Result<JsonValue>(
    const base::ContextPtr& ctx, const JsonValue& input, const std::optional<std::string>& tool_use_id,
    const HookContext& hook_context)>;

// Called with every non-empty stderr line of the CLI, on the transport's stderr task.
using StderrCallbackFunc = std::function<void(const std::string& line)>;

struct HookMatcher {
  std::optional<std::string> Matcher;   // `matcher`, omitted when absent
  std::vector<HookCallbackFunc> Hooks;  // not a JSON field
  std::optional<double> Timeout;        // `timeout`, omitted when absent
};

// ---- Session store (carried only; this driver calls none of it) --------------------------

struct SessionKey {
  std::string ProjectKey;  // `project_key`
  std::string SessionID;   // `session_id`
  std::string Subpath;     // `subpath`, omitted when empty
};

struct SessionListSubkeysKey {
  std::string ProjectKey;  // `project_key`
  std::string SessionID;   // `session_id`
};

struct SessionStoreListEntry {
  std::string SessionID;   // `session_id`
  std::int64_t Mtime = 0;  // `mtime`
};

struct SessionSummaryEntry {
  std::string SessionID;   // `session_id`
  std::int64_t Mtime = 0;  // `mtime`
  JsonValue Data;          // `data` (an object)
};

// One stored entry: an object.
using SessionStoreEntry = JsonValue;

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual base::Status Append(const SessionKey& key, const std::vector<SessionStoreEntry>& entries) = 0;
  virtual base::Status Delete(const SessionKey& key) = 0;
  virtual base::Result<std::vector<SessionSummaryEntry>> ListSessionSummaries(const std::string& project_key) = 0;
  virtual base::Result<std::vector<SessionStoreListEntry>> ListSessions(const std::string& project_key) = 0;
  virtual base::Result<std::vector<std::string>> ListSubkeys(const SessionListSubkeysKey& key) = 0;
  virtual base::Result<std::vector<SessionStoreEntry>> Load(const SessionKey& key) = 0;
};

// ---- The options record ----------------------------------------------------------------

// The skills to enable: absent, a list of names, or a text ("all" enables every skill).
using Skills = std::variant<std::monostate, std::vector<std::string>, std::string>;

struct ClaudeAgentOptions {
  std::vector<std::string> AllowedTools;               // `allowed_tools`
  std::vector<std::string> DisallowedTools;            // `disallowed_tools`
  types::SystemPrompt SystemPrompt;                    // `system_prompt`
  JsonValue McpServers;                                // `mcp_servers`
  std::optional<types::PermissionMode> PermissionMode;  // `permission_mode`
  std::optional<std::string> PermissionPromptToolName;  // `permission_prompt_tool_name`
  bool DangerouslySkipPermissions = false;             // `dangerously_skip_permissions`
  bool AllowDangerouslySkipPermissions = false;        // `allow_dangerously_skip_permissions`
  bool ContinueConversation = false;                   // `continue_conversation`
  std::optional<std::string> Resume;                   // `resume`
  bool ForkSession = false;                            // `fork_session`
  std::optional<std::string> Model;                    // `model`
  std::optional<std::string> FallbackModel;            // `fallback_model`
  std::optional<std::int64_t> MaxTurns;                // `max_turns`
  std::optional<std::int64_t> MaxThinkingTokens;       // `max_thinking_tokens`
  std::optional<ThinkingConfig> Thinking;              // `thinking`
  std::optional<EffortLevel> Effort;                   // `effort`
  std::optional<double> MaxBudgetUSD;                  // `max_budget_usd`
  std::vector<std::string> Betas;                      // `betas`
  std::optional<std::string> BaseURL;                  // `base_url`
  std::optional<std::string> CWD;                      // `cwd`
  std::optional<std::string> CLIPath;                  // `cli_path`
  std::optional<std::string> Settings;                 // `settings`
  std::vector<SettingSource> SettingSources;           // `setting_sources`
  std::vector<std::string> AddDirs;                    // `add_dirs`
  std::map<std::string, std::string> Env;              // `env`
  std::map<std::string, std::optional<std::string>> ExtraArgs;  // `extra_args` (carried only)
  std::optional<std::int64_t> MaxBufferSize;           // `max_buffer_size`
  bool IncludePartialMessages = false;                 // `include_partial_messages`
  std::optional<std::string> User;                     // `user` (carried only)
  std::map<std::string, AgentDefinition> Agents;       // `agents`
  std::optional<SubagentExecutionConfig> SubagentExecution;  // `subagent_execution`
  std::vector<PluginConfig> Plugins;                   // `plugins`
  std::optional<SandboxSettings> Sandbox;              // `sandbox`
  std::optional<types::TaskBudget> TaskBudget;         // `task_budget` (carried only)
  types::Skills Skills;                                // `skills`
  bool IncludeHookEvents = false;                      // `include_hook_events`
  bool StrictMcpConfig = false;                        // `strict_mcp_config`
  JsonValue OutputFormat;                              // `output_format` (an object)
  bool EnableFileCheckpointing = false;                // `enable_file_checkpointing`
  std::shared_ptr<types::SessionStore> SessionStore;   // not a JSON field (carried only)
  std::optional<SessionStoreFlushMode> SessionStoreFlush;  // `session_store_flush` (carried only)
  bool Verbose = false;                                // not a JSON field
  CanUseToolFunc CanUseTool;                           // not a JSON field
  std::map<HookEvent, std::vector<HookMatcher>> Hooks;  // not a JSON field
  StderrCallbackFunc Stderr;                           // not a JSON field
  // Not a JSON field. Absent: no stderr log file; present and empty: the default file;
  // otherwise that path.
  std::optional<std::string> StderrLogFile;

  // Setters: each changes the record in place and returns it, so calls chain. Optional
  // fields receive a present copy; list setters replace the list.
  ClaudeAgentOptions& WithAllowedTools(std::vector<std::string> tools);
  ClaudeAgentOptions& WithDisallowedTools(std::vector<std::string> tools);
  ClaudeAgentOptions& WithSystemPrompt(types::SystemPrompt prompt);
  ClaudeAgentOptions& WithSystemPromptString(std::string prompt);
  ClaudeAgentOptions& WithSystemPromptPreset(const SystemPromptPreset& preset);
  ClaudeAgentOptions& WithSystemPromptFile(std::string path);
  ClaudeAgentOptions& WithMcpServers(JsonValue servers);
  ClaudeAgentOptions& WithPermissionMode(types::PermissionMode mode);
  ClaudeAgentOptions& WithPermissionPromptToolName(std::string name);
  ClaudeAgentOptions& WithContinueConversation(bool value);
  ClaudeAgentOptions& WithResume(std::string session_id);
  ClaudeAgentOptions& WithForkSession(bool value);
  ClaudeAgentOptions& WithModel(std::string model);
  ClaudeAgentOptions& WithMaxTurns(std::int64_t turns);
  ClaudeAgentOptions& WithFallbackModel(std::string model);
  ClaudeAgentOptions& WithMaxThinkingTokens(std::int64_t tokens);
  ClaudeAgentOptions& WithThinking(ThinkingConfig thinking);
  ClaudeAgentOptions& WithEffort(EffortLevel effort);
  ClaudeAgentOptions& WithMaxBudgetUSD(double budget);
  ClaudeAgentOptions& WithBetas(std::vector<std::string> betas);
  ClaudeAgentOptions& WithBeta(std::string beta);  // appends one
  ClaudeAgentOptions& WithBaseURL(std::string url);
  ClaudeAgentOptions& WithCWD(std::string cwd);
  ClaudeAgentOptions& WithCLIPath(std::string path);
  ClaudeAgentOptions& WithSettings(std::string settings);
  ClaudeAgentOptions& WithSettingSources(std::vector<SettingSource> sources);
  ClaudeAgentOptions& WithAddDirs(std::vector<std::string> dirs);
  ClaudeAgentOptions& WithEnv(std::map<std::string, std::string> env);
  ClaudeAgentOptions& WithEnvVar(std::string name, std::string value);  // puts one
  ClaudeAgentOptions& WithExtraArgs(std::map<std::string, std::optional<std::string>> args);
  ClaudeAgentOptions& WithExtraArg(std::string name, std::optional<std::string> value);  // puts one
  ClaudeAgentOptions& WithMaxBufferSize(std::int64_t bytes);
  ClaudeAgentOptions& WithIncludePartialMessages(bool value);
  ClaudeAgentOptions& WithUser(std::string user);
  ClaudeAgentOptions& WithAgents(std::map<std::string, AgentDefinition> agents);
  ClaudeAgentOptions& WithAgent(std::string name, const AgentDefinition& agent);  // puts one
  ClaudeAgentOptions& WithSubagentExecution(SubagentExecutionConfig config);
  ClaudeAgentOptions& WithPlugins(std::vector<PluginConfig> plugins);
  ClaudeAgentOptions& WithPlugin(PluginConfig plugin);  // appends one
  ClaudeAgentOptions& WithLocalPlugin(std::string path);  // appends a "local" one
  ClaudeAgentOptions& WithSandbox(SandboxSettings sandbox);
  ClaudeAgentOptions& WithOutputFormat(JsonValue format);
  ClaudeAgentOptions& WithEnableFileCheckpointing(bool value);
  ClaudeAgentOptions& WithCanUseTool(CanUseToolFunc fn);
  ClaudeAgentOptions& WithHooks(std::map<HookEvent, std::vector<HookMatcher>> hooks);
  ClaudeAgentOptions& WithHook(HookEvent event, HookMatcher matcher);  // appends one
  ClaudeAgentOptions& WithStderr(StderrCallbackFunc fn);
  ClaudeAgentOptions& WithStderrLogFile(std::optional<std::string> path);  // stored unchanged
  ClaudeAgentOptions& WithDefaultStderrLogFile();                           // present and empty
  ClaudeAgentOptions& WithCustomStderrLogFile(std::string path);
  ClaudeAgentOptions& WithVerbose(bool value);
  ClaudeAgentOptions& WithDangerouslySkipPermissions(bool value);
  ClaudeAgentOptions& WithAllowDangerouslySkipPermissions(bool value);
  ClaudeAgentOptions& WithTaskBudget(types::TaskBudget budget);
  ClaudeAgentOptions& WithSkills(types::Skills skills);
  ClaudeAgentOptions& WithIncludeHookEvents(bool value);
  ClaudeAgentOptions& WithStrictMcpConfig(bool value);
  // Creates an "adaptive" ThinkingConfig when Thinking is absent, then sets its Display.
  ClaudeAgentOptions& WithThinkingDisplay(ThinkingDisplay display);
  ClaudeAgentOptions& WithSessionStore(std::shared_ptr<types::SessionStore> store);
  ClaudeAgentOptions& WithSessionStoreFlush(SessionStoreFlushMode mode);
};

// A record with empty lists for AllowedTools, DisallowedTools, Plugins and Betas, empty
// maps for Env and ExtraArgs, and everything else absent or false.
std::shared_ptr<ClaudeAgentOptions> NewClaudeAgentOptions();

}  // namespace rezaza::sdk::claude::types
