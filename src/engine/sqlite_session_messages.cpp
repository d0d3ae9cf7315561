// Message rows of the SQLite session store: the merging upsert, pages and counts.
#include "engine/sqlite_session_storage.h"

#include <algorithm>
#include <bit>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/time_value.h"
#include "base/try.h"
#include "base/uuid.h"
#include "database/sql/sql_error.h"
#include "database/sql/time_column.h"

namespace rezaza::server::agents {

namespace {

namespace db = database;

// The upsert: a second write under the same (session, sequence, role) keeps the longer
// texts, the longer tool uses and the larger token count, and leaves the rest as stored.
// Assistant rows without provider or model take the session row's (the model from the
// options when the row names none).
constexpr std::string_view kUpsertMessage = R"SQL(
INSERT INTO agent_messages (id, session_id, sequence, role, content, thinking_content, tool_uses,
                            timestamp, tokens_used, user_id, provider, model_name)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10,
  CASE WHEN ?4 = 'assistant' THEN COALESCE(NULLIF(?11, ''),
       (SELECT provider FROM agent_sessions WHERE id = ?2)) END,
  CASE WHEN ?4 = 'assistant' THEN COALESCE(NULLIF(?12, ''),
       (SELECT COALESCE(NULLIF(model_name, ''),
                        CASE WHEN json_valid(options) THEN json_extract(options, '$.model') END)
          FROM agent_sessions WHERE id = ?2)) END)
ON CONFLICT(session_id, sequence, role) DO UPDATE SET
  content = CASE WHEN length(excluded.content) > length(agent_messages.content)
                 THEN excluded.content ELSE agent_messages.content END,
  thinking_content = CASE WHEN length(COALESCE(excluded.thinking_content, '')) >
                               length(COALESCE(agent_messages.thinking_content, ''))
                          THEN excluded.thinking_content ELSE agent_messages.thinking_content END,
  tool_uses = CASE WHEN excluded.tool_uses IS NOT NULL AND
                        (agent_messages.tool_uses IS NULL OR
                         length(agent_messages.tool_uses) < length(excluded.tool_uses))
                   THEN excluded.tool_uses ELSE agent_messages.tool_uses END,
  tokens_used = MAX(COALESCE(agent_messages.tokens_used, 0), COALESCE(excluded.tokens_used, 0)))SQL";

// scanMessage reads these 17 columns by position, so the order here and in its Scan call must
// match. The computed columns need their aliases because GetLatestMessages wraps the query in a
// subselect.
constexpr std::string_view kMessageColumns =
    "m.id, m.session_id, m.sequence, m.role, m.content, m.thinking_content, m.tool_uses, m.timestamp, "
    "m.tokens_used, COALESCE(m.user_uuid, m.user_id) AS user_ref, u.username, u.email, u.avatar_id, "
    "av.name AS avatar_name, av.color AS avatar_color, COALESCE(m.provider, '') AS provider, "
    "COALESCE(m.model_name, '') AS model_name";
// A message with a user_uuid is joined by user id, one without by username. The left joins keep
// messages whose user or avatar is not found; the joined columns are then NULL.
constexpr std::string_view kMessageJoins =
    "FROM agent_messages m "
    "LEFT JOIN users u ON (m.user_uuid IS NOT NULL AND u.id = m.user_uuid) OR "
    "(m.user_uuid IS NULL AND u.username = m.user_id) "
    "LEFT JOIN avatars av ON av.id = u.avatar_id";

// Takes any Querier, so the same write runs on its own or inside a transaction. The content is
// capped before it is bound, so the merge compares the length of the capped text with what is
// stored. Errors go back without a prefix; the callers add it.
base::Status execUpsert(db::sql::Querier& q, const MessageRecord& r) {
  const std::string content = internal::CapContent(r.Content, internal::ContentLimit(r.Role, r.Content));
  // Empty tool uses are bound as NULL, which the merge tests for: a later write without tool uses
  // leaves the stored ones alone.
  std::optional<std::string_view> tool_uses;
  if (!r.ToolUses.empty()) tool_uses = r.ToolUses;
  auto res = q.Exec(kUpsertMessage, r.ID, r.SessionID, r.Sequence, r.Role, content, r.ThinkingContent, tool_uses,
                    db::sql::StoredTimeText(r.Timestamp), r.TokensUsed, r.UserID, r.Provider, r.ModelName);
  if (!res) return std::move(res).error();
  return base::OkStatus();
}

// Whether a page's ids must parse as UUIDs and are returned in parsed form (GetMessages), or are
// passed on just as the row holds them (GetLatestMessages).
enum class IdCheck { kValidate, kAsStored };

base::Status scanMessage(const db::sql::RowReader& row, MessageRecord& m, IdCheck check) {
  // These three may be NULL in the table; they become empty text and 0 below.
  std::optional<std::string> thinking, tool_uses;
  std::optional<std::int64_t> tokens;
  RZ_TRY(row.Scan(m.ID, m.SessionID, m.Sequence, m.Role, m.Content, thinking, tool_uses, m.Timestamp, tokens,
                  m.UserID, m.Username, m.Email, m.AvatarID, m.AvatarName, m.AvatarColor, m.Provider, m.ModelName));
  if (check == IdCheck::kValidate) {
    auto id = base::ParseUUID(m.ID);
    if (!id) return base::Wrap(id.error(), "invalid message ID in database");
    m.ID = std::move(*id);
    auto session = base::ParseUUID(m.SessionID);
    if (!session) return base::Wrap(session.error(), "invalid session ID in database");
    m.SessionID = std::move(*session);
  }
  m.ThinkingContent = thinking.value_or("");
  m.ToolUses = tool_uses.value_or("");
  m.TokensUsed = tokens.value_or(0);
  return base::OkStatus();
}

base::Result<std::vector<MessageRecord>> readPage(db::sql::Rows& rows, IdCheck check) {
  std::vector<MessageRecord> out;
  for (const db::sql::RowReader& row : rows) {
    MessageRecord m;
    if (auto st = scanMessage(row, m, check); !st) {
      // scanMessage's id errors are told apart by the start of their text and returned without the
      // "failed to scan message" prefix. Rewording them there means changing this test too.
      const std::string& text = st.error().message();
      if (text.starts_with("invalid message ID") || text.starts_with("invalid session ID")) return st.error();
      return base::Wrap(st.error(), "failed to scan message");
    }
    out.push_back(std::move(m));
  }
  if (auto st = rows.Err(); !st) return base::Wrap(st.error(), "error iterating messages");
  return out;
}

}  // namespace

namespace internal {

// Looks for the exact bytes "type":"image" without parsing, so JSON with a space after the colon
// gets the ordinary limit. Only user messages can get the image limit.
std::size_t ContentLimit(std::string_view role, std::string_view content) {
  if (role == "user" && content.find(R"("type":"image")") != std::string_view::npos) {
    return kImageMessageContentLimit;
  }
  return kMessageContentLimit;
}

// The limit counts bytes of content, and the suffix comes on top, so a cut text can end up longer
// than the limit. With limit 4, "abcé" has 5 bytes and byte 4 is the second half of "é": the cut
// steps back to 3 and the result is "abc" plus the suffix. Reading content[cut] stays in range
// because the content is longer than the limit here.
std::string CapContent(std::string_view content, std::size_t limit) {
  if (content.size() <= limit) return std::string(content);
  // Never split a character: step back over continuation bytes to the start of the one
  // that the cut would halve.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
  std::string out(content.substr(0, cut));
  out += kTruncationSuffix;
  return out;
}

}  // namespace internal

base::Status SQLiteSessionStorage::SaveMessage(const MessageRecord& record) {
  if (auto st = execUpsert(db_, record); !st) return base::Wrap(st.error(), "failed to save message");
  return base::OkStatus();
}

// Saves all records or none: the first failure ends the transaction's work and is returned. The
// immediate mode takes SQLite's write lock at the start, so the transaction cannot get stuck
// halfway trying to turn a read lock into a write lock.
base::Status SQLiteSessionStorage::SaveMessages(const std::vector<MessageRecord>& records) {
  if (records.empty()) return base::OkStatus();
  auto st = db_.WithTransaction(
      [&](db::sql::Tx& tx) -> base::Status {
        for (const auto& r : records) RZ_TRY(execUpsert(tx, r));
        return base::OkStatus();
      },
      db::sql::TxMode::kImmediate);
  if (!st) return base::Wrap(st.error(), "failed to save message");
  return base::OkStatus();
}

base::Result<std::unique_ptr<MessageGroupWriter>> MessageGroupWriter::Open(db::sql::Pool& pool) {
  auto conn = RZ_TRY(pool.Acquire());
  // Both settings belong to this one connection. A negative cache_size is counted in KiB, a
  // positive one would be in pages; wal_autocheckpoint is in pages.
  RZ_TRY(conn.ExecScript(fmt::format("PRAGMA wal_autocheckpoint = {}; PRAGMA cache_size = -{}",
                                     kGroupWriterCheckpointPages, kGroupWriterCacheKiB)));
  return std::unique_ptr<MessageGroupWriter>(new MessageGroupWriter(std::move(conn)));
}

namespace {

// The group writer's statement: the upsert's merge for `rows` rows at once, each row bound
// with its provider and model as the upsert would take them (looked up once per session and
// group), so no row runs a lookup of its own. Rows of one statement are inserted in order, so
// a later row under the same key merges into an earlier one as with separate statements.
std::string groupUpsert(std::size_t rows) {
  std::string sql =
      "INSERT INTO agent_messages (id, session_id, sequence, role, content, thinking_content, tool_uses, "
      "timestamp, tokens_used, user_id, provider, model_name) VALUES ";
  for (std::size_t i = 0; i < rows; ++i) sql += i == 0 ? "(?,?,?,?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?,?,?,?)";
  const std::string_view upsert = kUpsertMessage;
  // Takes the merge clause from kUpsertMessage itself, so single and grouped writes follow the
  // same rules. The clause has no placeholders, so the numbered ones of the original do not matter
  // here. ON CONFLICT must stay at the start of its line there: if the search found nothing,
  // substr would throw.
  sql += upsert.substr(upsert.find("\nON CONFLICT"));
  return sql;
}

constexpr std::size_t kGroupValues = 12;

}  // namespace

const std::string& MessageGroupWriter::statement(std::size_t rows) {
  // Gives each power of two its own slot: 1, 2, 4 and 8 rows go to slots 0, 1, 2 and 3. Each text
  // is built on first use and then reused.
  const std::size_t slot = std::bit_width(rows - 1);  // rows is a power of two
  if (statements_[slot].empty()) statements_[slot] = groupUpsert(rows);
  return statements_[slot];
}

// Writes the group in one transaction, so a single failing row undoes all of it. It first reads
// the provider and model of each session with assistant rows, then inserts the records in order in
// multi-row statements. The work sits in a lambda so that every failure gets the same prefix at
// one place.
base::Status MessageGroupWriter::Write(const std::vector<MessageRecord>& records) {
  if (records.empty()) return base::OkStatus();
  auto st = [&]() -> base::Status {
    // Takes the write lock before the session rows are read, so no other connection can change
    // them before the commit. If this fails there is no transaction to undo, hence no call of
    // fail.
    RZ_TRY(conn_.ExecScript("BEGIN IMMEDIATE"));
    // Every failure after BEGIN has to leave through here: the connection is kept for the next
    // Write, whose BEGIN would fail inside an open transaction. The rollback's own result is
    // dropped so that it does not hide the cause.
    auto fail = [&](base::Status why) {
      (void)conn_.ExecScript("ROLLBACK");
      return why;
    };
    // Each session's row as the upsert reads it: its provider, and its model or else the
    // options' model, NULL where the row has none.
    struct Attribution {
      std::optional<std::string> provider, model;
    };
    // The keys are views of the records' session ids, valid because records stays unchanged
    // throughout the call.
    std::map<std::string_view, Attribution> sessions;
    for (const auto& r : records) {
      // Only assistant rows take a provider or model from the session, so a group without any runs
      // no lookup.
      if (r.Role != "assistant" || sessions.contains(r.SessionID)) continue;
      Attribution a;
      // The cast makes the model text even where the options hold a number.
      auto row = conn_.QueryRow(
          "SELECT provider, CAST(COALESCE(NULLIF(model_name, ''), "
          "CASE WHEN json_valid(options) THEN json_extract(options, '$.model') END) AS TEXT) "
          "FROM agent_sessions WHERE id = ?",
          r.SessionID);
      if (row.ok()) {
        if (auto scanned = row->Scan(a.provider, a.model); !scanned) return fail(scanned);
      } else if (!db::sql::IsNoRows(row.error())) {
        return fail(row.error());
      }
      // Entered even when the session has no row, with both values empty, so that sessions.at
      // below finds every assistant row's session and NULL is bound.
      sessions.emplace(r.SessionID, std::move(a));
    }
    std::vector<std::string> capped, times;
    std::vector<db::sql::Arg> args;
    // The zone's offset of the last local second written: a zone changes its offset only at
    // the start of a second, so rows of one second share it and look it up once.
    std::optional<std::pair<std::int64_t, int>> zone;
    auto storedTime = [&](const base::Time& t) {
      if (t.location().kind() != base::Location::Kind::kLocal) return db::sql::StoredTimeText(t);
      if (!zone || zone->first != t.Unix()) zone.emplace(t.Unix(), t.offset());
      return db::sql::StoredTimeText(t.In(base::Location::Fixed(zone->second)));
    };
    // The attribution of the last assistant row's session (consecutive rows share a session).
    std::string_view last_session;
    // Points into the map, which no longer changes by now. Null means no assistant row has been
    // met yet; comparing last_session alone could not tell that from an empty session id.
    const Attribution* last_attribution = nullptr;
    // With 11 records and a maximum of 8, the statements would hold 8, 2 and 1 rows. The size
    // never falls below 1, since at least one record is left whenever the loop runs.
    for (std::size_t at = 0; at < records.size();) {
      // Statements of kMaxRowsPerStatement rows, then of the powers of two the rest holds.
      std::size_t n = kMaxRowsPerStatement;
      while (n > records.size() - at) n /= 2;
      capped.clear();
      times.clear();
      args.clear();
      // Room for n strings up front keeps them from moving as more are added, so a view of an
      // earlier one stays valid until ExecArgs has run. Each row adds at most one capped text and
      // exactly one time.
      capped.reserve(n);
      times.reserve(n);
      for (std::size_t i = at; i < at + n; ++i) {
        const MessageRecord& r = records[i];
        std::string_view content = r.Content;
        // Only content over its limit is copied; the rest is taken straight from the record.
        if (const std::size_t limit = internal::ContentLimit(r.Role, r.Content); content.size() > limit) {
          content = capped.emplace_back(internal::CapContent(r.Content, limit));
        }
        std::optional<std::string_view> tool_uses, provider, model;
        if (!r.ToolUses.empty()) tool_uses = r.ToolUses;
        if (r.Role == "assistant") {
          if (last_attribution == nullptr || last_session != r.SessionID) {
            last_attribution = &sessions.at(r.SessionID);
            last_session = r.SessionID;
          }
          const Attribution& a = *last_attribution;
          // The record's own value wins, then the session's, else NULL, in the order the upsert's
          // COALESCE uses. Rows of other roles keep NULL for both, even when the record names a
          // provider or model.
          if (!r.Provider.empty()) {
            provider = r.Provider;
          } else if (a.provider) {
            provider = *a.provider;
          }
          if (!r.ModelName.empty()) {
            model = r.ModelName;
          } else if (a.model) {
            model = *a.model;
          }
        }
        const std::string& time = times.emplace_back(storedTime(r.Timestamp));
        // Twelve values per row in the column order of groupUpsert; its placeholders are
        // unnumbered, so position alone decides which column a value reaches.
        args.insert(args.end(), {db::sql::Arg(r.ID), r.SessionID, r.Sequence, r.Role, content, r.ThinkingContent,
                                 tool_uses, time, r.TokensUsed, r.UserID, provider, model});
      }
      if (auto done = conn_.ExecArgs(statement(n), args); !done) return fail(std::move(done).error());
      at += n;
    }
    // A COMMIT that fails, for instance because the database is busy, can leave the transaction
    // open, so this too goes through fail.
    if (auto done = conn_.ExecScript("COMMIT"); !done) return fail(done);
    return base::OkStatus();
  }();
  if (!st) return base::Wrap(st.error(), "failed to save message");
  return base::OkStatus();
}

// Reads one row more than asked for, to learn whether another page follows without a separate
// count. With limit 50, 51 rows mean there is more and the last is dropped; 50 or fewer mean this
// is the end.
base::Result<std::pair<std::vector<MessageRecord>, bool>> SQLiteSessionStorage::GetMessages(
    std::string_view session_id, std::int64_t limit, std::int64_t offset) {
  if (limit <= 0) return base::Errorf("failed to get messages: limit must be positive, got {}", limit);
  auto rows = db_.Query(fmt::format("SELECT {} {} WHERE m.session_id = ? ORDER BY m.sequence ASC, m.timestamp ASC "
                                    "LIMIT ? OFFSET ?",
                                    kMessageColumns, kMessageJoins),
                        session_id, limit + 1, offset);
  if (!rows) return base::Wrap(rows.error(), "failed to get messages");
  auto page = RZ_TRY(readPage(*rows, IdCheck::kValidate));
  const bool has_more = static_cast<std::int64_t>(page.size()) > limit;
  if (has_more) page.pop_back();
  RZ_TRY(restoreMessageAttribution(page, session_id));
  return std::pair{std::move(page), has_more};
}

// The inner query picks the newest rows, the outer one puts them back in ascending order. With
// sequences 1 to 10, limit 3 and before_sequence 8, the inner query yields 7, 6, 5, 4; the 4 only
// proves there is more, and the caller gets 5, 6, 7 and true. A before_sequence of 0 or less sets
// no bound.
base::Result<std::pair<std::vector<MessageRecord>, bool>> SQLiteSessionStorage::GetLatestMessages(
    std::string_view session_id, std::int64_t limit, std::int64_t before_sequence) {
  if (limit <= 0) return base::Errorf("failed to get latest messages: limit must be positive, got {}", limit);
  std::string inner = fmt::format("SELECT {} {} WHERE m.session_id = ?{} ORDER BY m.sequence DESC, m.timestamp DESC "
                                  "LIMIT ?",
                                  kMessageColumns, kMessageJoins, before_sequence > 0 ? " AND m.sequence < ?" : "");
  std::string sql = fmt::format("SELECT * FROM ({}) ORDER BY sequence ASC, timestamp ASC", inner);
  // Must use the same test as the one that added the sequence condition above, or the values would
  // not match the placeholders.
  auto rows = before_sequence > 0 ? db_.Query(sql, session_id, before_sequence, limit + 1)
                                  : db_.Query(sql, session_id, limit + 1);
  if (!rows) return base::Wrap(rows.error(), "failed to get latest messages");
  auto page = RZ_TRY(readPage(*rows, IdCheck::kAsStored));
  const bool has_more = static_cast<std::int64_t>(page.size()) > limit;
  // The extra row is the oldest here and so stands at the front, unlike in GetMessages, where it
  // is the last.
  if (has_more) page.erase(page.begin());
  RZ_TRY(restoreMessageAttribution(page, session_id));
  return std::pair{std::move(page), has_more};
}

// COUNT yields a row even for a session without messages, so that case returns 0 and an error
// means the query itself failed.
base::Result<std::int64_t> SQLiteSessionStorage::GetMessageCount(std::string_view session_id) {
  auto row = db_.QueryRow("SELECT COUNT(*) FROM agent_messages WHERE session_id = ?", session_id);
  if (!row) return base::Wrap(row.error(), "failed to get message count");
  auto n = row->Get<std::int64_t>(0);
  if (!n) return base::Wrap(n.error(), "failed to get message count");
  return *n;
}

}  // namespace rezaza::server::agents
