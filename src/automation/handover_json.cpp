// JSON forms of the handover records.

#include "base/json_codec.h"
#include "base/time_text.h"
#include "automation/handover.h"

namespace rezaza::server::agents {

// Reads the same nine keys that to_json below writes; a rename must be made in both, or options
// written by one are no longer understood by the other.
void DecodeJson(base::json::ObjectDecoder& d, HandoverOptions& o) {
  d.Field("include_messages", o.IncludeMessages)
      .Field("include_context", o.IncludeContext)
      .Field("include_working_directory", o.IncludeWorkingDir)
      .Field("message_limit", o.MessageLimit)
      .Field("handover_note", o.HandoverNote)
      .Field("target_session_id", o.TargetSessionID)
      .Field("expiration_minutes", o.ExpirationMinutes)
      .Field("preserve_yolo_mode", o.PreserveYOLOMode)
      .Field("preserve_always_allow_rules", o.PreserveAlwaysAllowRules);
}

void to_json(base::json::Value& j, const HandoverOptions& o) {
  j = base::json::Value::object();
  j["include_messages"] = o.IncludeMessages;
  j["include_context"] = o.IncludeContext;
  j["include_working_directory"] = o.IncludeWorkingDir;
  // Optionals are tested for presence, not value: a limit of 0 is still written as 0, while an
  // absent one leaves no key. The note has no such distinction, so an empty one is dropped.
  if (o.MessageLimit) j["message_limit"] = *o.MessageLimit;
  if (!o.HandoverNote.empty()) j["handover_note"] = o.HandoverNote;
  if (o.TargetSessionID) j["target_session_id"] = *o.TargetSessionID;
  if (o.ExpirationMinutes) j["expiration_minutes"] = *o.ExpirationMinutes;
  j["preserve_yolo_mode"] = o.PreserveYOLOMode;
  j["preserve_always_allow_rules"] = o.PreserveAlwaysAllowRules;
}

void to_json(base::json::Value& j, const HandoverCreatedMessage& m) {
  base::json::Value context = base::json::Value::object();
  if (!m.Context.WorkingDirectory.empty()) context["working_directory"] = m.Context.WorkingDirectory;
  if (!m.Context.GitBranch.empty()) context["git_branch"] = m.Context.GitBranch;
  // Written even when 0, unlike its neighbours, so a reader can rely on the key.
  context["message_count"] = m.Context.MessageCount;
  if (m.Context.LastActivity) context["last_activity"] = base::FormatRFC3339(*m.Context.LastActivity);

  j = base::json::Value::object();
  j["type"] = m.Type;
  j["handover_token"] = m.HandoverToken;
  j["source_session_id"] = m.SourceSessionID;
  j["created_at"] = base::FormatRFC3339Nano(m.CreatedAt);
  j["expires_at"] = base::FormatRFC3339Nano(m.ExpiresAt);
  j["context"] = std::move(context);
  j["permissions_carried"] = m.PermissionsCarried;
}

void to_json(base::json::Value& j, const HandoverAcceptedMessage& m) {
  base::json::Value restored = base::json::Value::object();
  if (!m.ContextRestored.WorkingDirectory.empty()) restored["working_directory"] = m.ContextRestored.WorkingDirectory;
  if (!m.ContextRestored.GitBranch.empty()) restored["git_branch"] = m.ContextRestored.GitBranch;
  if (!m.ContextRestored.Provider.empty()) restored["provider"] = m.ContextRestored.Provider;

  j = base::json::Value::object();
  j["type"] = m.Type;
  j["session_id"] = m.SessionID;
  j["handover_applied"] = m.HandoverApplied;
  j["messages_imported"] = m.MessagesImported;
  // Stays in the reply as an empty object when nothing was restored; only the keys inside it are
  // optional.
  j["context_restored"] = std::move(restored);
  // Uses the JSON form of Session itself. Nothing is filtered at this point, so whatever must stay
  // out of the reply has to be left out before or by that form.
  j["session"] = m.SessionRecord;
}

void to_json(base::json::Value& j, const AgentHandoverAccepted& m) {
  // Must come first: it replaces j with a fresh object, and keys set earlier would be lost. The
  // agent's extra keys then sit beside those of the accepted reply, not in a nested object.
  to_json(j, m.Accepted);
  if (!m.PendingPrompt.empty()) j["pending_prompt"] = m.PendingPrompt;
  j["started"] = m.Started;
  j["note"] = m.Note;
}

}  // namespace rezaza::server::agents
