// The session store: agent sessions (`agent_sessions`), their chat messages
// (`agent_messages`) and the background-agent records of sessions (`background_agents`) in
// the shared SQLite file. Everything that reads or writes stored sessions goes through
// `SessionStorage`; `SQLiteSessionStorage` (sqlite_session_storage.h) is the one
// implementation. The tables belong to the database's schema and migrations.
//
// Threads: implementations are safe from any thread and keep no state between calls; the
// ordering of writes to one session is the callers' business.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/result.h"
#include "base/time_value.h"
#include "engine/session_records.h"

namespace rezaza::server::agents {

// One `agent_sessions` row.
struct SessionMetadata {
  std::string ID;                               // "id"
  SessionStatus Status;                         // "status"
  base::Time CreatedAt;                         // "created_at"
  base::Time UpdatedAt;                         // "updated_at"
  std::optional<base::Time> EndedAt;            // "ended_at", left out when absent
  std::int64_t MessageCount = 0;                // "message_count"
  double CostUSD = 0;                           // "cost_usd"
  std::int64_t NumTurns = 0;                    // "num_turns"
  std::int64_t DurationMS = 0;                  // "duration_ms"
  std::string ErrorMessage;                     // "error_message", omitempty
  std::string ModelName;                        // "model_name", omitempty
  std::string ClaudeSessionID;                  // "claude_session_id", omitempty
  std::string GitBranch;                        // "git_branch", omitempty
  std::string OptionsJSON;                      // "options_json", omitempty; column `options`
  std::optional<std::string> ParentSessionID;   // "parent_session_id", left out when absent
  std::string ContextSummary;                   // "context_summary", omitempty
  std::string Provider;                         // "provider", omitempty
  std::optional<std::string> ProjectID;         // "project_id", left out when absent
  std::optional<std::string> ProjectAreaID;     // "project_area_id": in memory only
  std::optional<std::int64_t> SelectedAvatarID; // "selected_avatar_id", left out when absent
  std::optional<Avatar> SelectedAvatar;         // "selected_avatar": ListSessionsWithAvatars only
  std::optional<std::string> OwnerUserID;       // "owner_user_id", left out when absent
  std::string ViewMode;                         // "view_mode", omitempty
};

// One `agent_messages` row, with the author's user and avatar when read back.
struct MessageRecord {
  std::string Provider;                 // "provider", omitempty
  std::string ModelName;                // "model_name", omitempty
  std::string ID;                       // "id"
  std::string SessionID;                // "session_id"
  std::int64_t Sequence = 0;            // "sequence"
  std::string Role;                     // "role": "user", "assistant" or "system"
  std::string Content;                  // "content"
  std::string ThinkingContent;          // "thinking_content", omitempty
  std::string ToolUses;                 // "tool_uses": raw JSON array, omitempty
  base::Time Timestamp;                 // "timestamp"
  std::int64_t TokensUsed = 0;          // "tokens_used"
  std::optional<std::string> UserID;    // "user_id"
  std::optional<std::string> Username;  // "username"
  std::optional<std::string> Email;     // "email"
  std::optional<std::int64_t> AvatarID; // "avatar_id"
  std::optional<std::string> AvatarName;   // "avatar_name"
  std::optional<std::string> AvatarColor;  // "avatar_color"

  // The object of one message in the HTTP message list (no sequence, no session id).
  base::json::Value ToAPIResponse() const;
};

struct SubagentCounts {
  std::int64_t Running = 0;
  std::int64_t Total = 0;
};

// A subagent of a session as the background-agent tracker keeps it.
struct BackgroundAgent {
  std::string AgentID;
  std::string ParentSessionID;
  std::string SubagentType;
  std::string Description;
  std::string Status;  // "running", "completed" or "failed"
  double Progress = 0;
  std::string LastOutput;
  std::int64_t OutputLines = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> CompletedAt;
  std::string ErrorMessage;
  std::string ParentAgentID;
  bool Background = false;
  std::vector<std::string> RecentOutput;
};

class SessionStorage {
 public:
  virtual ~SessionStorage() = default;

  virtual base::Result<std::map<std::string, SubagentCounts>> CountBackgroundAgentsBySession() = 0;
  virtual base::Status DeleteBackgroundAgentsForSession(std::string_view session_id) = 0;
  virtual base::Result<std::int64_t> DeleteOldSessions(std::int64_t retention_days) = 0;
  virtual base::Status DeleteSession(std::string_view session_id) = 0;
  virtual base::Result<std::vector<BackgroundAgent>> GetBackgroundAgentsForSession(std::string_view session_id) = 0;
  // The newest `limit` messages (before `before_sequence` when it is positive), ascending,
  // and whether older ones exist.
  virtual base::Result<std::pair<std::vector<MessageRecord>, bool>> GetLatestMessages(
      std::string_view session_id, std::int64_t limit, std::int64_t before_sequence) = 0;
  virtual base::Result<std::int64_t> GetMessageCount(std::string_view session_id) = 0;
  // One page in ascending sequence order, and whether more follow.
  virtual base::Result<std::pair<std::vector<MessageRecord>, bool>> GetMessages(std::string_view session_id,
                                                                                std::int64_t limit,
                                                                                std::int64_t offset) = 0;
  virtual base::Result<SessionMetadata> GetSession(std::string_view session_id) = 0;
  virtual base::Result<std::vector<SessionMetadata>> ListSessions(std::string_view status_filter) = 0;
  virtual base::Status SaveBackgroundAgent(const BackgroundAgent& agent) = 0;
  virtual base::Status SaveMessage(const MessageRecord& record) = 0;
  virtual base::Status SaveSession(const SessionMetadata& session) = 0;
  virtual base::Status UpdateBackgroundAgent(const BackgroundAgent& agent) = 0;
  virtual base::Status UpdateSession(const SessionMetadata& session) = 0;
  virtual base::Status UpdateSessionOptions(std::string_view session_id, std::string_view options_json) = 0;
};

// The listing with avatars that the session manager prefers when the store offers it.
class SessionListStorage {
 public:
  virtual ~SessionListStorage() = default;
  // As ListSessions, each row with its avatar, and the rows of `include_ids` always listed.
  virtual base::Result<std::vector<SessionMetadata>> ListSessionsWithAvatars(
      std::string_view status_filter, const std::vector<std::string>& include_ids) = 0;
};

// Owner lookups for many sessions in one query.
class SessionOwnerLister {
 public:
  virtual ~SessionOwnerLister() = default;
  virtual base::Result<std::map<std::string, std::optional<std::string>>> SessionOwners(
      const std::vector<std::string>& session_ids) = 0;
};

// "session not found: <id>", the error of every lookup of a session that does not exist,
// of kind kSessionNotFoundKind.
inline constexpr std::string_view kSessionNotFoundKind = "SessionNotFound";
base::Error SessionNotFoundError(std::string_view session_id);

// JSON forms (session_storage_json.cpp). `options_json` is sent without `api_key`.
void to_json(base::json::Value& j, const SessionMetadata& session);
void to_json(base::json::Value& j, const MessageRecord& record);
void to_json(base::json::Value& j, const BackgroundAgent& agent);

}  // namespace rezaza::server::agents
