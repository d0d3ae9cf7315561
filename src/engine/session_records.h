// The records the session engine shares: a session's status, its per-session settings
// (`SessionOptions`), the session record as stored and as sent to clients (`Session`), the
// avatar shown with it, and the agent layer's settings (`Config`).
//
// JSON (session_records_json.cpp): records keep their field order; keys marked omitempty are
// left out when absent, empty or zero. Every `SessionOptions` field is optional so that an
// absent key differs from false or "": only present fields are written. The client-facing form
// of the options never carries `api_key` (the provider key stays on this side); the stored
// form seals it (stored_options.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time_value.h"
#include "git/git_status_subscriber.h"
#include "policy/always_allow_rule.h"

namespace rezaza::base::json {
class ObjectDecoder;
}  // namespace rezaza::base::json

namespace rezaza::server::agents {

// One of the five values the stored table allows.
using SessionStatus = std::string;
inline constexpr std::string_view kSessionStatusIdle = "idle";
inline constexpr std::string_view kSessionStatusActive = "active";
inline constexpr std::string_view kSessionStatusProcessing = "processing";
inline constexpr std::string_view kSessionStatusError = "error";
inline constexpr std::string_view kSessionStatusEnded = "ended";

// The `loop` option; its meaning belongs to loop mode.
struct LoopConfig {
  static constexpr std::string_view kJsonTypeName = "agents.LoopConfig";

  std::string Goal;                           // "goal", omitempty
  std::string VerifyCommand;                  // "verify_command", omitempty
  std::optional<std::int64_t> MaxIterations;  // "max_iterations", omitempty
  std::optional<std::int64_t> TimeoutMinutes; // "timeout_minutes", omitempty

  bool operator==(const LoopConfig&) const = default;
};

// The `workspace` option (SessionWorkspace) is a git record: git/git_status_subscriber.h.

// The per-session settings, stored as JSON with the session. Every field is optional; its
// key is written only when present.
struct SessionOptions {
  static constexpr std::string_view kJsonTypeName = "agents.SessionOptions";

  std::optional<SessionWorkspace> Workspace;                 // "workspace"
  std::optional<std::string> SystemPrompt;                   // "system_prompt"
  std::optional<std::string> AgentName;                      // "agent_name"
  std::optional<std::vector<std::string>> Tools;             // "tools"
  std::optional<std::string> WorkingDirectory;               // "working_directory"
  std::optional<std::int64_t> MaxTokens;                     // "max_tokens"
  std::optional<double> Temperature;                         // "temperature"
  std::optional<std::string> PermissionMode;                 // "permission_mode"
  std::optional<std::string> Provider;                       // "provider"
  std::optional<std::string> Model;                          // "model"
  std::optional<std::string> BaseURL;                        // "base_url"
  // "api_key": never in the client-facing JSON; sealed in the stored JSON.
  std::optional<std::string> APIKey;
  std::optional<std::vector<AlwaysAllowRule>> AlwaysAllowRules;  // "always_allow_rules"
  std::optional<std::string> ProjectID;                      // "project_id"
  std::optional<std::string> ProjectAreaID;                  // "project_area_id"
  std::optional<bool> DangerouslySkipPermissions;            // "dangerously_skip_permissions"
  std::optional<bool> AllowDangerouslySkipPermissions;       // "allow_dangerously_skip_permissions"
  std::optional<std::string> WorktreeBranch;                 // "worktree_branch"
  std::optional<bool> UseWorktree;                           // "use_worktree"
  std::optional<std::string> WorktreeID;                     // "worktree_id"
  std::optional<std::string> ParentSessionID;                // "parent_session_id" (UUID)
  std::optional<std::string> ContextSummary;                 // "context_summary"
  std::optional<std::vector<std::string>> EnabledSkillIDs;   // "enabled_skill_ids"
  std::optional<std::vector<std::string>> Connectors;        // "connectors"
  std::optional<std::int64_t> VornConnectionID;              // "vorn_connection_id"
  std::optional<std::int64_t> AvatarThemeID;                 // "avatar_theme_id"
  std::optional<std::int64_t> SelectedAvatarID;              // "selected_avatar_id"
  std::optional<std::int64_t> AutoHandoffAfterMessages;      // "auto_handoff_after_messages"
  std::optional<std::string> AutoHandoffPrompt;              // "auto_handoff_prompt"
  std::optional<std::int64_t> AutoHandoffMaxChainDepth;      // "auto_handoff_max_chain_depth"
  std::optional<std::int64_t> AutoHandoffChainDepth;         // "auto_handoff_chain_depth"
  std::optional<std::string> AutoHandoffDeadline;            // "auto_handoff_deadline"
  std::optional<std::int64_t> AutoHandoffMaxMinutes;         // "auto_handoff_max_minutes"
  std::optional<bool> EnableRTK;                             // "enable_rtk"
  std::optional<bool> InjectMemories;                        // "inject_memories"
  std::optional<std::string> EffortLevel;                    // "effort_level"
  std::optional<std::string> Mode;                           // "mode"
  std::optional<LoopConfig> Loop;                            // "loop"
  std::optional<std::string> CodexThreadID;                  // "codex_thread_id"
  std::optional<bool> HistoryReplayPending;                  // "history_replay_pending"
  std::optional<bool> Sandboxed;                             // "sandboxed"

  bool operator==(const SessionOptions&) const = default;
};

// The agent layer's own avatar record, shown with a session.
struct Avatar {
  std::int64_t ID = 0;       // "id"
  std::int64_t ThemeID = 0;  // "theme_id"
  std::string Name;          // "name"
  std::string Type;          // "type", omitempty
  std::string ImagePath;     // "image_path", omitempty
  std::string ImageURL;      // "image_url", omitempty
  std::string Style;         // "style", omitempty
  std::string Seed;          // "seed", omitempty
  std::string Color;         // "color", omitempty
  base::Time CreatedAt;      // "created_at"

  bool operator==(const Avatar&) const = default;
};

// The session record as stored and as sent to clients.
struct Session {
  std::int64_t PendingPermissions = 0;        // "pending_permissions": filled by ListAllSessions
  std::int64_t PendingQuestions = 0;          // "pending_questions": filled by ListAllSessions
  std::string ID;                             // "id": canonical lower-case UUID text
  base::Time CreatedAt;                       // "created_at"
  base::Time UpdatedAt;                       // "updated_at"
  SessionStatus Status;                       // "status"
  SessionOptions Options;                     // "options"
  std::int64_t MessageCount = 0;              // "message_count": highest sequence used
  std::optional<std::string> ErrorMessage;    // "error_message", omitempty
  double CostUSD = 0;                         // "cost_usd"
  std::int64_t NumTurns = 0;                  // "num_turns"
  std::int64_t DurationMS = 0;                // "duration_ms"
  std::string ModelName;                      // "model_name", omitempty
  std::string ClaudeSessionID;                // "claude_session_id", omitempty
  std::string GitBranch;                      // "git_branch", omitempty
  std::optional<std::string> ParentSessionID; // "parent_session_id", omitempty (UUID)
  std::string ContextSummary;                 // "context_summary", omitempty
  std::string Provider;                       // "provider", omitempty
  std::optional<std::string> ProjectID;       // "project_id", omitempty
  std::optional<std::string> ProjectAreaID;   // "project_area_id", omitempty; not stored
  std::optional<std::string> WorktreeID;      // "worktree_id", omitempty; not stored
  std::string WorktreePath;                   // "worktree_path", omitempty; not stored
  std::optional<std::int64_t> SelectedAvatarID;  // "selected_avatar_id", omitempty
  std::optional<Avatar> SelectedAvatar;       // "selected_avatar", omitempty
  std::string ViewMode;                       // "view_mode", omitempty
  std::optional<std::string> OwnerUserID;     // "owner_user_id", omitempty
  std::int64_t SubagentsRunning = 0;          // "subagents_running", omitempty
  std::int64_t SubagentsTotal = 0;            // "subagents_total", omitempty
};

// The built-in chat-completions bases (the chat client appends "/chat/completions") of the
// providers that have one: glm, qwen, ollama (local, port 11434), openai, deepseek.
std::map<std::string, std::string> DefaultDirectEndpoints();

// The built-in endpoints of agent launches: where a Claude-path session without a
// configured URL goes, by provider id, and the host whose upstream takes bearer keys.
struct LaunchEndpoints {
  std::string Anthropic = "https://api.anthropic.com";     // the public Anthropic API root
  std::string OpenAI = "https://api.openai.com/v1";        // the public OpenAI API's "/v1" root
  std::string DeepSeek = "https://api.deepseek.com";       // the public DeepSeek API root
  std::string GLM = "https://api.z.ai/api/anthropic";      // GLM's Anthropic-compatible endpoint
  std::string OpenRouterDomain = "openrouter.ai";          // this domain and its subdomains
};

// The agent layer's settings, handed over by the server set-up.
struct Config {
  std::string Model;                   // model of a new session when nothing else names one
  std::string APIKey;                  // Anthropic key from the environment
  std::int64_t MaxConcurrentSessions = 0;
  // Agent CLIs running at once, over every session; a prompt that would start one more is
  // refused (kTooManyCLIs). 0: no bound.
  std::int64_t MaxLiveCLIs = 0;
  // A session idle this long has its agent CLI ended; its next prompt starts one again on
  // the same conversation. 0: never.
  std::int64_t CLIIdleSeconds = 0;
  bool Verbose = false;
  std::int64_t SessionRetentionDays = 0;
  bool CleanupEnabled = false;
  std::int64_t CleanupIntervalHours = 0;
  std::string DefaultProvider;
  std::string DefaultModel;
  std::string PermissionMode;
  // The chat-completions base of each provider id with a built-in endpoint, for direct-path
  // sessions whose session and provider rows name no URL.
  std::map<std::string, std::string> DirectEndpoints = DefaultDirectEndpoints();
  // The built-in endpoints of the agent CLIs' launches.
  LaunchEndpoints Launch;
};

// JSON forms. The options' client-facing form leaves `api_key` out.
void to_json(base::json::Value& j, const LoopConfig& loop);
void to_json(base::json::Value& j, const SessionWorkspace& workspace);
void to_json(base::json::Value& j, const SessionOptions& options);
void to_json(base::json::Value& j, const Avatar& avatar);
void to_json(base::json::Value& j, const Session& session);
void DecodeJson(base::json::ObjectDecoder& d, LoopConfig& loop);
void DecodeJson(base::json::ObjectDecoder& d, SessionWorkspace& workspace);
void DecodeJson(base::json::ObjectDecoder& d, SessionOptions& options);

namespace internal {
// The options with `api_key` written as `api_key_value` when given, or left out.
base::json::Value OptionsJson(const SessionOptions& options, const std::optional<std::string>& api_key_value);
}  // namespace internal

}  // namespace rezaza::server::agents
