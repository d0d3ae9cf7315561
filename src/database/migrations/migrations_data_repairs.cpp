// Data repairs: faults that older versions left in stored rows, mended once per file.

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/try.h"
#include "database/migrations/migration_steps.h"
#include "database/migrations/migrations.h"

namespace rezaza::database::migrations::steps {
namespace {

// A table and column that hold bearer tokens.
struct TokenColumn {
  std::string_view table;
  std::string_view column;
};

base::Status hashTokenColumn(sql::Tx& tx, const TokenColumn& c) {
  // The names come from the fixed list of the caller, never from stored data.
  auto rows = RZ_TRY_WRAP(tx.Query(fmt::format("SELECT {} FROM {}", c.column, c.table)),
                          fmt::format("failed to read {}.{}", c.table, c.column));
  std::vector<std::string> tokens;
  for (const auto& row : rows) {
    auto value = RZ_TRY_WRAP(row.Get<std::optional<std::string>>(0),
                             fmt::format("failed to scan {}.{}", c.table, c.column));
    if (value && !value->empty()) tokens.push_back(std::move(*value));
  }
  RZ_TRY(rows.Err());
  rows.Close();
  const std::string update = fmt::format("UPDATE {0} SET {1} = ? WHERE {1} = ?", c.table, c.column);
  for (const std::string& token : tokens) {
    RZ_TRY_WRAP(tx.Exec(update, base::Sha256Hex(token), token), fmt::format("failed to hash {}.{}", c.table, c.column));
  }
  return base::OkStatus();
}

// Who-wrote-it columns of memories and skills, and how the rows that agents wrote before
// the columns existed are found.
struct ProvenanceTable {
  std::string_view table;
  std::string_view index_sql;
  std::string_view backfill_sql;
};

constexpr std::string_view kProvenanceColumns[][2] = {
    {"created_by", "TEXT NOT NULL DEFAULT 'user'"},
    {"status", "TEXT NOT NULL DEFAULT 'approved'"},
    {"reviewed_by", "TEXT"},
    {"reviewed_at", "TIMESTAMP"},
};

base::Status addProvenance(sql::Tx& tx, const ProvenanceTable& t) {
  bool status_added = false;
  for (const auto& [column, declaration] : kProvenanceColumns) {
    bool present = RZ_TRY_WRAP(ColumnExists(tx, t.table, column), fmt::format("failed to check {}.{}", t.table, column));
    if (present) continue;
    // Table, column and declaration are the fixed texts above.
    RZ_TRY_WRAP(tx.ExecScript(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", t.table, column, declaration)),
                fmt::format("failed to add {}.{}", t.table, column));
    if (column == "status") status_added = true;
  }
  RZ_TRY_WRAP(tx.ExecScript(t.index_sql), fmt::format("failed to index {}.status", t.table));
  if (status_added) RZ_TRY_WRAP(tx.ExecScript(t.backfill_sql), fmt::format("failed to backfill {} provenance", t.table));
  return base::OkStatus();
}

}  // namespace

base::Status FixMessageSequences(sql::Tx& tx, const MigrationPrint&) {
  auto count_row = tx.QueryRow("SELECT COUNT(*) FROM agent_messages");
  if (!count_row) return base::OkStatus();
  auto count = count_row->Get<std::int64_t>(0);
  if (!count || *count == 0) return base::OkStatus();

  RZ_TRY_WRAP(tx.ExecScript("CREATE TEMP TABLE temp_sequences AS "
                            "SELECT id, ROW_NUMBER() OVER (PARTITION BY session_id "
                            "ORDER BY timestamp ASC, sequence ASC) AS new_sequence FROM agent_messages"),
              "failed to create temp sequences table");
  RZ_TRY_WRAP(tx.ExecScript("UPDATE agent_messages SET sequence = "
                            "(SELECT t.new_sequence FROM temp_sequences t WHERE t.id = agent_messages.id)"),
              "failed to update message sequences");
  RZ_TRY_WRAP(tx.ExecScript("UPDATE agent_sessions SET message_count = "
                            "(SELECT MAX(m.sequence) FROM agent_messages m WHERE m.session_id = agent_sessions.id) "
                            "WHERE id IN (SELECT DISTINCT session_id FROM agent_messages)"),
              "failed to update session message counts");
  RZ_TRY_WRAP(tx.ExecScript("DROP TABLE temp_sequences"), "failed to drop temp sequences table");
  return base::OkStatus();
}

base::Status DeduplicateMessages(sql::Tx& tx, const MigrationPrint&) {
  RZ_TRY_WRAP(tx.ExecScript(R"SQL(
DELETE FROM agent_messages WHERE id IN (
    SELECT id FROM (
        SELECT id, ROW_NUMBER() OVER (
            PARTITION BY session_id, sequence, role
            ORDER BY LENGTH(COALESCE(content, '')) + LENGTH(COALESCE(thinking_content, ''))
                         + LENGTH(COALESCE(tool_uses, '')) DESC,
                     timestamp ASC
        ) AS keep_rank
        FROM agent_messages
    ) WHERE keep_rank > 1
))SQL"),
              "failed to deduplicate agent_messages");
  RZ_TRY_WRAP(tx.ExecScript("CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_messages_unique_seq "
                            "ON agent_messages(session_id, sequence, role)"),
              "failed to create unique index on agent_messages");
  return base::OkStatus();
}

base::Status migrateRemoveSessionOrphans(sql::Tx& tx, const MigrationPrint& print) {
  auto counted = [&](std::string_view table, const base::Result<sql::ExecResult>& result) {
    if (result && result->rows_affected > 0) {
      AddOrphanCount(result->rows_affected);
      print(fmt::format("  removed {} orphaned {} rows\n", result->rows_affected, table));
    }
  };

  auto history = tx.Exec(
      "DELETE FROM terminal_history WHERE terminal_session_id NOT IN ("
      "SELECT t.id FROM terminal_sessions t JOIN agent_sessions s ON s.id = t.agent_session_id)");
  if (!history) return base::Wrap(history.error(), "failed to delete orphaned terminal_history rows");
  counted("terminal_history", history);

  struct Owned {
    std::string_view table;
    std::string_view column;
  };
  constexpr Owned kOwned[] = {
      {"agent_model_switches", "session_id"}, {"agent_messages", "session_id"},
      {"background_agents", "parent_session_id"}, {"session_connectors", "session_id"},
      {"agent_handovers", "source_session_id"}, {"terminal_sessions", "agent_session_id"},
      {"session_digests", "session_id"},
  };
  for (const Owned& o : kOwned) {
    auto deleted = tx.Exec(fmt::format(
        "DELETE FROM {0} WHERE NOT EXISTS (SELECT 1 FROM agent_sessions s WHERE s.id = {0}.{1})", o.table, o.column));
    if (!deleted) return base::Wrap(deleted.error(), fmt::format("failed to delete orphaned {} rows", o.table));
    counted(o.table, deleted);
  }

  for (std::string_view index : {"idx_agent_messages_session", "idx_agent_messages_timestamp"}) {
    RZ_TRY_WRAP(tx.ExecScript(fmt::format("DROP INDEX IF EXISTS {}", index)), fmt::format("failed to drop {}", index));
  }
  return base::OkStatus();
}

base::Status migrateDropMessageSequenceIndex(sql::Tx& tx, const MigrationPrint&) {
  // The unique (session_id, sequence, role) index serves every lookup and order by session
  // and sequence; a second index led by the same columns only costs each insert a page.
  RZ_TRY_WRAP(tx.ExecScript("DROP INDEX IF EXISTS idx_agent_messages_sequence"),
              "failed to drop idx_agent_messages_sequence");
  return base::OkStatus();
}

base::Status migrateHashBearerTokens(sql::Tx& tx, const MigrationPrint&) {
  constexpr TokenColumn kColumns[] = {
      {"user_sessions", "token"}, {"mfa_temporary_tokens", "token"}, {"agent_handovers", "handover_token"}};
  for (const TokenColumn& c : kColumns) RZ_TRY(hashTokenColumn(tx, c));
  return base::OkStatus();
}

base::Status migrateReviewProvenance(sql::Tx& tx, const MigrationPrint&) {
  RZ_TRY(addProvenance(tx, {.table = "memories",
                            .index_sql = "CREATE INDEX IF NOT EXISTS idx_memories_status ON memories(status)",
                            .backfill_sql = "UPDATE memories SET created_by = 'agent:' || "
                                            "COALESCE(NULLIF(session_id, ''), 'unknown'), status = 'pending' "
                                            "WHERE source = 'agent'"}));
  RZ_TRY(addProvenance(tx, {.table = "skills",
                            .index_sql = "CREATE INDEX IF NOT EXISTS idx_skills_status ON skills(status)",
                            .backfill_sql = "UPDATE skills SET created_by = 'agent:unknown', status = 'pending' "
                                            "WHERE (path IS NULL OR path = '') AND "
                                            "instr(body, 'This skill was created from a session workflow.') > 0"}));
  return base::OkStatus();
}

}  // namespace rezaza::database::migrations::steps
