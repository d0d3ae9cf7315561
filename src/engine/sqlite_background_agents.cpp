// Background-agent rows of the SQLite session store.
#include <cstdio>

#include <fmt/format.h>

#include "base/json.h"
#include "base/try.h"
#include "base/uuid.h"
#include "database/sql/time_column.h"
#include "engine/sqlite_session_storage.h"

#include <nlohmann/json.hpp>

namespace rezaza::server::agents {

namespace internal {

// Stores the lines as one JSON array, so {"a", "b"} becomes ["a","b"]. An empty list gives empty
// text instead of "[]", and so does a list that cannot be marshalled: the agent's row is then
// still written, without these lines.
std::string EncodeRecentOutput(const std::vector<std::string>& lines) {
  if (lines.empty()) return "";
  base::json::Value arr = base::json::Value::array();
  for (const auto& line : lines) arr.push_back(line);
  auto text = base::json::Marshal(arr);
  return text.ok() ? std::move(*text) : std::string();
}

// Reverses EncodeRecentOutput and is all or nothing: text that does not parse, a value that is not
// an array or a single element that is not a string gives an empty list. ["a",1] therefore yields
// nothing, not {"a"}.
std::vector<std::string> DecodeRecentOutput(std::string_view text) {
  if (text.empty()) return {};
  auto value = base::json::Parse(text);
  if (!value.ok() || !value->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : *value) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace internal

namespace {
namespace db = database;
}  // namespace

// On a unique-key conflict SQLite deletes the old row before inserting, so nothing of it survives
// and `a` has to be complete. The bound values follow the column list one for one; a new column
// needs its name, its placeholder and its value at the same position.
base::Status SQLiteSessionStorage::SaveBackgroundAgent(const BackgroundAgent& a) {
  auto res = db_.Exec(
      "INSERT OR REPLACE INTO background_agents (agent_id, parent_session_id, subagent_type, description, status, "
      "progress, last_output, output_lines, error_message, created_at, updated_at, completed_at, recent_output, "
      "parent_agent_id, background) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      a.AgentID, a.ParentSessionID, a.SubagentType, a.Description, a.Status, a.Progress, a.LastOutput, a.OutputLines,
      a.ErrorMessage, db::sql::StoredTimeText(a.CreatedAt), db::sql::StoredTimeText(a.UpdatedAt), db::sql::StoredTimeText(a.CompletedAt),
      internal::EncodeRecentOutput(a.RecentOutput), a.ParentAgentID, a.Background);
  if (!res) return base::Wrap(res.error(), "failed to save background agent");
  return base::OkStatus();
}

// Writes only what changes while an agent runs; the parent session, type, description and creation
// time stay as first saved. An agent_id without a row changes nothing and still returns OK. The id
// is bound last because its placeholder stands in the WHERE clause.
base::Status SQLiteSessionStorage::UpdateBackgroundAgent(const BackgroundAgent& a) {
  auto res = db_.Exec(
      "UPDATE background_agents SET status = ?, progress = ?, last_output = ?, output_lines = ?, error_message = ?, "
      "updated_at = ?, completed_at = ?, recent_output = ?, parent_agent_id = ?, background = ? WHERE agent_id = ?",
      a.Status, a.Progress, a.LastOutput, a.OutputLines, a.ErrorMessage, db::sql::StoredTimeText(a.UpdatedAt),
      db::sql::StoredTimeText(a.CompletedAt), internal::EncodeRecentOutput(a.RecentOutput), a.ParentAgentID, a.Background,
      a.AgentID);
  if (!res) return base::Wrap(res.error(), "failed to update background agent");
  return base::OkStatus();
}

// Returns the session's agents oldest first. It is strict: one row that cannot be scanned, or
// whose parent id is no UUID, fails the whole call instead of being dropped from the list.
base::Result<std::vector<BackgroundAgent>> SQLiteSessionStorage::GetBackgroundAgentsForSession(
    std::string_view session_id) {
  auto rows = db_.Query(
      "SELECT agent_id, parent_session_id, subagent_type, description, status, progress, last_output, output_lines, "
      "error_message, created_at, updated_at, completed_at, recent_output, parent_agent_id, background "
      "FROM background_agents WHERE parent_session_id = ? ORDER BY created_at ASC",
      session_id);
  if (!rows) return base::Wrap(rows.error(), "failed to get background agents");
  std::vector<BackgroundAgent> out;
  for (const db::sql::RowReader& row : *rows) {
    BackgroundAgent a;
    // These columns may be NULL, so they are read through optionals and turned into empty text, an
    // empty list or false below.
    std::optional<std::string> last_output, error_message, recent, parent_agent;
    std::optional<bool> background;
    // The targets stand in the order of the SELECT list; the two must change together.
    if (auto st = row.Scan(a.AgentID, a.ParentSessionID, a.SubagentType, a.Description, a.Status, a.Progress,
                           last_output, a.OutputLines, error_message, a.CreatedAt, a.UpdatedAt, a.CompletedAt, recent,
                           parent_agent, background);
        !st) {
      return base::Wrap(st.error(), "failed to scan background agent");
    }
    auto parent = base::ParseUUID(a.ParentSessionID);
    if (!parent) return base::Wrap(parent.error(), "invalid parent session ID");
    a.ParentSessionID = std::move(*parent);
    a.LastOutput = last_output.value_or("");
    a.ErrorMessage = error_message.value_or("");
    a.RecentOutput = internal::DecodeRecentOutput(recent.value_or(""));
    a.ParentAgentID = parent_agent.value_or("");
    a.Background = background.value_or(false);
    out.push_back(std::move(a));
  }
  // Asked after the loop, because a read that breaks off midway would otherwise pass for a shorter
  // but complete list.
  if (auto st = rows->Err(); !st) return base::Wrap(st.error(), "error iterating background agents");
  return out;
}

base::Status SQLiteSessionStorage::DeleteBackgroundAgentsForSession(std::string_view session_id) {
  auto res = db_.Exec("DELETE FROM background_agents WHERE parent_session_id = ?", session_id);
  if (!res) return base::Wrap(res.error(), "failed to delete background agents");
  return base::OkStatus();
}

// Counts all sessions in one grouped query. Rows with the statuses running, completed, running
// give Total 3 and Running 2. A session without agents has no group and so no key in the map;
// callers must take a missing key as zero.
base::Result<std::map<std::string, SubagentCounts>> SQLiteSessionStorage::CountBackgroundAgentsBySession() {
  auto rows = db_.Query(
      "SELECT parent_session_id, COUNT(*), COALESCE(SUM(CASE WHEN status = 'running' THEN 1 ELSE 0 END), 0) "
      "FROM background_agents GROUP BY parent_session_id");
  if (!rows) return base::Wrap(rows.error(), "failed to count background agents");
  std::map<std::string, SubagentCounts> out;
  for (const db::sql::RowReader& row : *rows) {
    std::string id;
    SubagentCounts counts;
    if (auto st = row.Scan(id, counts.Total, counts.Running); !st) {
      return base::Wrap(st.error(), "failed to scan background agent counts");
    }
    auto canonical = base::ParseUUID(id);
    // A malformed id is skipped here, so that one bad row does not cost every other session its
    // counts.
    if (!canonical) continue;
    out[*canonical] = counts;
  }
  if (auto st = rows->Err(); !st) return std::move(st).error();
  return out;
}

// Renumbers each session's messages 1, 2, 3 and so on by timestamp, with the old sequence deciding
// between equal timestamps, then brings the sessions' message counts in line. Sequences 1, 4, 9 in
// time order become 1, 2, 3: the first row is not touched, the others pass through -2 and -3. It
// all happens in one transaction.
base::Status SQLiteSessionStorage::FixMessageSequences() {
  auto tx = db_.Begin();
  if (!tx) return base::Wrap(tx.error(), "failed to begin transaction");
  // Every early return rolls the transaction back.
  RZ_TRY_WRAP(tx->ExecScript("CREATE TEMP TABLE IF NOT EXISTS temp_sequences AS SELECT id, ROW_NUMBER() OVER "
                             "(PARTITION BY session_id ORDER BY timestamp ASC, sequence ASC) AS new_sequence "
                             "FROM agent_messages"),
              "failed to create temp sequences table");
  // Moved rows pass through negative numbers first, so that no intermediate state collides
  // with another row's (session, sequence, role) under the unique index.
  auto moved = RZ_TRY_WRAP(tx->Exec("UPDATE agent_messages SET sequence = -(SELECT t.new_sequence FROM "
                                    "temp_sequences t WHERE t.id = agent_messages.id) WHERE id IN (SELECT t.id FROM "
                                    "temp_sequences t WHERE t.new_sequence != agent_messages.sequence)"),
                           "failed to update message sequences");
  // New numbers start at 1, so a row stored with a negative sequence was itself among the moved
  // ones. Every negative value found here is thus a moved row's new number, and flipping the sign
  // finishes the move.
  RZ_TRY_WRAP(tx->Exec("UPDATE agent_messages SET sequence = -sequence WHERE sequence < 0"),
              "failed to update message sequences");
  // After renumbering, a session's highest sequence equals its number of messages. The WHERE
  // leaves out sessions without messages, for which MAX would write NULL.
  RZ_TRY_WRAP(tx->ExecScript("UPDATE agent_sessions SET message_count = (SELECT MAX(m.sequence) FROM agent_messages "
                             "m WHERE m.session_id = agent_sessions.id) WHERE id IN (SELECT DISTINCT session_id "
                             "FROM agent_messages)"),
              "failed to update session message counts");
  // A temporary table lives as long as its connection. If it stayed, the CREATE ... IF NOT EXISTS
  // of a later run on that connection would keep the old numbers.
  RZ_TRY_WRAP(tx->ExecScript("DROP TABLE temp_sequences"), "failed to drop temp sequences table");
  RZ_TRY_WRAP(tx->Commit(), "failed to commit transaction");
  // Counts the rows of the first update, the ones whose number changed, and is printed only once
  // the commit has succeeded.
  if (moved.rows_affected > 0) {
    std::fputs(fmt::format("Fixed sequence numbers for {} messages\n", moved.rows_affected).c_str(), stdout);
  }
  return base::OkStatus();
}

}  // namespace rezaza::server::agents
