// The session manager: the one owner of the agent sessions that live in the process. It
// keeps the table from session id to live session, brings the stored sessions that have not
// ended back into memory when it is made, finds and lists sessions, applies option changes,
// records sessions and messages in the session store, and hands session events to the agent
// WebSocket front through the callbacks the front installs.
//
// Threads: safe from any thread. `mu_` (writer-preferring) guards the session table and the
// `Session` fields of live sessions; lookups and listings take it shared, changes exclusive.
// Lock order: `mu_` first, then at most one of a session's own locks; never `mu_` while one of
// those is held, except inside a session's `db_write_mu` (state writes). Each callback has its
// own lock, held only to read or replace the callback; callbacks run without any lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "connectors/crypto.h"
#include "database/sql/pool.h"
#include "sdk/claude/types/json_value.h"
#include "sdk/claude/types/messages.h"
#include "server/agents/agent_session.h"
#include "server/agents/message_write_queue.h"
#include "server/agents/rw_mutex.h"
#include "server/agents/session_records.h"
#include "server/agents/session_storage.h"

namespace rezaza::database {
class Repository;
}  // namespace rezaza::database

namespace rezaza::server::agents {

// How long a message waits for room on a session's response channel.
inline constexpr std::chrono::seconds kResponseHandOverTimeout{5};

// The outcome of handing one message to a session's response channel.
enum class HandOver { kDelivered, kCancelled, kTimedOut, kNoChannel };

using SessionUpdateCallback = std::function<void(const std::shared_ptr<AgentSession>&)>;
using BroadcastMessageCallback =
    std::function<void(const std::string& session_id, const sdk::claude::types::MessagePtr& message)>;
using BroadcastToSessionCallback = std::function<void(const std::string& session_id, const base::json::Value& value)>;
using AskUserQuestionHandler = std::function<PermissionResponse(
    const base::ContextPtr& ctx, const std::shared_ptr<AgentSession>& session, const sdk::claude::types::JsonValue& input)>;
using SubagentTrafficCallback = std::function<void(const std::string& session_id, const std::string& parent_tool_use_id,
                                                   const sdk::claude::types::MessagePtr& message)>;

class SessionManager {
 public:
  // Closes.
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // The live session, or "session not found: <id>"; never falls back to the store.
  base::Result<std::shared_ptr<AgentSession>> GetSession(std::string_view session_id);
  // Copies of the records of every live session, in no particular order.
  std::vector<Session> ListSessions();
  // The stored sessions matching `status_filter` ("", "all", "active" for not ended, or one
  // status), newest change first, with the live status, update time, message count and
  // cost overlaid and the pending question counts of live sessions. A live session without
  // a stored row is not listed. Error: "failed to list sessions from storage: <cause>".
  base::Result<std::vector<Session>> ListAllSessions(std::string_view status_filter);
  // Runs `change` on the live session's options under the manager's lock, then writes the
  // session to the store and returns a copy of the record. "session not found: <id>" for a
  // session that is not live; a failed write is returned as it is (the change stays).
  base::Result<Session> UpdateSessionOptions(std::string_view session_id,
                                             const std::function<void(SessionOptions&)>& change);

  // Owner, view mode and avatar of a session. The owner is set only on a live session
  // ("session not found: <id>" otherwise); view mode and avatar fall back to the stored row
  // ("session not found: <id>" when it cannot be read) and set the update time.
  base::Status SetSessionOwner(std::string_view session_id, std::optional<std::string> owner_user_id);
  base::Status SetSessionViewMode(std::string_view session_id, std::string view_mode);
  base::Status SetSessionAvatar(std::string_view session_id, std::optional<std::int64_t> avatar_id);

  // Looks at the session's current folder with git (its live workspace's folder, else its
  // worktree, else its working directory) and takes over a changed branch and workspace.
  // Returns the branch afterwards and whether it changed; with no folder, the current
  // branch unchanged. "session not found: <id>" for a session that is not live.
  base::Result<std::pair<std::string, bool>> RefreshGitBranch(std::string_view session_id);

  // Callbacks of the agent WebSocket front; each replaces the earlier one.
  void SetSessionUpdateCallback(SessionUpdateCallback callback);
  void SetBroadcastMessageCallback(BroadcastMessageCallback callback);
  void SetBroadcastToSessionCallback(BroadcastToSessionCallback callback);
  void SetAskUserQuestionHandler(AskUserQuestionHandler handler);
  void SetSubagentCallback(SubagentTrafficCallback callback);

  // The key that seals provider keys in stored options and opens connector credentials.
  void SetConnectorEncryptionKey(connectors::ConnectorKey key);

  // The session store; null for a manager without one.
  SessionStorage* Storage() const { return storage_.get(); }
  const Config& config() const { return config_; }

  // Stores every message row handed to the store so far and stops the write-behind queue.
  // Idempotent; the destructor calls it.
  void Close();

 private:
  friend std::unique_ptr<SessionManager> NewSessionManager(Config, database::sql::Pool, database::Repository*,
                                                           const connectors::ConnectorKey*);
  friend std::unique_ptr<SessionManager> NewSessionManagerForTesting(Config, std::shared_ptr<SessionStorage>,
                                                                     database::Repository*);
  friend struct SessionManagerTestAccess;

  SessionManager(Config config, std::shared_ptr<SessionStorage> storage, database::sql::Pool db,
                 database::Repository* repo, const connectors::ConnectorKey* key);

  // Construction and lookup.
  base::Status loadSessionsFromDB();
  // The live session; the caller holds mu_.
  base::Result<std::shared_ptr<AgentSession>> getSessionLocked(std::string_view session_id);
  std::vector<std::shared_ptr<AgentSession>> getAllAgentSessions();
  std::shared_ptr<const connectors::ConnectorKey> connectorKey() const;

  // Senders.
  void broadcastSessionUpdate(const std::shared_ptr<AgentSession>& session);
  void invokeBroadcastMessageCallback(const std::string& session_id, const sdk::claude::types::MessagePtr& message);
  void broadcastToSessionConns(const std::string& session_id, const base::json::Value& value);

  // The response channel (session_response.cpp).
  static void swapResponseChan(AgentSession& session);
  HandOver sendResponse(AgentSession& session, const sdk::claude::types::MessagePtr& message);
  static void logDroppedResponse(const AgentSession& session, std::string_view item, HandOver outcome);
  static bool gitRefreshDue(const AgentSession& session);

  // Workspace tracking (session_workspace.cpp): inspects `directory` with git and, when the
  // result differs from the session's workspace or branch, stores it, persists the state and
  // broadcasts the update.
  void observeSessionWorkspace(const std::shared_ptr<AgentSession>& session, const std::string& directory);

  // Recording (session_recording.cpp).
  SessionMetadata sessionToMetadata(const Session& session) const;
  base::Status saveSessionToDB(const AgentSession& session);
  base::Status updateSessionInDB(const Session& session);
  void persistSessionState(AgentSession& session);
  base::Status saveMessageToDB(std::string_view session_id, std::int64_t sequence, std::string_view role,
                               std::string content, std::string thinking,
                               const std::optional<base::json::Value>& tool_uses,
                               std::optional<std::string> user_id, std::optional<std::string> model_name);
  // Stores what an agent CLI message contributes; true only when an assistant row was
  // handed to the store under `sequence`.
  base::Result<bool> persistSDKMessage(std::string_view session_id, std::int64_t sequence,
                                       const sdk::claude::types::MessagePtr& message);
  static std::vector<sdk::claude::types::MessagePtr> reconstructMessagesForBroadcast(
      const std::vector<MessageRecord>& records);
  // Waits until every queued message row is stored; the first failure since the last call.
  base::Status flushMessages();

  RWMutex mu_;  // Guards sessions_ and the Session fields of live sessions.
  std::map<std::string, std::shared_ptr<AgentSession>, std::less<>> sessions_;

  const Config config_;
  std::shared_ptr<SessionStorage> storage_;  // null: no store
  database::sql::Pool db_;
  database::Repository* repo_ = nullptr;  // may be null

  RWMutex callback_mu_;
  SessionUpdateCallback session_update_callback_;
  RWMutex broadcast_message_mu_;
  BroadcastMessageCallback broadcast_message_callback_;
  RWMutex broadcast_to_session_callback_mu_;
  BroadcastToSessionCallback broadcast_to_session_callback_;
  RWMutex subagent_callback_mu_;
  SubagentTrafficCallback subagent_callback_;
  RWMutex ask_user_question_mu_;
  AskUserQuestionHandler ask_user_question_;

  std::atomic<std::shared_ptr<const connectors::ConnectorKey>> connector_encryption_key_;

  // Message rows on their way to the store; null without a store.
  std::unique_ptr<MessageWriteQueue> message_queue_;
};

// The manager over the shared connection pool, with the optional repository (avatar
// lookups) and the connector key that opens provider keys in stored options (may be null,
// then set later with SetConnectorEncryptionKey). Loads the stored sessions that have not
// ended; a failed load is logged as a warning and the manager is returned all the same.
std::unique_ptr<SessionManager> NewSessionManager(Config config, database::sql::Pool db, database::Repository* repo,
                                                  const connectors::ConnectorKey* key = nullptr);
// The same over any store (null for none); message rows are then stored one by one.
std::unique_ptr<SessionManager> NewSessionManagerForTesting(Config config, std::shared_ptr<SessionStorage> storage,
                                                            database::Repository* repo = nullptr);

}  // namespace rezaza::server::agents
