// The record each model switch leaves beside its notice: stored with the switch, filled with
// a preview of what the next prompt will carry, made final with what that prompt sent, and
// read back with the state it is in. Also the prompt backends that give the Claude path its
// share of a switch.
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_codec.h"
#include "base/try.h"
#include "base/uuid.h"
#include "database/sql/sql_error.h"
#include "database/sql/time_column.h"
#include "engine/agent_session.h"
#include "engine/direct_tools.h"
#include "engine/model_switch.h"
#include "engine/session_manager.h"
#include "engine/sqlite_session_storage.h"
#include "engine/stored_options.h"
#include "llmclient/types.h"
#include "logging/logger.h"

namespace rezaza::server::agents {

namespace {

namespace json = base::json;
namespace sql = database::sql;

// The preview fills only a record that has no context yet.
constexpr std::string_view kSavePreview =
    "UPDATE agent_model_switches SET context = ?1, format = ?2, preview = 1 WHERE message_id = ?3 AND context IS NULL";
// The capture picks the session's latest switch below the sequence and makes it final, only
// while it holds nothing or a preview and its mode carries a context, in one statement.
constexpr std::string_view kCaptureContext = R"SQL(
UPDATE agent_model_switches SET context = ?1, format = ?2, preview = 0
WHERE message_id = (
    SELECT s.message_id FROM agent_model_switches s JOIN agent_messages m ON m.id = s.message_id
    WHERE s.session_id = ?3 AND (?4 <= 0 OR m.sequence < ?4)
    ORDER BY m.sequence DESC, m.rowid DESC LIMIT 1)
  AND (context IS NULL OR preview = 1) AND history_mode IN ('replayed', 'rebuilt')
)SQL";
// The switch's message with its record, if any, and whether a later switch followed it.
constexpr std::string_view kReadSwitch = R"SQL(
SELECT m.content, m.sequence, s.message_id IS NOT NULL, COALESCE(s.history_mode, ''), s.context,
       COALESCE(s.format, ''), COALESCE(s.preview, 0),
       EXISTS (SELECT 1 FROM agent_messages l
               WHERE l.session_id = m.session_id AND l.role = 'system' AND l.sequence > m.sequence
                 AND substr(l.content, 1, length(?3)) = ?3)
FROM agent_messages m LEFT JOIN agent_model_switches s ON s.message_id = m.id
WHERE m.id = ?1 AND m.session_id = ?2 AND m.role = 'system'
)SQL";
// Counts user and assistant rows but not system ones, so switch notices, which persistModelSwitch
// stores as system rows, do not add to the number of omitted records.
constexpr std::string_view kCountHistoryRows =
    "SELECT COUNT(*) FROM agent_messages WHERE session_id = ?1 AND role IN ('user', 'assistant') AND sequence < ?2";

}  // namespace

// The manager's own backends with model switching's share: the Claude path's replay prefix
// over the manager's stored conversation and the record of what a prompt sent.
class SessionPromptBackends final : public PromptBackends {
 public:
  // Keeps a plain reference to the manager and builds the engine's own backends over the same one.
  // Calls without a share in switching go to engine_ unchanged; the replay prefix and the capture
  // go to the manager.
  explicit SessionPromptBackends(SessionManager& manager)
      : manager_(manager), engine_(EnginePromptBackends(manager)) {}

  base::Status SendPromptCodexInputs(const std::shared_ptr<AgentSession>& session, std::vector<CodexInput> inputs,
                                     std::function<void()> cleanup, std::int64_t sequence) override {
    return engine_->SendPromptCodexInputs(session, std::move(inputs), std::move(cleanup), sequence);
  }
  base::Result<std::pair<std::vector<CodexInput>, std::function<void()>>> CodexInputsFromContent(
      const std::vector<ContentBlock>& blocks) override {
    return engine_->CodexInputsFromContent(blocks);
  }
  base::Status SendPromptDirect(const std::shared_ptr<AgentSession>& session, const std::string& prompt,
                                std::int64_t sequence) override {
    return engine_->SendPromptDirect(session, prompt, sequence);
  }
  // `sequence` bounds the transcript from above: rows at or past it are left out, so a prompt
  // already stored under that sequence is not replayed ahead of itself.
  std::string HistoryReplayPrefix(const std::shared_ptr<AgentSession>& session, std::int64_t sequence) override {
    return manager_.historyReplayPrefix(session->ID, sequence);
  }
  // Passes on what the prompt carried. An empty `replayed` changes nothing, as
  // captureModelSwitchContext returns at once for it.
  void CaptureModelSwitchContext(const std::shared_ptr<AgentSession>& session, std::int64_t sequence,
                                 const std::string& replayed, std::string_view format) override {
    manager_.captureModelSwitchContext(session->ID, sequence, replayed, format);
  }

 private:
  // Not owned: the manager has to outlive this object, and engine_ is built over the same manager.
  SessionManager& manager_;
  std::shared_ptr<PromptBackends> engine_;
};

std::shared_ptr<PromptBackends> NewSessionPromptBackends(SessionManager& manager) {
  return std::make_shared<SessionPromptBackends>(manager);
}

// The mode, status and format are written even when empty, so a notice without a record still
// gives all three keys: status "unavailable" beside an empty mode and format.
json::Value ModelSwitchContextJSON(const ModelSwitchContext& c) {
  json::Value out = json::Value::object();
  if (c.OmittedRecords != 0) out["omitted_records"] = c.OmittedRecords;
  out["history_mode"] = c.HistoryMode;
  out["status"] = c.Status;
  if (!c.Context.empty()) out["context"] = c.Context;
  out["format"] = c.Format;
  return out;
}

// Stores the changed session row, the notice and the switch record in one transaction, so a reader
// finds all three or none. Returns the notice's message id, which previewModelSwitchContext needs
// to find the record again.
base::Result<std::string> SessionManager::persistModelSwitch(const Session& record, const std::string& notice,
                                                             std::string_view mode) {
  const std::string message_id = base::NewUUIDv7();
  // Encoded before the transaction begins, so options that cannot be encoded end the switch with
  // nothing written. An empty text is the sign of that failure.
  const std::string options = MarshalStoredOptions(record.Options, connectorKey().get());
  if (options.empty()) return base::Error("failed to encode session options");
  auto tx = RZ_TRY(db_.Begin());
  const std::string now = sql::StoredTimeText(record.UpdatedAt);
  auto updated = RZ_TRY(tx.Exec(
      "UPDATE agent_sessions SET model_name = ?, provider = ?, options = ?, claude_session_id = ?, "
      "message_count = ?, updated_at = ? WHERE id = ?",
      record.ModelName, record.Provider, options, record.ClaudeSessionID, record.MessageCount, now, record.ID));
  // The update names the session by id, so any count but 1 means there is no such row. Returning
  // here, ahead of Commit, keeps a notice from being stored for a session that does not exist.
  if (updated.rows_affected != 1) return SessionNotFoundError(record.ID);
  // The notice takes record.MessageCount as its sequence, the same value just written to
  // message_count: with a count of 7 the notice is row 7. The caller therefore has to count the
  // notice in before it calls.
  RZ_TRY(tx.Exec("INSERT INTO agent_messages (id, session_id, sequence, role, content, timestamp) "
                 "VALUES (?, ?, ?, 'system', ?, ?)",
                 message_id, record.ID, record.MessageCount, notice, now));
  // Shares its id with the notice, which is what kReadSwitch and kCaptureContext join on. No
  // context is written yet; the preview or the capture fills it in later.
  RZ_TRY(tx.Exec("INSERT INTO agent_model_switches (message_id, session_id, history_mode) VALUES (?, ?, ?)",
                 message_id, record.ID, mode));
  RZ_TRY(tx.Commit());
  return message_id;
}

// Works out what the next prompt would carry if it were sent now. Every failure just leaves the
// record without a preview, since the switch itself is already stored and does not depend on it.
void SessionManager::previewModelSwitchContext(const std::string& session_id, std::string_view mode,
                                               std::int64_t before_sequence, const std::string& message_id) {
  if (!db_.valid()) return;
  std::string context;
  std::string_view format;
  if (mode == kHistoryRebuilt) {
    auto history = buildDirectConversationHistory(session_id, before_sequence);
    if (!history) return;
    auto encoded = llmclient::MarshalMessages(*history, "  ");
    if (!encoded) return;
    context = std::move(*encoded);
    format = "json";
  } else if (mode == kHistoryReplayed) {
    // The text includes the conversation_history frame, as the prompt would carry it. It is empty
    // when there is nothing to replay or the transcript could not be built.
    context = historyReplayPrefix(session_id, before_sequence);
    format = "text";
  }
  // Also the way out for the modes that carry no context, resumed and none, which fill nothing
  // above. Writing an empty text would make the context non-null and turn "pending" into
  // "preview".
  if (context.empty()) return;
  if (auto saved = db_.Exec(kSavePreview, context, format, message_id); !saved) {
    logging::Warning("Failed to save switch context preview for session {}: {}", session_id,
                     saved.error().message());
  }
}

// Replaces a preview with what was really sent. With switches at sequences 4 and 9, a prompt at 12
// picks the one at 9. If that one is already final nothing changes: the row is chosen before its
// state is tested, so the update does not fall back to 4. A `before_sequence` of 0 or less lifts
// the bound.
void SessionManager::captureModelSwitchContext(const std::string& session_id, std::int64_t before_sequence,
                                               const std::string& context, std::string_view format) {
  if (!db_.valid() || context.empty()) return;
  if (auto saved = db_.Exec(kCaptureContext, context, format, session_id, before_sequence); !saved) {
    logging::Warning("Failed to save switch context for session {}: {}", session_id, saved.error().message());
  }
}

// Derives the status from the record at each read instead of storing it; the order of the tests
// below decides which status wins when several would fit.
base::Result<ModelSwitchContext> SessionManager::GetModelSwitchContext(std::string_view session_id,
                                                                       std::string_view message_id) {
  if (!db_.valid()) return base::Error("database not initialized");
  auto row = RZ_TRY(db_.QueryRow(kReadSwitch, message_id, session_id, kModelSwitchPrefix));
  std::string content, mode, format;
  std::int64_t sequence = 0, preview = 0;
  bool has_record = false, superseded = false;
  std::optional<std::string> stored;
  RZ_TRY(row.Scan(content, sequence, has_record, mode, stored, format, preview, superseded));
  // An ordinary system message is answered like an id that does not exist.
  if (!content.starts_with(kModelSwitchPrefix)) return sql::NoRowsError();

  ModelSwitchContext out{.HistoryMode = mode, .Status = "unavailable", .Format = format};
  const bool is_preview = preview != 0;
  // A rebuilt history holds at most kDirectHistoryRows rows, so what lies beyond is reported as
  // omitted: three rows over the bound give 3. Without a record the mode reads as empty and this
  // step is skipped.
  if (mode == kHistoryRebuilt && is_preview) {
    auto counted = RZ_TRY(db_.QueryRow(kCountHistoryRows, session_id, sequence));
    std::int64_t count = 0;
    RZ_TRY(counted.Scan(count));
    if (count > kDirectHistoryRows) out.OmittedRecords = count - kDirectHistoryRows;
  }
  // The notice exists but no record came with it, so the status stays "unavailable".
  if (!has_record) return out;
  // Tested first, so a context that was sent stays "sent" even after a later switch. `stored` is
  // empty for a NULL context, which keeps "nothing yet" apart from a stored text.
  if (stored && !is_preview) {
    out.Status = "sent";
    out.Context = *stored;
  } else if (mode == kHistoryResumed) {
    out.Status = "resumed";
    if (stored) {
      // Neither the preview nor the capture writes for a resumed switch, so the conversation below
      // the notice is put together at read time. If that fails or gives no entry, the status is
      // still "resumed", with no context.
      out.Context = *stored;
    } else if (auto transcript = buildConversationTranscript(std::string(session_id), sequence, kTranscriptBudgetBytes);
               transcript && transcript->second > 0) {
      out.Context = std::move(transcript->first);
    }
  } else if (mode == kHistoryNone) {
    out.Status = "empty";
  } else if (superseded) {
    out.Status = "superseded";
  } else if (!stored) {
    out.Status = "pending";
  } else {
    out.Status = "preview";
    out.Context = *stored;
  }
  return out;
}

}  // namespace rezaza::server::agents
