// The session manager's side of persistence: session rows, state writes, owner, view mode and
// avatar, message recording and the rebuilding of stored messages for re-broadcast.
//
// Message rows of agent CLI messages go through the manager's write-behind queue
// (message_write_queue.h); the queue is flushed before a result message is handled, so the
// rows of a turn are stored before its end is reported.
#include <mutex>
#include <shared_mutex>

#include "base/json_codec.h"
#include "base/uuid.h"
#include "engine/agent_session.h"
#include "engine/message_write_queue.h"
#include "engine/session_storage.h"
#include "logging/logger.h"
#include "engine/session_manager.h"
#include "engine/stored_options.h"

namespace rezaza::server::agents {

namespace {

namespace types = sdk::claude::types;

// What a state write must have carried for the live state to count as written.
struct PersistFields {
  SessionStatus status;
  // SetSessionViewMode and SetSessionAvatar stamp a new time on a live session, so their changes
  // show up here although view mode and avatar have no field of their own.
  base::Time updated_at;
  std::int64_t message_count = 0;
  std::string git_branch;
  std::optional<std::string> error_message;

  // Defaulted, so a field added above joins the comparison by itself; fingerprint() must still be
  // extended to fill it.
  bool operator==(const PersistFields&) const = default;
};

// Fills the fields by position, so the order must match the struct. When given a live session, the
// caller has to hold mu_, as nothing is locked here.
PersistFields fingerprint(const Session& s) {
  return {s.Status, s.UpdatedAt, s.MessageCount, s.GitBranch, s.ErrorMessage};
}

// The newline goes in only when there is text before it: "a" then "b" gives "a\nb", while a
// leading empty piece leaves no blank line behind.
void appendLine(std::string& to, std::string_view text) {
  if (!to.empty()) to += '\n';
  to += text;
}

}  // namespace

// Takes no lock, so the caller passes either a copy made under mu_ or a live session while holding
// mu_.
SessionMetadata SessionManager::sessionToMetadata(const Session& s) const {
  SessionMetadata m;
  m.ID = s.ID;
  m.CreatedAt = s.CreatedAt;
  m.UpdatedAt = s.UpdatedAt;
  m.Status = s.Status;
  m.MessageCount = s.MessageCount;
  m.CostUSD = s.CostUSD;
  m.NumTurns = s.NumTurns;
  m.DurationMS = s.DurationMS;
  m.ModelName = s.ModelName;
  m.ClaudeSessionID = s.ClaudeSessionID;
  m.GitBranch = s.GitBranch;
  m.ParentSessionID = s.ParentSessionID;
  m.ContextSummary = s.ContextSummary;
  m.Provider = s.Provider;
  m.ProjectID = s.ProjectID;
  m.ProjectAreaID = s.ProjectAreaID;
  m.SelectedAvatarID = s.SelectedAvatarID;
  m.OwnerUserID = s.OwnerUserID;
  m.ViewMode = s.ViewMode;
  // The end time is taken from UpdatedAt, so code that ends a session must stamp UpdatedAt before
  // building the row.
  if (s.Status == kSessionStatusEnded) m.EndedAt = s.UpdatedAt;
  // The row has no "absent" state for the error: a missing message and an empty one are both
  // stored as "".
  m.ErrorMessage = s.ErrorMessage.value_or("");
  m.OptionsJSON = MarshalStoredOptions(s.Options, connectorKey().get());
  return m;
}

// A manager without storage keeps sessions in memory only, and that counts as success rather than
// as an error.
base::Status SessionManager::saveSessionToDB(const AgentSession& session) {
  if (!storage_) return base::OkStatus();
  return storage_->SaveSession(sessionToMetadata(session));
}

// Accepts the plain Session part, so callers can copy it under mu_, release the lock and write
// from the copy.
base::Status SessionManager::updateSessionInDB(const Session& session) {
  if (!storage_) return base::OkStatus();
  return storage_->UpdateSession(sessionToMetadata(session));
}

// Copies the state under mu_, writes the copy with mu_ released, then checks whether the live
// state moved meanwhile. For example, if MessageCount is 4 in the copy and becomes 5 during the
// write, the fingerprints differ and a second pass writes 5. The session's db_write_mu keeps two
// such calls from interleaving, so an older copy cannot land after a newer one.
void SessionManager::persistSessionState(AgentSession& session) {
  if (!storage_) return;
  // Lock order exception: the session's write lock first, the manager's read lock inside it.
  std::lock_guard write_lock(session.db_write_mu);
  // Bounds the loop for a session that changes during each write; after the third write the call
  // returns without another attempt.
  constexpr int kMaxStateWrites = 3;
  for (int attempt = 0; attempt < kMaxStateWrites; ++attempt) {
    Session copy;
    {
      std::shared_lock lock(mu_);
      copy = static_cast<const Session&>(session);
    }
    // A failed write is not retried and, as the method returns nothing, shows up only in the log.
    if (auto st = updateSessionInDB(copy); !st) {
      logging::Warning("Session {}: failed to persist session state: {}", copy.ID, st.error().message());
      return;
    }
    // The lock is needed again because fingerprint() reads the live session, which other threads
    // may be changing.
    std::shared_lock lock(mu_);
    if (fingerprint(session) == fingerprint(copy)) return;
  }
}

// Passing nullopt clears the owner. Unlike the view mode and avatar setters, this leaves UpdatedAt
// alone and does not fall back to the stored row itself.
base::Status SessionManager::SetSessionOwner(std::string_view session_id, std::optional<std::string> owner_user_id) {
  Session copy;
  {
    std::unique_lock lock(mu_);
    auto session = getSessionLocked(session_id);
    // A failed lookup returns its own error before anything is changed or written.
    if (!session) return std::move(session).error();
    (*session)->OwnerUserID = std::move(owner_user_id);
    copy = static_cast<const Session&>(**session);
  }
  return updateSessionInDB(copy);
}

namespace {

// Applies `set` to the live session, or to the stored row of a session that is not live.
template <class Set>
base::Status setLiveOrStored(base::RWMutex& mu, std::map<std::string, std::shared_ptr<AgentSession>, std::less<>>& sessions,
                             SessionStorage* storage, std::string_view session_id, Set set,
                             const std::function<base::Status(const Session&)>& write_live) {
  // Filled under the lock and used after it is released, so the storage write does not hold up
  // other users of the session map.
  Session copy;
  bool live = false;
  {
    std::unique_lock lock(mu);
    if (auto it = sessions.find(session_id); it != sessions.end()) {
      set(*it->second);
      it->second->UpdatedAt = base::Time::Now();
      copy = static_cast<const Session&>(*it->second);
      live = true;
    }
  }
  if (live) return write_live(copy);
  if (storage == nullptr) return SessionNotFoundError(session_id);
  // Reached only when the session is not in the map. A failed read is reported as session not
  // found, whatever its cause.
  auto row = storage->GetSession(session_id);
  if (!row) return SessionNotFoundError(session_id);
  set(*row);
  row->UpdatedAt = base::Time::Now();
  return storage->UpdateSession(*row);
}

}  // namespace

// The setter lambda takes auto& because it is handed either a live AgentSession or a stored row;
// both must have a ViewMode member. The value is stored as given, with no check here.
base::Status SessionManager::SetSessionViewMode(std::string_view session_id, std::string view_mode) {
  return setLiveOrStored(
      mu_, sessions_, storage_.get(), session_id, [&](auto& s) { s.ViewMode = view_mode; },
      [this](const Session& s) { return updateSessionInDB(s); });
}

// Passing nullopt removes the selected avatar, in the live session or in the stored row.
base::Status SessionManager::SetSessionAvatar(std::string_view session_id, std::optional<std::int64_t> avatar_id) {
  return setLiveOrStored(
      mu_, sessions_, storage_.get(), session_id, [&](auto& s) { s.SelectedAvatarID = avatar_id; },
      [this](const Session& s) { return updateSessionInDB(s); });
}

// Writes straight to storage instead of through the queue, so the returned status is that of the
// row itself and no flush is needed for it.
base::Status SessionManager::saveMessageToDB(std::string_view session_id, std::int64_t sequence, std::string_view role,
                                             std::string content, std::string thinking,
                                             const std::optional<base::json::Value>& tool_uses,
                                             std::optional<std::string> user_id,
                                             std::optional<std::string> model_name) {
  MessageRecord r;
  r.ID = base::NewUUIDv7();
  r.SessionID = std::string(session_id);
  r.Sequence = sequence;
  r.Role = std::string(role);
  r.Content = std::move(content);
  r.ThinkingContent = std::move(thinking);
  if (tool_uses) r.ToolUses = RZ_TRY_WRAP(base::json::Marshal(*tool_uses), "failed to marshal tool uses");
  r.Timestamp = base::Time::Now();
  r.UserID = std::move(user_id);
  r.ModelName = model_name.value_or("");
  // Checked last, so tool uses are encoded even when there is no storage to receive them.
  if (!storage_) return base::OkStatus();
  return storage_->SaveMessage(r);
}

// Without a queue nothing can be waiting, so that case is a success.
base::Status SessionManager::flushMessages() {
  if (!message_queue_) return base::OkStatus();
  return message_queue_->Flush();
}

// Returns true when the message makes a row, which holds only for an assistant message with text,
// thinking or tool uses. Results, empty assistant messages and other types give false. An error
// means that the flush before a result failed or that tool uses could not be encoded.
base::Result<bool> SessionManager::persistSDKMessage(std::string_view session_id, std::int64_t sequence,
                                                     const types::MessagePtr& message) {
  const std::string& type = message->GetMessageType();
  if (type == "result") {
    const auto* result = dynamic_cast<const types::ResultMessage*>(message.get());
    if (result == nullptr) return false;
    // A turn ends with its result: its rows are stored before anyone hears of the end, and
    // a turn whose rows could not be stored does not end as if they were.
    base::Status flushed = flushMessages();
    // Taken only after the flush, so mu_ is not held while queued rows are written. The flush
    // status is kept for later instead of returned at once, because the session must take on the
    // result either way.
    std::unique_lock lock(mu_);
    auto found = getSessionLocked(session_id);
    // With the session gone there is nothing to update, and only the outcome of the flush is left
    // to report.
    if (!found) return flushed ? base::Result<bool>(false) : base::Result<bool>(flushed.error());
    AgentSession& s = **found;
    // The figures replace the earlier ones and are not added up. A result without a cost keeps the
    // previous cost.
    if (result->TotalCostUSD) s.CostUSD = *result->TotalCostUSD;
    s.NumTurns = result->NumTurns;
    s.DurationMS = result->DurationMs;
    if (result->IsError) {
      logging::Error("🚨 SDK Error detected for session {} - marking session as ended", s.ID);
      s.Status = std::string(kSessionStatusEnded);
      // Must precede sessionToMetadata(), which takes the end time from it.
      s.UpdatedAt = base::Time::Now();
      // An error result without text leaves any earlier message in place.
      if (result->Result) s.ErrorMessage = *result->Result;
      if (storage_) {
        // The row is built from the live session itself, which is sound because mu_ is held
        // exclusively here. A failed write is logged, and the session stays ended in memory.
        if (auto st = storage_->UpdateSession(sessionToMetadata(s)); !st) {
          logging::Error("Failed to persist error session state: {}", st.error().message());
        }
      }
    }
    // The first ID wins: once one is set, a later result with another ID does not replace it.
    if (!result->SessionID.empty() && s.ClaudeSessionID.empty()) {
      s.ClaudeSessionID = result->SessionID;
      logging::Debug("Extracted Claude session ID for session {}: {}", s.ID, s.ClaudeSessionID);
      // Cleared before the write below, so the row is built from the options without it.
      s.Options.HistoryReplayPending.reset();
      if (storage_) {
        if (auto st = storage_->UpdateSession(sessionToMetadata(s)); !st) {
          logging::Error("Failed to persist Claude session ID: {}", st.error().message());
        }
      }
    }
    // Comes last, so cost, status and session ID are already applied when the caller learns that
    // rows were not stored.
    if (!flushed) return base::Wrap(flushed.error(), std::string(kAnswerNotSaved));
    return false;
  }
  if (type == "assistant") {
    const auto* assistant = dynamic_cast<const types::AssistantMessage*>(message.get());
    if (assistant == nullptr) return false;
    std::string content, thinking;
    base::json::Value tool_uses;  // null until the first tool call (an array from then on)
    // Sorts the blocks by kind, which drops their order across kinds: text "A", a tool call, then
    // text "B" is stored as content "A\nB" and one tool use. Blocks of other kinds are left out.
    for (const auto& block : assistant->Content) {
      if (const auto* text = dynamic_cast<const types::TextBlock*>(block.get())) {
        appendLine(content, text->Text);
      } else if (const auto* think = dynamic_cast<const types::ThinkingBlock*>(block.get())) {
        appendLine(thinking, think->Thinking);
      } else if (const auto* use = dynamic_cast<const types::ToolUseBlock*>(block.get())) {
        base::json::Value item = base::json::Value::object();
        item["id"] = use->ID;
        item["input"] = use->Input.get();
        item["name"] = use->Name;
        tool_uses.push_back(std::move(item));
      } else if (const auto* server = dynamic_cast<const types::ServerToolUseBlock*>(block.get())) {
        base::json::Value item = base::json::Value::object();
        item["id"] = server->ID;
        item["input"] = server->Input.get();
        item["name"] = server->Name;
        // Tells a server tool call apart in the stored array, as both kinds share the same id,
        // input and name keys.
        item["server_tool"] = true;
        tool_uses.push_back(std::move(item));
      }
    }
    // Also catches a message made only of empty text blocks, since appendLine leaves the content
    // at "" for them.
    if (content.empty() && thinking.empty() && tool_uses.empty()) {
      logging::Warning("Session {}: Skipping empty assistant message (seq={}) - no text, thinking, or tool uses",
                       session_id, sequence);
      return false;
    }
    MessageRecord r;
    r.ID = base::NewUUIDv7();
    r.SessionID = std::string(session_id);
    r.Sequence = sequence;
    r.Role = "assistant";
    r.Content = std::move(content);
    r.ThinkingContent = std::move(thinking);
    // With no tool calls the field stays empty, which the rebuilding code reads as "none".
    if (!tool_uses.empty()) {
      auto encoded = base::json::Marshal(tool_uses);
      if (!encoded) {
        base::Error err = base::Wrap(encoded.error(), "failed to marshal tool uses");
        logging::Error("Failed to save assistant message to database (session={}, seq={}): {}", session_id, sequence,
                       err.message());
        // Leaves before Enqueue, so no row goes out with its tool uses missing.
        return base::Wrap(err, "failed to save assistant message");
      }
      r.ToolUses = std::move(*encoded);
    }
    // Set when the message arrives, so time spent waiting in the queue does not shift it.
    r.Timestamp = base::Time::Now();
    r.ModelName = assistant->Model;
    // Nothing is learned here about the write itself; the flush at the turn's result is where its
    // failure is reported.
    if (message_queue_) message_queue_->Enqueue(std::move(r));
    return true;
  }
  logging::Debug("Message type {} not persisted to database (session={})", type, session_id);
  return false;
}

// Works only from the records passed in and touches no session state, so it needs no lock. Output
// follows the order of the records but can be shorter, as rows with an unknown role are skipped.
std::vector<types::MessagePtr> SessionManager::reconstructMessagesForBroadcast(const std::vector<MessageRecord>& records) {
  std::vector<types::MessagePtr> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    // System rows also go out as user messages, with their content alone.
    if (r.Role == "user" || r.Role == "system") {
      auto user = std::make_shared<types::UserMessage>();
      user->Content = r.Content;
      out.push_back(std::move(user));
      continue;
    }
    if (r.Role != "assistant") {
      logging::Debug("Unknown message role: {}, skipping reconstruction", r.Role);
      continue;
    }
    auto assistant = std::make_shared<types::AssistantMessage>();
    assistant->Model = r.ModelName;
    // Blocks are rebuilt in a fixed order of text, thinking, tool uses, because the row does not
    // hold the original one. Empty fields produce no block.
    if (!r.Content.empty()) {
      auto text = std::make_shared<types::TextBlock>();
      text->Type = "text";
      text->Text = r.Content;
      assistant->Content.push_back(std::move(text));
    }
    if (!r.ThinkingContent.empty()) {
      auto think = std::make_shared<types::ThinkingBlock>();
      think->Type = "thinking";
      think->Thinking = r.ThinkingContent;
      assistant->Content.push_back(std::move(think));
    }
    if (!r.ToolUses.empty()) {
      auto parsed = base::json::Parse(r.ToolUses);
      // Unreadable tool uses cost only themselves: the text and thinking already added are still
      // sent. The fixed text below covers JSON that parses but is not an array.
      if (!parsed || !parsed->is_array()) {
        logging::Warning("Failed to unmarshal tool uses for message {}: {}", r.ID,
                         parsed ? std::string("json: cannot unmarshal into []map[string]interface {}")
                                : parsed.error().message());
      } else {
        for (const auto& item : *parsed) {
          if (!item.is_object()) continue;
          auto use = std::make_shared<types::ToolUseBlock>();
          use->Type = "tool_use";
          // A key that is missing or of the wrong type leaves the block's default in place, and
          // the block is still added.
          if (auto it = item.find("id"); it != item.end() && it->is_string()) use->ID = it->get<std::string>();
          if (auto it = item.find("name"); it != item.end() && it->is_string()) use->Name = it->get<std::string>();
          if (auto it = item.find("input"); it != item.end() && it->is_object()) use->Input = *it;
          assistant->Content.push_back(std::move(use));
        }
      }
    }
    out.push_back(std::move(assistant));
  }
  return out;
}

}  // namespace rezaza::server::agents
