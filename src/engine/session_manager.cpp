// Construction, loading, lookup, listing, option changes and the event callbacks of the
// session manager.
#include "engine/session_manager.h"

#include <fmt/format.h>

#include "base/executor.h"
#include "base/try.h"
#include "database/repository.h"
#include "engine/agent_session.h"
#include "engine/memory_injector.h"
#include "engine/message_write_queue.h"
#include "logging/logger.h"
#include "policy/always_allow_validation.h"
#include "engine/sqlite_session_storage.h"
#include "engine/stored_options.h"

namespace rezaza::server::agents {

namespace {

// An empty filter and "all" match everything, and "active" means any status but ended, so an idle
// session is active. Other filters must equal the status exactly.
bool statusMatches(std::string_view status, std::string_view filter) {
  if (filter.empty() || filter == "all") return true;
  if (filter == "active") return status != kSessionStatusEnded;
  return status == filter;
}

// The record of a stored row; the options are decoded by the caller.
Session sessionFromRow(const SessionMetadata& m) {
  Session s;
  s.ID = m.ID;
  s.CreatedAt = m.CreatedAt;
  s.UpdatedAt = m.UpdatedAt;
  s.Status = m.Status;
  s.MessageCount = m.MessageCount;
  s.CostUSD = m.CostUSD;
  s.NumTurns = m.NumTurns;
  s.DurationMS = m.DurationMS;
  s.ModelName = m.ModelName;
  s.ClaudeSessionID = m.ClaudeSessionID;
  s.GitBranch = m.GitBranch;
  s.ParentSessionID = m.ParentSessionID;
  s.ContextSummary = m.ContextSummary;
  s.Provider = m.Provider;
  s.ProjectID = m.ProjectID;
  s.SelectedAvatarID = m.SelectedAvatarID;
  s.OwnerUserID = m.OwnerUserID;
  s.ViewMode = m.ViewMode;
  s.SelectedAvatar = m.SelectedAvatar;
  if (!m.ErrorMessage.empty()) s.ErrorMessage = m.ErrorMessage;
  return s;
}

// Runs a callback of the front so that an exception from it is logged, never the end of
// the process.
template <class F>
void runContained(std::string_view what, F&& fn) {
  // Nothing may escape, not even a thrown value that is no std::exception: broadcastSessionUpdate
  // lowers its call count after this returns, and Close waits for that count.
  try {
    fn();
  } catch (const std::exception& e) {
    logging::Error("{} callback failed: {}", what, e.what());
  } catch (...) {
    logging::Error("{} callback failed", what);
  }
}

Avatar avatarFromRepository(const database::Avatar& a) {
  // The values are matched by position, so their order must follow the fields of Avatar.
  return Avatar{a.ID, a.ThemeID, a.Name, a.Type, a.ImagePath, a.ImageURL, a.Style, a.Seed, a.Color, a.CreatedAt};
}

}  // namespace

// Without a valid pool there is no storage, and the manager works in memory alone: nothing is
// loaded, no message queue is made and ListAllSessions is empty. The storage is built from db
// before db is moved into the manager.
std::unique_ptr<SessionManager> NewSessionManager(Config config, database::sql::Pool db, database::Repository* repo,
                                                  const connectors::ConnectorKey* key) {
  std::shared_ptr<SessionStorage> storage;
  if (db.valid()) storage = std::make_shared<SQLiteSessionStorage>(db);
  return std::unique_ptr<SessionManager>(
      new SessionManager(std::move(config), std::move(storage), std::move(db), repo, key));
}

std::unique_ptr<SessionManager> NewSessionManagerForTesting(Config config, std::shared_ptr<SessionStorage> storage,
                                                            database::Repository* repo) {
  return std::unique_ptr<SessionManager>(
      new SessionManager(std::move(config), std::move(storage), database::sql::Pool(), repo, nullptr));
}

// The order of the steps matters. The key is stored before loadSessionsFromDB, which decodes
// options with it, and the idle sweep starts last, when the members are set up. A failed load is
// logged, and the manager starts without those sessions.
SessionManager::SessionManager(Config config, std::shared_ptr<SessionStorage> storage, database::sql::Pool db,
                               database::Repository* repo, const connectors::ConnectorKey* key)
    : config_(std::move(config)), storage_(std::move(storage)), db_(std::move(db)), repo_(repo) {
  if (repo_ != nullptr) memory_injector_ = std::make_unique<MemoryInjector>(*repo_);
  cleanup_stop_ = std::make_shared<base::Channel<char>>(0);
  // The key is copied, so the caller's own need not outlive this call.
  if (key != nullptr) connector_encryption_key_.store(std::make_shared<const connectors::ConnectorKey>(*key));
  // No connector manager yet: no session uses vorn, but its stored legacy key stays out.
  vorn_.store(std::make_shared<SessionVornBinding>(nullptr, std::string(), repo_));
  if (storage_) {
    // The queue's writers hold this raw pointer, so the storage must live until the queue has been
    // closed.
    SessionStorage* store = storage_.get();
    MessageWriteQueue::SingleWriter single = [store](const MessageRecord& r) { return store->SaveMessage(r); };
    MessageWriteQueue::GroupWriter group;
    if (auto* sqlite = dynamic_cast<SQLiteSessionStorage*>(store)) {
      std::shared_ptr<MessageGroupWriter> writer;
      // If the dedicated writer cannot be opened, writer stays null and the lambda below saves
      // groups through the shared pool instead.
      if (auto opened = MessageGroupWriter::Open(sqlite->pool()); opened.ok()) {
        writer = std::move(*opened);
      } else {
        logging::Warning("Session store: message writer falls back to the shared pool: {}", opened.error().message());
      }
      group = [sqlite, writer](const std::vector<MessageRecord>& rs) {
        return writer ? writer->Write(rs) : sqlite->SaveMessages(rs);
      };
    } else {
      group = [store](const std::vector<MessageRecord>& rs) -> base::Status {
        // Stops at the first failure: if the second of three records fails, the first stays saved
        // and the third is not tried.
        for (const auto& r : rs) RZ_TRY(store->SaveMessage(r));
        return base::OkStatus();
      };
    }
    message_queue_ = std::make_unique<MessageWriteQueue>(std::move(group), std::move(single));
    if (auto st = loadSessionsFromDB(); !st) {
      logging::Warning("Failed to load sessions from database: {}", st.error().message());
    }
  }
  startIdleClientSweep();
}

SessionManager::~SessionManager() { Close(); }

// Shuts down in order: background job, clients, tasks, message queue, then pending update
// callbacks. The destructor calls it again after an explicit Close, so the steps have to bear
// repeating; the exchange here then yields null and stopSessionLocked finds no clients.
void SessionManager::Close() {
  // The connector manager outlives us at times; its hook must not reach a closed manager.
  if (auto vorn = vorn_manager_.exchange(nullptr)) vorn->SetOnChange(nullptr);
  StopCleanupJob();
  base::Task job;
  {
    std::lock_guard lock(cleanup_mu_);
    // Moved out under the lock and joined without it, so that a job needing cleanup_mu_ to finish
    // can still get it.
    job = std::move(cleanup_task_);
  }
  job.Join();
  // No callback of a session's client may run once the manager is gone.
  std::vector<Stopped> stopped;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, session] : sessions_) stopped.push_back(stopSessionLocked(*session));
  }
  closeStopped(stopped);
  stopTasks();  // the readers end with their sessions' contexts; their rows still go in below
  if (message_queue_) message_queue_->Close();
  {
    std::unique_lock lock(callback_mu_);
    updates_closed_ = true;
  }
  // Posted updates hold a plain pointer to this manager, so they must be done before it is
  // destroyed. With updates_closed_ set no new ones are counted. The lock is released first, so a
  // callback that needs callback_mu_ can finish.
  update_calls_.Wait();
}

void SessionManager::SetConnectorEncryptionKey(connectors::ConnectorKey key) {
  // The pointer is swapped as a whole; a caller that already took the old key through connectorKey
  // keeps using it undisturbed.
  connector_encryption_key_.store(std::make_shared<const connectors::ConnectorKey>(std::move(key)));
}

std::shared_ptr<const connectors::ConnectorKey> SessionManager::connectorKey() const {
  return connector_encryption_key_.load();
}

// Needs storage_ to be set. Fills the table with the rows the store lists as active. A row whose
// options cannot be decoded is still loaded, with default options.
base::Status SessionManager::loadSessionsFromDB() {
  auto rows = storage_->ListSessions("active");
  if (!rows) return base::Wrap(rows.error(), "failed to list sessions");
  const auto key = connectorKey();
  std::unique_lock lock(mu_);
  std::size_t loaded = 0;
  for (const auto& row : *rows) {
    Session record = sessionFromRow(row);
    // Live sessions do not keep the avatar's data; ListAllSessions supplies it from the store or
    // the repository for each listing.
    record.SelectedAvatar.reset();
    if (!row.OptionsJSON.empty()) {
      auto options = UnmarshalStoredOptions(row.OptionsJSON, key.get());
      if (options) {
        record.Options = std::move(*options);
      } else {
        logging::Warning("Failed to deserialize session options from DB for session {}: {}", row.ID,
                         options.error().message());
      }
    }
    if (record.Options.AlwaysAllowRules && !record.Options.AlwaysAllowRules->empty()) {
      record.Options.AlwaysAllowRules =
          SanitizeAlwaysAllowRules(*record.Options.AlwaysAllowRules, "stored session " + row.ID);
    }
    auto session = std::make_shared<AgentSession>(std::move(record));
    logging::Info("Loaded session from database: {} (status: {}, messages: {})", session->ID, session->Status,
                  session->MessageCount);
    // std::move is only a cast, and the pointer is emptied by the assignment itself, after
    // session->ID has been read for the key.
    sessions_[session->ID] = std::move(session);
    ++loaded;
  }
  if (loaded > 0) logging::Info("Loaded {} active sessions from database", loaded);
  return base::OkStatus();
}

// The shared pointer keeps the session usable after the lock is gone, even if it is ended
// meanwhile. The lock does not cover what the caller then reads from it.
base::Result<std::shared_ptr<AgentSession>> SessionManager::GetSession(std::string_view session_id) {
  std::shared_lock lock(mu_);
  return getSessionLocked(session_id);
}

// The caller must hold mu_, shared or exclusive. An unknown id gives the not-found error.
base::Result<std::shared_ptr<AgentSession>> SessionManager::getSessionLocked(std::string_view session_id) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return SessionNotFoundError(session_id);
  return it->second;
}

std::vector<Session> SessionManager::ListSessions() {
  std::shared_lock lock(mu_);
  std::vector<Session> out;
  out.reserve(sessions_.size());
  // The cast copies just the Session part, so the result is a snapshot that later changes do not
  // reach.
  for (const auto& [id, s] : sessions_) out.push_back(static_cast<const Session&>(*s));
  return out;
}

std::vector<std::shared_ptr<AgentSession>> SessionManager::getAllAgentSessions() {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<AgentSession>> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

// Takes the rows from the store and overlays status, time, message count and cost from the live
// session where there is one. The filter is therefore applied to the merged record at the end, not
// to the stored status. Without a store the list is empty.
base::Result<std::vector<Session>> SessionManager::ListAllSessions(std::string_view filter) {
  if (!storage_) return std::vector<Session>{};
  auto* with_avatars = dynamic_cast<SessionListStorage*>(storage_.get());
  base::Result<std::vector<SessionMetadata>> rows = std::vector<SessionMetadata>{};
  if (with_avatars != nullptr) {
    std::vector<std::string> include;
    if (!filter.empty() && filter != "all") {
      std::shared_lock lock(mu_);
      for (const auto& [id, s] : sessions_) {
        // A live status can be ahead of its row. These ids are passed along so that a session
        // matching now is not lost because its stored status does not match.
        if (statusMatches(s->Status, filter)) include.push_back(id);
      }
    }
    rows = with_avatars->ListSessionsWithAvatars(filter, include);
  } else {
    rows = storage_->ListSessions("all");
  }
  if (!rows) return base::Wrap(rows.error(), "failed to list sessions from storage");

  const auto key = connectorKey();
  std::vector<Session> out;
  for (const auto& row : *rows) {
    Session s = sessionFromRow(row);
    if (!row.OptionsJSON.empty()) {
      auto options = UnmarshalStoredOptions(row.OptionsJSON, key.get());
      if (options) {
        s.Options = std::move(*options);
      } else {
        logging::Warning("Failed to deserialize session options for session {}: {}", row.ID,
                         options.error().message());
      }
    }
    // A store that lists avatars itself has filled this in already; for any other it is looked up
    // row by row. An avatar that cannot be read is left out.
    if (with_avatars == nullptr && s.SelectedAvatarID && repo_ != nullptr) {
      if (auto avatar = repo_->GetAvatarByID(*s.SelectedAvatarID); avatar.ok()) {
        s.SelectedAvatar = avatarFromRepository(*avatar);
      }
    }
    std::shared_ptr<AgentSession> live;
    {
      std::shared_lock lock(mu_);
      if (auto it = sessions_.find(s.ID); it != sessions_.end()) {
        live = it->second;
        s.Status = live->Status;
        s.UpdatedAt = live->UpdatedAt;
        s.MessageCount = live->MessageCount;
        s.CostUSD = live->CostUSD;
      }
    }
    if (live) {
      {
        std::lock_guard lock(live->perm_mu);
        s.PendingPermissions = static_cast<std::int64_t>(live->pending_permissions.size());
      }
      std::lock_guard lock(live->question_mu);
      s.PendingQuestions = static_cast<std::int64_t>(live->pending_questions.size());
    }
    if (statusMatches(s.Status, filter)) out.push_back(std::move(s));
  }
  return out;
}

// The change runs under the write lock, so it must be short and must not call back into the
// manager, which would block on mu_. The copy taken there is saved after the lock is released. If
// saving fails the error is returned, but the change stays in memory.
base::Result<Session> SessionManager::UpdateSessionOptions(std::string_view session_id,
                                                           const std::function<void(SessionOptions&)>& change) {
  Session copy;
  {
    std::unique_lock lock(mu_);
    auto session = getSessionLocked(session_id);
    if (!session) return std::move(session).error();
    change((*session)->Options);
    copy = static_cast<const Session&>(**session);
  }
  RZ_TRY(updateSessionInDB(copy));
  return copy;
}

// A call already under way works on its own copy, so the old callback may still run shortly after
// this returns. An empty callback turns the updates off.
void SessionManager::SetSessionUpdateCallback(SessionUpdateCallback callback) {
  std::unique_lock lock(callback_mu_);
  session_update_callback_ = std::move(callback);
}

void SessionManager::SetBroadcastMessageCallback(BroadcastMessageCallback callback) {
  std::unique_lock lock(broadcast_message_mu_);
  broadcast_message_callback_ = std::move(callback);
}

void SessionManager::SetBroadcastToSessionCallback(BroadcastToSessionCallback callback) {
  std::unique_lock lock(broadcast_to_session_callback_mu_);
  broadcast_to_session_callback_ = std::move(callback);
}

void SessionManager::SetAskUserQuestionHandler(AskUserQuestionHandler handler) {
  std::unique_lock lock(ask_user_question_mu_);
  ask_user_question_ = std::move(handler);
}

void SessionManager::SetSubagentCallback(SubagentTrafficCallback callback) {
  // An empty function becomes a null pointer, so one test for null tells whether a callback is
  // set.
  auto shared = callback ? std::make_shared<const SubagentTrafficCallback>(std::move(callback)) : nullptr;
  std::unique_lock lock(subagent_callback_mu_);
  subagent_callback_ = std::move(shared);
}

// Hands the update to the shared executor and returns without waiting for the callback. Once Close
// has set updates_closed_, or with no callback set, it does nothing.
void SessionManager::broadcastSessionUpdate(const std::shared_ptr<AgentSession>& session) {
  if (logging::IsVerbose()) {
    // Callers may hold mu_ in either mode; a failed try then means the fields cannot change
    // under us, except for a caller without the lock that meets a writer (a debug line only).
    const bool locked = mu_.try_lock_shared();
    logging::Debug("Session {} state updated: status={}, messages={}", session->ID, session->Status,
                   session->MessageCount);
    if (locked) mu_.unlock_shared();
  }
  SessionUpdateCallback callback;
  {
    std::shared_lock lock(callback_mu_);
    if (updates_closed_ || !session_update_callback_) return;
    callback = session_update_callback_;
    // Counted under the lock, so that Close, which sets updates_closed_ under it, waits for
    // every call handed on before it.
    update_calls_.Add();
  }
  // On a task of its own, so that a caller holding the manager's lock never waits for a
  // connection.
  const bool posted = base::SharedExecutor().Post([this, callback = std::move(callback), session] {
    runContained("session update", [&] { callback(session); });
    update_calls_.Done();
  });
  // A refused task will not run, so its count is taken back here; otherwise Close would wait
  // forever.
  if (!posted) update_calls_.Done();
}

// Runs the callback on the calling thread, unlike broadcastSessionUpdate. It is copied first so
// that the mutex is free during the call, and the callback may even replace itself.
void SessionManager::invokeBroadcastMessageCallback(const std::string& session_id,
                                                    const sdk::claude::types::MessagePtr& message) {
  BroadcastMessageCallback callback;
  {
    std::shared_lock lock(broadcast_message_mu_);
    callback = broadcast_message_callback_;
  }
  if (callback) runContained("broadcast message", [&] { callback(session_id, message); });
}

void SessionManager::broadcastToSessionConns(const std::string& session_id, const base::json::Value& value) {
  BroadcastToSessionCallback callback;
  {
    std::shared_lock lock(broadcast_to_session_callback_mu_);
    callback = broadcast_to_session_callback_;
  }
  if (!callback) {
    logging::Warning("🔄 No broadcast-to-session callback registered, message not broadcast");
    return;
  }
  runContained("broadcast to session", [&] { callback(session_id, value); });
}

}  // namespace rezaza::server::agents
