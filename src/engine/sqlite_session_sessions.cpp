// Session rows of the SQLite session store: save, update, read, list, delete, retention and
// owner lookups.
#include "engine/sqlite_session_storage.h"

#include <fmt/format.h>

#include "base/try.h"
#include "base/uuid.h"
#include "database/sql/sql_error.h"
#include "database/sql/time_column.h"

namespace rezaza::server::agents {

namespace {

namespace db = database;

// scanSession reads these columns by position, so adding, dropping or moving one here means
// changing the indexes there and kSessionColumnCount as well. The "s." qualifier keeps names such
// as id and created_at unambiguous when the avatars table is joined as "a".
constexpr std::string_view kSessionColumns =
    "s.id, s.status, s.created_at, s.updated_at, s.ended_at, s.message_count, s.cost_usd, s.num_turns, "
    "s.duration_ms, s.error_message, s.model_name, s.claude_session_id, s.git_branch, s.options, "
    "s.parent_session_id, s.context_summary, s.provider, s.project_id, s.selected_avatar_id, "
    "s.owner_user_id, s.view_mode";
// Must match the number of names in kSessionColumns, since scanAvatar starts reading at this
// index: the session columns take 0 to 20, so a.id is at 21 and a.created_at at 30.
constexpr int kSessionColumnCount = 21;

// scanAvatar reads these by offset from kSessionColumnCount, so the order here and the offsets
// there must change together.
constexpr std::string_view kAvatarColumns =
    "a.id, a.theme_id, a.name, a.type, a.image_path, a.image_url, a.style, a.seed, a.color, a.created_at";

// T is deduced from the target, so the type of the variable passed in decides how the column is
// read. On a failed read `out` keeps its value and the error goes back as a Status, which lets
// RZ_TRY end a scan at the first bad column.
template <class T>
base::Status col(const db::sql::RowReader& row, int i, T& out) {
  auto v = row.Get<T>(i);
  if (!v) return std::move(v).error();
  out = std::move(*v);
  return base::OkStatus();
}

// Reads the 21 session columns of `row` into `m`.
base::Status scanSession(const db::sql::RowReader& row, SessionMetadata& m) {
  std::string id;
  std::optional<std::string> error_message, model_name, claude_id, branch, options, parent, summary, provider,
      view_mode;
  RZ_TRY(col(row, 0, id));
  // The id handed out is the form ParseUUID returns, not the raw column text. A row whose id does
  // not parse fails the scan, and scanFailure recognises that case by this exact message, so the
  // two texts must stay the same.
  auto canonical = base::ParseUUID(id);
  if (!canonical) return base::Wrap(canonical.error(), "invalid session ID in database");
  m.ID = std::move(*canonical);
  RZ_TRY(col(row, 1, m.Status));
  RZ_TRY(col(row, 2, m.CreatedAt));
  RZ_TRY(col(row, 3, m.UpdatedAt));
  RZ_TRY(col(row, 4, m.EndedAt));
  RZ_TRY(col(row, 5, m.MessageCount));
  RZ_TRY(col(row, 6, m.CostUSD));
  RZ_TRY(col(row, 7, m.NumTurns));
  RZ_TRY(col(row, 8, m.DurationMS));
  RZ_TRY(col(row, 9, error_message));
  RZ_TRY(col(row, 10, model_name));
  RZ_TRY(col(row, 11, claude_id));
  RZ_TRY(col(row, 12, branch));
  RZ_TRY(col(row, 13, options));
  RZ_TRY(col(row, 14, parent));
  RZ_TRY(col(row, 15, summary));
  RZ_TRY(col(row, 16, provider));
  RZ_TRY(col(row, 17, m.ProjectID));
  RZ_TRY(col(row, 18, m.SelectedAvatarID));
  RZ_TRY(col(row, 19, m.OwnerUserID));
  RZ_TRY(col(row, 20, view_mode));
  // NULL and empty text both come out as "", so callers cannot tell them apart after a read.
  m.ErrorMessage = error_message.value_or("");
  m.ModelName = model_name.value_or("");
  m.ClaudeSessionID = claude_id.value_or("");
  m.GitBranch = branch.value_or("");
  m.OptionsJSON = options.value_or("");
  m.ParentSessionID.reset();
  // Unlike the row's own id, a parent id that does not parse is dropped without an error: the
  // session still loads, just with no parent.
  if (parent) {
    if (auto p = base::ParseUUID(*parent); p.ok()) m.ParentSessionID = std::move(*p);
  }
  m.ContextSummary = summary.value_or("");
  m.Provider = provider.value_or("");
  m.ViewMode = view_mode.value_or("");
  return base::OkStatus();
}

// The avatar columns that follow the session columns of a listing with avatars.
base::Status scanAvatar(const db::sql::RowReader& row, SessionMetadata& m) {
  const int at = kSessionColumnCount;
  // The LEFT JOIN yields a NULL a.id both when no avatar is selected and when the selected id
  // matches no avatar row. In either case SelectedAvatar is left as it was.
  if (row.IsNull(at)) return base::OkStatus();
  Avatar a;
  std::optional<std::string> name, type, path, url, style, seed, color;
  std::optional<base::Time> created;
  std::optional<std::int64_t> theme;
  RZ_TRY(col(row, at, a.ID));
  RZ_TRY(col(row, at + 1, theme));
  RZ_TRY(col(row, at + 2, name));
  RZ_TRY(col(row, at + 3, type));
  RZ_TRY(col(row, at + 4, path));
  RZ_TRY(col(row, at + 5, url));
  RZ_TRY(col(row, at + 6, style));
  RZ_TRY(col(row, at + 7, seed));
  RZ_TRY(col(row, at + 8, color));
  RZ_TRY(col(row, at + 9, created));
  a.ThemeID = theme.value_or(0);
  a.Name = name.value_or("");
  a.Type = type.value_or("");
  a.ImagePath = path.value_or("");
  a.ImageURL = url.value_or("");
  a.Style = style.value_or("");
  a.Seed = seed.value_or("");
  a.Color = color.value_or("");
  a.CreatedAt = created.value_or(base::Time());
  // Assigned only after every column has been read, so a failed scan never leaves a half-filled
  // avatar in `m`.
  m.SelectedAvatar = std::move(a);
  return base::OkStatus();
}

// A scan error that is about the id keeps its own text; the others get the scan context.
base::Error scanFailure(base::Error err, std::string_view context) {
  // The test works on the start of the message, so it must run before any further context is
  // wrapped around the error.
  if (err.message().starts_with("invalid session ID in database")) return err;
  return base::Wrap(std::move(err), context);
}

}  // namespace

// A plain INSERT with no conflict clause: a row that breaks a table constraint comes back as an
// error instead of replacing what is stored. Values are bound by position, so the column list, the
// 21 marks and the arguments must keep the same order.
base::Status SQLiteSessionStorage::SaveSession(const SessionMetadata& s) {
  auto res = db_.Exec(
      "INSERT INTO agent_sessions (id, status, created_at, updated_at, ended_at, message_count, cost_usd, "
      "num_turns, duration_ms, error_message, model_name, claude_session_id, git_branch, options, "
      "parent_session_id, context_summary, provider, project_id, selected_avatar_id, owner_user_id, view_mode) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      s.ID, s.Status, db::sql::StoredTimeText(s.CreatedAt), db::sql::StoredTimeText(s.UpdatedAt), db::sql::StoredTimeText(s.EndedAt),
      s.MessageCount, s.CostUSD, s.NumTurns, s.DurationMS, s.ErrorMessage, s.ModelName, s.ClaudeSessionID,
      s.GitBranch, s.OptionsJSON, s.ParentSessionID, s.ContextSummary, s.Provider, s.ProjectID, s.SelectedAvatarID,
      s.OwnerUserID, s.ViewMode);
  if (!res) return base::Wrap(res.error(), "failed to save session");
  return base::OkStatus();
}

// Overwrites every session column except id and created_at, so the caller must pass complete
// metadata; a field left at its default replaces the stored value. The id is bound last, for the
// WHERE clause.
base::Status SQLiteSessionStorage::UpdateSession(const SessionMetadata& s) {
  auto res = db_.Exec(
      "UPDATE agent_sessions SET status = ?, updated_at = ?, ended_at = ?, message_count = ?, cost_usd = ?, "
      "num_turns = ?, duration_ms = ?, error_message = ?, model_name = ?, claude_session_id = ?, git_branch = ?, "
      "options = ?, parent_session_id = ?, context_summary = ?, provider = ?, project_id = ?, "
      "selected_avatar_id = ?, owner_user_id = ?, view_mode = ? WHERE id = ?",
      s.Status, db::sql::StoredTimeText(s.UpdatedAt), db::sql::StoredTimeText(s.EndedAt), s.MessageCount, s.CostUSD, s.NumTurns,
      s.DurationMS, s.ErrorMessage, s.ModelName, s.ClaudeSessionID, s.GitBranch, s.OptionsJSON, s.ParentSessionID,
      s.ContextSummary, s.Provider, s.ProjectID, s.SelectedAvatarID, s.OwnerUserID, s.ViewMode, s.ID);
  if (!res) return base::Wrap(res.error(), "failed to update session");
  // SQLite counts the rows matched by the WHERE clause even if their values do not change, so zero
  // means that the id is not stored.
  if (res->rows_affected == 0) return SessionNotFoundError(s.ID);
  return base::OkStatus();
}

// Touches only the options and updated_at, leaving the other columns alone where UpdateSession
// would rewrite them. The text is stored without being parsed, and the time comes from the
// database clock.
base::Status SQLiteSessionStorage::UpdateSessionOptions(std::string_view session_id, std::string_view options_json) {
  auto res = db_.Exec("UPDATE agent_sessions SET options = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                      options_json, session_id);
  if (!res) return base::Wrap(res.error(), "failed to update session options");
  if (res->rows_affected == 0) return SessionNotFoundError(session_id);
  return base::OkStatus();
}

base::Result<SessionMetadata> SQLiteSessionStorage::GetSession(std::string_view session_id) {
  auto row = db_.QueryRow(fmt::format("SELECT {} FROM agent_sessions s WHERE s.id = ?", kSessionColumns), session_id);
  if (!row) {
    // A missing row is told apart from a failed query, so that callers get the not-found error
    // only when the id is really absent.
    if (db::sql::IsNoRows(row.error())) return SessionNotFoundError(session_id);
    return base::Wrap(row.error(), "failed to get session");
  }
  SessionMetadata m;
  if (auto st = scanSession(*row, m); !st) return scanFailure(st.error(), "failed to get session");
  return m;
}

base::Result<std::vector<SessionMetadata>> SQLiteSessionStorage::ListSessions(std::string_view status_filter) {
  // The null pointer asks for rows without avatars; an empty list, by contrast, still joins them.
  return listSessions(status_filter, nullptr);
}

base::Result<std::vector<SessionMetadata>> SQLiteSessionStorage::ListSessionsWithAvatars(
    std::string_view status_filter, const std::vector<std::string>& include_ids) {
  return listSessions(status_filter, &include_ids);
}

// Shared by both listings. "active" means any status but 'ended', an empty filter or "all" sets no
// condition, and any other text must equal the status exactly.
base::Result<std::vector<SessionMetadata>> SQLiteSessionStorage::listSessions(
    std::string_view filter, const std::vector<std::string>* include_ids) {
  std::vector<db::sql::Arg> args;
  std::string condition;
  if (filter == "active") {
    condition = "s.status != 'ended'";
  } else if (!filter.empty() && filter != "all") {
    condition = "s.status = ?";
    args.emplace_back(filter);
  }
  // The ids widen a filter and never narrow it. Without a condition all sessions are listed
  // already, and an IN clause would cut the list down to those ids. "active" with two ids gives
  // "(s.status != 'ended') OR s.id IN (?, ?)", which brings in those two even if they have ended.
  // A status value is added to `args` before the ids, matching the order of the marks.
  if (!condition.empty() && include_ids != nullptr && !include_ids->empty()) {
    std::string marks;
    for (const auto& id : *include_ids) {
      marks += marks.empty() ? "?" : ", ?";
      args.emplace_back(id);
    }
    condition = fmt::format("({}) OR s.id IN ({})", condition, marks);
  }
  std::string sql = include_ids != nullptr
                        ? fmt::format("SELECT {}, {} FROM agent_sessions s LEFT JOIN avatars a ON a.id = "
                                      "s.selected_avatar_id",
                                      kSessionColumns, kAvatarColumns)
                        : fmt::format("SELECT {} FROM agent_sessions s", kSessionColumns);
  if (!condition.empty()) sql += " WHERE " + condition;
  sql += " ORDER BY s.updated_at DESC";

  auto rows = db_.QueryArgs(sql, args);
  if (!rows) return base::Wrap(rows.error(), "failed to list sessions");
  std::vector<SessionMetadata> out;
  for (const db::sql::RowReader& row : *rows) {
    SessionMetadata m;
    base::Status st = scanSession(row, m);
    if (st && include_ids != nullptr) st = scanAvatar(row, m);
    // One unreadable row fails the whole listing; the rows gathered so far are discarded.
    if (!st) return scanFailure(st.error(), "failed to scan session");
    out.push_back(std::move(m));
  }
  // The loop can also end because of a database error, and without this check a cut-off list would
  // pass for a complete one.
  if (auto st = rows->Err(); !st) return base::Wrap(st.error(), "error iterating sessions");
  return out;
}

base::Result<std::map<std::string, std::optional<std::string>>> SQLiteSessionStorage::SessionOwners(
    const std::vector<std::string>& session_ids) {
  std::map<std::string, std::optional<std::string>> out;
  if (session_ids.empty()) return out;
  std::vector<db::sql::Arg> args;
  std::string marks;
  // One bound mark per id, so three ids give "?, ?, ?". A repeated id is harmless, as IN still
  // returns its row once.
  for (const auto& id : session_ids) {
    marks += marks.empty() ? "?" : ", ?";
    args.emplace_back(id);
  }
  auto rows = db_.QueryArgs(fmt::format("SELECT id, owner_user_id FROM agent_sessions WHERE id IN ({})", marks), args);
  if (!rows) return base::Wrap(rows.error(), "failed to load session owners");
  for (const db::sql::RowReader& row : *rows) {
    std::string id;
    std::optional<std::string> owner;
    if (auto st = row.Scan(id, owner); !st) return base::Wrap(st.error(), "failed to scan session owner");
    auto canonical = base::ParseUUID(id);
    // A stored id that is not a UUID is skipped here, where scanSession would fail.
    if (!canonical) continue;
    // Keys are in the form ParseUUID returns, so look them up in that form. A session without an
    // owner has an entry holding nullopt, while an id that is not stored has no entry.
    out[*canonical] = std::move(owner);
  }
  if (auto st = rows->Err(); !st) return std::move(st).error();
  return out;
}

base::Status SQLiteSessionStorage::DeleteSession(std::string_view session_id) {
  auto tx = db_.Begin();
  if (!tx) return base::Wrap(tx.error(), "failed to begin transaction");
  // A return before Commit rolls the transaction back.
  for (const char* sql : {"DELETE FROM agent_messages WHERE session_id = ?",
                          "DELETE FROM background_agents WHERE parent_session_id = ?"}) {
    if (auto r = tx->Exec(sql, session_id); !r) return base::Wrap(r.error(), "failed to delete session data");
  }
  auto res = tx->Exec("DELETE FROM agent_sessions WHERE id = ?", session_id);
  if (!res) return base::Wrap(res.error(), "failed to delete session");
  // Returning here also undoes the two deletes above, so a call for a missing session changes
  // nothing.
  if (res->rows_affected == 0) return SessionNotFoundError(session_id);
  return tx->Commit();
}

// Sessions that have not ended are never removed. A retention of 30 builds the modifier "-30
// days", so a row goes once its ended_at lies more than 30 days before now. An ended_at that
// julianday cannot read gives NULL, which fails the comparison and keeps the row. Returns the
// number of sessions deleted.
base::Result<std::int64_t> SQLiteSessionStorage::DeleteOldSessions(std::int64_t retention_days) {
  // Stored times carry their offset, so the comparison is made on the instants the database
  // computes itself (julianday reads both forms).
  auto res = db_.Exec(
      "DELETE FROM agent_sessions WHERE ended_at IS NOT NULL AND julianday(ended_at) < julianday('now', ?)",
      fmt::format("-{} days", retention_days));
  if (!res) return base::Wrap(res.error(), "failed to cleanup old sessions");
  return res->rows_affected;
}

}  // namespace rezaza::server::agents
