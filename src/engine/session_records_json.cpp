/*
 * Turns session records into JSON objects and reads the option records back. Writers start from an
 * empty object and add keys in output order, while decoders chain one Field call per key. A
 * Session nests its options and avatar, and the options nest the workspace and loop records, so a
 * change to an inner writer shows in the outer output. Client-facing and stored options share a
 * single key list in OptionsJson and differ only in the api_key value handed to it. Session and
 * Avatar have a writer here but no decoder.
 */
#include "engine/session_records.h"

#include "base/json_codec.h"

namespace rezaza::server::agents {

namespace {

// An optional text that the client sees only when it holds something.
void putText(base::json::Value& j, std::string_view key, const std::optional<std::string>& v) {
  // An optional holding "" is treated like an absent one, so ErrorMessage = "" produces no
  // error_message key. Session options differ: there a present empty text is a value of its own.
  if (v && !v->empty()) base::json::Put(j, key, *v);
}

}  // namespace

void to_json(base::json::Value& j, const LoopConfig& loop) {
  namespace json = base::json;
  // Starting from an object matters when nothing is set: a default LoopConfig becomes {}, where an
  // untouched JSON value would be null. With only Goal = "ship" the result is {"goal":"ship"}.
  j = json::Value::object();
  json::PutOmitEmpty(j, "goal", loop.Goal);
  json::PutOmitEmpty(j, "verify_command", loop.VerifyCommand);
  json::PutOmitEmpty(j, "max_iterations", loop.MaxIterations);
  json::PutOmitEmpty(j, "timeout_minutes", loop.TimeoutMinutes);
}

// The keys are put unconditionally, so a workspace without a branch still carries the branch key.
void to_json(base::json::Value& j, const SessionWorkspace& workspace) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "working_directory", workspace.WorkingDirectory);
  json::Put(j, "worktree_path", workspace.WorktreePath);
  json::Put(j, "branch", workspace.Branch);
}

namespace internal {

// Takes the key text as a separate argument and never reads o.APIKey, so the caller decides what
// leaves: std::nullopt gives an object without api_key, a sealed text gives the stored form. An
// option added to SessionOptions needs a line here and one in its DecodeJson under the same key,
// or it is lost on a round trip.
base::json::Value OptionsJson(const SessionOptions& o, const std::optional<std::string>& api_key_value) {
  namespace json = base::json;
  json::Value j = json::Value::object();
  json::PutOmitEmpty(j, "workspace", o.Workspace);
  json::PutOmitEmpty(j, "system_prompt", o.SystemPrompt);
  json::PutOmitEmpty(j, "agent_name", o.AgentName);
  json::PutOmitEmpty(j, "tools", o.Tools);
  json::PutOmitEmpty(j, "working_directory", o.WorkingDirectory);
  json::PutOmitEmpty(j, "max_tokens", o.MaxTokens);
  json::PutOmitEmpty(j, "temperature", o.Temperature);
  json::PutOmitEmpty(j, "permission_mode", o.PermissionMode);
  json::PutOmitEmpty(j, "provider", o.Provider);
  json::PutOmitEmpty(j, "model", o.Model);
  json::PutOmitEmpty(j, "base_url", o.BaseURL);
  // Writing o.APIKey here instead would put the plain provider key into the client-facing and the
  // stored form alike.
  json::PutOmitEmpty(j, "api_key", api_key_value);
  json::PutOmitEmpty(j, "always_allow_rules", o.AlwaysAllowRules);
  json::PutOmitEmpty(j, "project_id", o.ProjectID);
  json::PutOmitEmpty(j, "project_area_id", o.ProjectAreaID);
  json::PutOmitEmpty(j, "dangerously_skip_permissions", o.DangerouslySkipPermissions);
  json::PutOmitEmpty(j, "allow_dangerously_skip_permissions", o.AllowDangerouslySkipPermissions);
  json::PutOmitEmpty(j, "worktree_branch", o.WorktreeBranch);
  json::PutOmitEmpty(j, "use_worktree", o.UseWorktree);
  json::PutOmitEmpty(j, "worktree_id", o.WorktreeID);
  json::PutOmitEmpty(j, "parent_session_id", o.ParentSessionID);
  json::PutOmitEmpty(j, "context_summary", o.ContextSummary);
  json::PutOmitEmpty(j, "enabled_skill_ids", o.EnabledSkillIDs);
  json::PutOmitEmpty(j, "connectors", o.Connectors);
  json::PutOmitEmpty(j, "vorn_connection_id", o.VornConnectionID);
  json::PutOmitEmpty(j, "avatar_theme_id", o.AvatarThemeID);
  json::PutOmitEmpty(j, "selected_avatar_id", o.SelectedAvatarID);
  json::PutOmitEmpty(j, "auto_handoff_after_messages", o.AutoHandoffAfterMessages);
  json::PutOmitEmpty(j, "auto_handoff_prompt", o.AutoHandoffPrompt);
  json::PutOmitEmpty(j, "auto_handoff_max_chain_depth", o.AutoHandoffMaxChainDepth);
  json::PutOmitEmpty(j, "auto_handoff_chain_depth", o.AutoHandoffChainDepth);
  json::PutOmitEmpty(j, "auto_handoff_deadline", o.AutoHandoffDeadline);
  json::PutOmitEmpty(j, "auto_handoff_max_minutes", o.AutoHandoffMaxMinutes);
  json::PutOmitEmpty(j, "enable_rtk", o.EnableRTK);
  json::PutOmitEmpty(j, "inject_memories", o.InjectMemories);
  json::PutOmitEmpty(j, "effort_level", o.EffortLevel);
  json::PutOmitEmpty(j, "mode", o.Mode);
  json::PutOmitEmpty(j, "loop", o.Loop);
  json::PutOmitEmpty(j, "codex_thread_id", o.CodexThreadID);
  json::PutOmitEmpty(j, "history_replay_pending", o.HistoryReplayPending);
  json::PutOmitEmpty(j, "sandboxed", o.Sandboxed);
  return j;
}

}  // namespace internal

void to_json(base::json::Value& j, const SessionOptions& options) {
  // Passing no key value keeps api_key out: options with APIKey = "k" give the same JSON as
  // options without a key.
  j = internal::OptionsJson(options, std::nullopt);
}

// The ids, name and creation time are present even at their defaults, so a blank Avatar still
// shows id 0; the descriptive texts vanish when empty.
void to_json(base::json::Value& j, const Avatar& avatar) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "id", avatar.ID);
  json::Put(j, "theme_id", avatar.ThemeID);
  json::Put(j, "name", avatar.Name);
  json::PutOmitEmpty(j, "type", avatar.Type);
  json::PutOmitEmpty(j, "image_path", avatar.ImagePath);
  json::PutOmitEmpty(j, "image_url", avatar.ImageURL);
  json::PutOmitEmpty(j, "style", avatar.Style);
  json::PutOmitEmpty(j, "seed", avatar.Seed);
  json::PutOmitEmpty(j, "color", avatar.Color);
  json::Put(j, "created_at", avatar.CreatedAt);
}

// Counters such as message_count and num_turns are written even at 0, while the subagent counters
// disappear at 0. Some keys, provider and project_id among them, occur both here and inside
// options; they come from separate fields, and nothing here brings the two into line.
void to_json(base::json::Value& j, const Session& s) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "pending_permissions", s.PendingPermissions);
  json::Put(j, "pending_questions", s.PendingQuestions);
  json::Put(j, "id", s.ID);
  json::Put(j, "created_at", s.CreatedAt);
  json::Put(j, "updated_at", s.UpdatedAt);
  json::Put(j, "status", s.Status);
  json::Put(j, "options", s.Options);
  json::Put(j, "message_count", s.MessageCount);
  putText(j, "error_message", s.ErrorMessage);
  json::Put(j, "cost_usd", s.CostUSD);
  json::Put(j, "num_turns", s.NumTurns);
  json::Put(j, "duration_ms", s.DurationMS);
  json::PutOmitEmpty(j, "model_name", s.ModelName);
  json::PutOmitEmpty(j, "claude_session_id", s.ClaudeSessionID);
  json::PutOmitEmpty(j, "git_branch", s.GitBranch);
  putText(j, "parent_session_id", s.ParentSessionID);
  json::PutOmitEmpty(j, "context_summary", s.ContextSummary);
  json::PutOmitEmpty(j, "provider", s.Provider);
  putText(j, "project_id", s.ProjectID);
  putText(j, "project_area_id", s.ProjectAreaID);
  putText(j, "worktree_id", s.WorktreeID);
  json::PutOmitEmpty(j, "worktree_path", s.WorktreePath);
  // Avatar id 0 counts as no selection, and the optional may hold it, hence the explicit test:
  // absent and 0 both omit the key, 7 writes 7. The option of the same name in OptionsJson has no
  // such test.
  if (s.SelectedAvatarID && *s.SelectedAvatarID != 0) json::Put(j, "selected_avatar_id", *s.SelectedAvatarID);
  json::PutOmitEmpty(j, "selected_avatar", s.SelectedAvatar);
  json::PutOmitEmpty(j, "view_mode", s.ViewMode);
  putText(j, "owner_user_id", s.OwnerUserID);
  json::PutOmitEmpty(j, "subagents_running", s.SubagentsRunning);
  json::PutOmitEmpty(j, "subagents_total", s.SubagentsTotal);
}

// Field hands back the decoder, which is what lets the calls chain. The key spellings have to stay
// equal to those in the LoopConfig writer.
void DecodeJson(base::json::ObjectDecoder& d, LoopConfig& loop) {
  d.Field("goal", loop.Goal)
      .Field("verify_command", loop.VerifyCommand)
      .Field("max_iterations", loop.MaxIterations)
      .Field("timeout_minutes", loop.TimeoutMinutes);
}

void DecodeJson(base::json::ObjectDecoder& d, SessionWorkspace& workspace) {
  d.Field("working_directory", workspace.WorkingDirectory)
      .Field("worktree_path", workspace.WorktreePath)
      .Field("branch", workspace.Branch);
}

// Reads api_key although the client-facing writer omits it, so a key can come in but is not echoed
// back. No unsealing happens here: from stored JSON, APIKey receives the text as it stands there.
void DecodeJson(base::json::ObjectDecoder& d, SessionOptions& o) {
  d.Field("workspace", o.Workspace)
      .Field("system_prompt", o.SystemPrompt)
      .Field("agent_name", o.AgentName)
      .Field("tools", o.Tools)
      .Field("working_directory", o.WorkingDirectory)
      .Field("max_tokens", o.MaxTokens)
      .Field("temperature", o.Temperature)
      .Field("permission_mode", o.PermissionMode)
      .Field("provider", o.Provider)
      .Field("model", o.Model)
      .Field("base_url", o.BaseURL)
      .Field("api_key", o.APIKey)
      .Field("always_allow_rules", o.AlwaysAllowRules)
      .Field("project_id", o.ProjectID)
      .Field("project_area_id", o.ProjectAreaID)
      .Field("dangerously_skip_permissions", o.DangerouslySkipPermissions)
      .Field("allow_dangerously_skip_permissions", o.AllowDangerouslySkipPermissions)
      .Field("worktree_branch", o.WorktreeBranch)
      .Field("use_worktree", o.UseWorktree)
      .Field("worktree_id", o.WorktreeID)
      .Field("parent_session_id", o.ParentSessionID)
      .Field("context_summary", o.ContextSummary)
      .Field("enabled_skill_ids", o.EnabledSkillIDs)
      .Field("connectors", o.Connectors)
      .Field("vorn_connection_id", o.VornConnectionID)
      .Field("avatar_theme_id", o.AvatarThemeID)
      .Field("selected_avatar_id", o.SelectedAvatarID)
      .Field("auto_handoff_after_messages", o.AutoHandoffAfterMessages)
      .Field("auto_handoff_prompt", o.AutoHandoffPrompt)
      .Field("auto_handoff_max_chain_depth", o.AutoHandoffMaxChainDepth)
      .Field("auto_handoff_chain_depth", o.AutoHandoffChainDepth)
      .Field("auto_handoff_deadline", o.AutoHandoffDeadline)
      .Field("auto_handoff_max_minutes", o.AutoHandoffMaxMinutes)
      .Field("enable_rtk", o.EnableRTK)
      .Field("inject_memories", o.InjectMemories)
      .Field("effort_level", o.EffortLevel)
      .Field("mode", o.Mode)
      .Field("loop", o.Loop)
      .Field("codex_thread_id", o.CodexThreadID)
      .Field("history_replay_pending", o.HistoryReplayPending)
      .Field("sandboxed", o.Sandboxed);
}

}  // namespace rezaza::server::agents
