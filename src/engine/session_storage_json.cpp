/*
 * Turns stored sessions, messages and background agents into JSON objects, and builds the error
 * for a session that does not exist. Each converter starts from a new object and copies the record
 * field by field, leaving some keys out when they have no value. Messages have two forms: to_json
 * keeps the session id, the sequence and the tool uses as stored, while ToAPIResponse serves the
 * HTTP list and parses the tool uses first. Nothing here keeps state, so the calls need no order.
 */
#include "engine/session_storage.h"

#include "base/json_codec.h"
#include "base/raw_json.h"
#include "base/time_text.h"
#include "engine/stored_options.h"

namespace rezaza::server::agents {

base::Error SessionNotFoundError(std::string_view session_id) {
  return base::Error::OfKind(kSessionNotFoundKind, fmt::format("session not found: {}", session_id));
}

void to_json(base::json::Value& j, const SessionMetadata& s) {
  namespace json = base::json;
  // Starting from a new object drops whatever the caller's value held, so a key left out below is
  // really absent.
  j = json::Value::object();
  json::Put(j, "id", s.ID);
  json::Put(j, "status", s.Status);
  json::Put(j, "created_at", s.CreatedAt);
  json::Put(j, "updated_at", s.UpdatedAt);
  json::PutOmitEmpty(j, "ended_at", s.EndedAt);
  json::Put(j, "message_count", s.MessageCount);
  json::Put(j, "cost_usd", s.CostUSD);
  json::Put(j, "num_turns", s.NumTurns);
  json::Put(j, "duration_ms", s.DurationMS);
  json::PutOmitEmpty(j, "error_message", s.ErrorMessage);
  json::PutOmitEmpty(j, "model_name", s.ModelName);
  json::PutOmitEmpty(j, "claude_session_id", s.ClaudeSessionID);
  json::PutOmitEmpty(j, "git_branch", s.GitBranch);
  // The provider key stays on this side, even sealed.
  if (!s.OptionsJSON.empty()) json::Put(j, "options_json", StripStoredAPIKey(s.OptionsJSON));
  json::PutOmitEmpty(j, "parent_session_id", s.ParentSessionID);
  json::PutOmitEmpty(j, "context_summary", s.ContextSummary);
  json::PutOmitEmpty(j, "provider", s.Provider);
  json::PutOmitEmpty(j, "project_id", s.ProjectID);
  json::PutOmitEmpty(j, "project_area_id", s.ProjectAreaID);
  json::PutOmitEmpty(j, "selected_avatar_id", s.SelectedAvatarID);
  json::PutOmitEmpty(j, "selected_avatar", s.SelectedAvatar);
  json::PutOmitEmpty(j, "owner_user_id", s.OwnerUserID);
  json::PutOmitEmpty(j, "view_mode", s.ViewMode);
}

void to_json(base::json::Value& j, const MessageRecord& m) {
  namespace json = base::json;
  j = json::Value::object();
  json::PutOmitEmpty(j, "provider", m.Provider);
  json::PutOmitEmpty(j, "model_name", m.ModelName);
  json::Put(j, "id", m.ID);
  json::Put(j, "session_id", m.SessionID);
  json::Put(j, "sequence", m.Sequence);
  json::Put(j, "role", m.Role);
  json::Put(j, "content", m.Content);
  json::PutOmitEmpty(j, "thinking_content", m.ThinkingContent);
  // The field already holds JSON text, so it goes in through RawValue; put as an ordinary string
  // it would arrive quoted and escaped. Unlike ToAPIResponse, this form does not check the text.
  if (!m.ToolUses.empty()) j["tool_uses"] = json::RawValue(m.ToolUses);
  json::Put(j, "timestamp", m.Timestamp);
  json::Put(j, "tokens_used", m.TokensUsed);
  json::PutOmitEmpty(j, "user_id", m.UserID);
  json::PutOmitEmpty(j, "username", m.Username);
  json::PutOmitEmpty(j, "email", m.Email);
  json::PutOmitEmpty(j, "avatar_id", m.AvatarID);
  json::PutOmitEmpty(j, "avatar_name", m.AvatarName);
  json::PutOmitEmpty(j, "avatar_color", m.AvatarColor);
}

base::json::Value MessageRecord::ToAPIResponse() const {
  namespace json = base::json;
  json::Value j = json::Value::object();
  json::Put(j, "id", ID);
  json::Put(j, "role", Role);
  json::Put(j, "content", Content);
  json::Put(j, "created_at", base::FormatRFC3339Nano(Timestamp));
  json::Put(j, "tokens_used", TokensUsed);
  // Put rather than PutOmitEmpty: an assistant message carries both keys even when their values
  // are empty, while a user or system message has neither.
  if (Role == "assistant") {
    json::Put(j, "provider", Provider);
    json::Put(j, "model_name", ModelName);
  }
  json::PutOmitEmpty(j, "thinking_content", ThinkingContent);
  if (!ToolUses.empty()) {
    auto parsed = json::Parse(ToolUses);
    bool objects = parsed.ok() && parsed->is_array();
    // The parsed form is used only for an array made up of objects. [{"id":"a"}] and the empty
    // array pass; [1] does not, and neither does text that fails to parse.
    if (objects) {
      for (const auto& item : *parsed) objects = objects && item.is_object();
    }
    // The parsed value is moved out only when parsing succeeded; in the other case the stored text
    // is passed on as it is, so the client still gets the field.
    j["tool_uses"] = objects ? std::move(*parsed) : json::RawValue(ToolUses);
  }
  json::PutOmitEmpty(j, "user_id", UserID);
  json::PutOmitEmpty(j, "username", Username);
  json::PutOmitEmpty(j, "email", Email);
  json::PutOmitEmpty(j, "avatar_id", AvatarID);
  json::PutOmitEmpty(j, "avatar_name", AvatarName);
  json::PutOmitEmpty(j, "avatar_color", AvatarColor);
  return j;
}

void to_json(base::json::Value& j, const BackgroundAgent& a) {
  j = base::json::Value::object();
  base::json::Put(j, "agent_id", a.AgentID);
  base::json::Put(j, "parent_session_id", a.ParentSessionID);
  base::json::Put(j, "subagent_type", a.SubagentType);
  base::json::Put(j, "description", a.Description);
  base::json::Put(j, "status", a.Status);
  base::json::Put(j, "progress", a.Progress);
  base::json::Put(j, "last_output", a.LastOutput);
  base::json::Put(j, "output_lines", a.OutputLines);
  base::json::Put(j, "created_at", a.CreatedAt);
  base::json::Put(j, "updated_at", a.UpdatedAt);
  if (a.CompletedAt) base::json::Put(j, "completed_at", *a.CompletedAt);
  base::json::PutOmitEmpty(j, "error_message", a.ErrorMessage);
  base::json::PutOmitEmpty(j, "parent_agent_id", a.ParentAgentID);
  // The key appears only with the value true; a reader has to take its absence as false.
  if (a.Background) base::json::Put(j, "background", true);
  if (!a.RecentOutput.empty()) base::json::Put(j, "recent_output", a.RecentOutput);
}

}  // namespace rezaza::server::agents
