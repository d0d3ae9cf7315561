/*
 * Stores, changes, lists and counts the rows of `memories` and picks the ones an agent session is
 * told. The listing methods build a SELECT over one shared column list and hand it to
 * queryMemories, which takes the read lock, binds the arguments and turns rows into records with
 * ScanMemory. Writes that need a time stamp take it before the write lock, and a change or
 * deletion of a single id reports an error when no row was affected. Since queryMemories and
 * setFlag lock for themselves, their callers here hold no lock when calling them.
 */
#include "database/memory_repository.h"

#include <deque>
#include <string>

#include <fmt/format.h>

#include "base/time_value.h"
#include "base/try.h"
#include "base/uuid.h"
#include "database/database.h"
#include "database/memory_columns.h"
#include "database/sql/scan_rows.h"
#include "database/sql/time_column.h"

namespace rezaza::database {
namespace {

// The limits used when a caller gives none.
constexpr int kDefaultMemoryQueryLimit = 100;
constexpr int kDefaultInjectionLimit = 10;

// The leading space lets this be appended straight to a condition. Importance counts only among
// rows with the same pin flag: a pinned memory of importance 2 comes before an unpinned one of
// importance 9.
constexpr std::string_view kMemoryOrder = " ORDER BY is_pinned DESC, importance DESC, updated_at DESC";

// The condition is pasted into the statement as it stands, so callers pass fixed text with "?" in
// it and bind the values separately.
std::string selectMemoriesWhere(std::string_view condition) {
  return fmt::format("SELECT {} FROM memories WHERE {}", kMemoryColumns, condition);
}

// "?, ?, ?" with one parameter per item (n > 0).
std::string memoryPlaceholders(std::size_t n) {
  std::string out;
  // For n = 0 the result is empty and would leave a bare "IN ()", which is why both callers test
  // for an empty list first.
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

base::Error memoryNotFound(std::string_view id) {
  return base::Errorf("memory not found: {}", id);
}

}  // namespace

// Columns are matched to fields by position, not by name, so this list and kMemoryColumns must
// change together. Two swapped text fields would still compile and would fill each other's place.
base::Status ScanMemory(const sql::RowReader& row, Memory& m) {
  return row.Scan(m.ID, m.ProjectID, m.AreaID, m.SessionID, m.MemoryType, m.Title, m.Content,
                  m.Tags, m.Importance, m.IsPinned, m.IsArchived, m.Source, m.AccessCount,
                  m.LastAccessedAt, m.CreatedAt, m.UpdatedAt, m.CreatedBy, m.Status,
                  m.ReviewedBy, m.ReviewedAt);
}

// Runs a finished SELECT whose columns are kMemoryColumns and whose placeholders are filled by
// args in order. The action text wraps a failed query; a row that cannot be scanned gets the same
// message whichever method asked.
base::Result<std::vector<Memory>> MemoryRepository::queryMemories(std::string_view sql,
                                                                  std::span<const sql::Arg> args,
                                                                  std::string_view action) {
  // Held until the function returns, so it covers reading the rows in ScanAll as well as starting
  // the query.
  auto lock = db_.ReadLock();
  sql::Rows rows = RZ_TRY_WRAP(db_.GetDB().QueryArgs(sql, args), action);
  // An iteration that breaks off returns its error instead of the rows read before it, so
  // a shortened list is never taken for the whole.
  return sql::ScanAll<Memory>(rows, ScanMemory, "failed to scan memory");
}

base::Status MemoryRepository::CreateMemory(Memory& m) {
  // The defaults go into the caller's record before the insert runs and stay there if it fails, so
  // a second try with the same record reuses the generated id.
  if (m.ID.empty()) m.ID = base::NewUUID();
  // One clock reading serves both fields and the stamp bound twice below, so a new row starts with
  // equal creation and update times.
  const base::Time now = base::Time::Now();
  m.CreatedAt = now;
  m.UpdatedAt = now;
  if (m.CreatedBy.empty()) m.CreatedBy = "user";
  if (m.Status.empty()) m.Status = std::string(kReviewApproved);
  const std::string stamp = sql::StoredTimeText(now);
  const std::optional<std::string> last_accessed = sql::StoredTimeText(m.LastAccessedAt);

  auto lock = db_.WriteLock();
  // The session is stored only when it names an agent session: the sub-select yields NULL
  // otherwise, where the foreign key would refuse the whole memory.
  RZ_TRY_WRAP(db_.GetDB().Exec(
                  "INSERT INTO memories (id, project_id, area_id, session_id, memory_type, title, "
                  "content, tags, importance, is_pinned, is_archived, source, access_count, "
                  "last_accessed_at, created_at, updated_at, created_by, status) "
                  "VALUES (?, ?, ?, (SELECT id FROM agent_sessions WHERE id = ?), ?, ?, ?, ?, ?, "
                  "?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  m.ID, m.ProjectID, m.AreaID, m.SessionID, m.MemoryType, m.Title, m.Content,
                  m.Tags, m.Importance, m.IsPinned, m.IsArchived, m.Source, m.AccessCount,
                  last_accessed, stamp, stamp, m.CreatedBy, m.Status),
              "failed to create memory");
  return base::OkStatus();
}

base::Result<std::optional<Memory>> MemoryRepository::GetMemory(std::string_view id) {
  auto lock = db_.ReadLock();
  // A missing row becomes an empty optional and stays distinct from a failed read; ReviewMemory
  // relies on this to give its own error for an unknown id.
  return RZ_TRY_WRAP(
      sql::ScanOptionalRow<Memory>(db_.GetDB().QueryRow(selectMemoriesWhere("id = ?"), id), ScanMemory),
      "failed to get memory");
}

// Grows the statement clause by clause. Each "?" is added together with its argument, because
// binding goes by position. With project "p", Pinned true and Limit 0, the conditions are
// "project_id = ? AND is_pinned = ? AND is_archived = 0", and the arguments are "p", true and 100.
base::Result<std::vector<Memory>> MemoryRepository::GetMemories(const MemoryQuery& q) {
  std::string sql = selectMemoriesWhere("project_id = ?");
  std::vector<sql::Arg> args{sql::Arg(q.ProjectID)};
  // The LIKE patterns the arguments refer to; a deque keeps them in place as it grows.
  std::deque<std::string> patterns;
  if (!q.AreaID.empty()) {
    sql += " AND area_id = ?";
    args.emplace_back(q.AreaID);
  }
  if (!q.MemoryType.empty()) {
    sql += " AND memory_type = ?";
    args.emplace_back(q.MemoryType);
  }
  if (q.Pinned) {
    sql += " AND is_pinned = ?";
    args.emplace_back(*q.Pinned);
  }
  if (!q.IncludeArchived) {
    if (q.Archived) {
      sql += " AND is_archived = ?";
      args.emplace_back(*q.Archived);
    } else {
      sql += " AND is_archived = 0";
    }
  }
  if (!q.Statuses.empty()) {
    sql += " AND status IN (" + memoryPlaceholders(q.Statuses.size()) + ")";
    for (const std::string& status : q.Statuses) args.emplace_back(status);
  }
  if (!q.Search.empty()) {
    // Searching for "log" gives the pattern "%log%", bound twice because title and content each
    // have a placeholder.
    const std::string& pattern = patterns.emplace_back("%" + q.Search + "%");
    sql += " AND (title LIKE ? OR content LIKE ?)";
    args.emplace_back(pattern);
    args.emplace_back(pattern);
  }
  // A tag must occur as a whole quoted element of the row's JSON array.
  for (const std::string& tag : q.Tags) {
    // The quotes keep a short tag from matching inside a longer one: "go" is sought with its
    // closing quote, which ["golang"] does not have after "go". Each tag adds its own AND, so a
    // row must carry all of them.
    const std::string& pattern = patterns.emplace_back("%\"" + tag + "\"%");
    sql += " AND tags LIKE ?";
    args.emplace_back(pattern);
  }
  sql += kMemoryOrder;
  sql += " LIMIT ?";
  args.emplace_back(q.Limit > 0 ? q.Limit : kDefaultMemoryQueryLimit);
  // OFFSET follows the LIMIT clause, which every query built here has, so its argument goes last.
  if (q.Offset > 0) {
    sql += " OFFSET ?";
    args.emplace_back(q.Offset);
  }
  return queryMemories(sql, args, "failed to query memories");
}

base::Result<std::vector<Memory>> MemoryRepository::GetMemoriesByProject(
    std::string_view project_id, bool include_archived) {
  // Both conditions hold exactly one placeholder, so the single argument below fits either.
  std::string sql = selectMemoriesWhere(include_archived ? "project_id = ?"
                                                         : "project_id = ? AND is_archived = 0");
  sql += kMemoryOrder;
  const sql::Arg args[] = {project_id};
  return queryMemories(sql, args, "failed to get memories by project");
}

// The area rank sorts after the pin and before importance. For area A, an unpinned memory of A
// with importance 3 precedes an unpinned project-wide one with importance 9, yet a pinned memory
// of area B precedes both. The limit cuts after sorting, so it drops the lowest ranked.
base::Result<std::vector<Memory>> MemoryRepository::GetActiveMemoriesForInjection(
    std::string_view project_id, std::optional<std::string_view> area_id, int limit) {
  // Pending and rejected memories never reach a session. Without an area the parameter is
  // empty text, which no stored area id equals.
  const std::string sql =
      selectMemoriesWhere("project_id = ? AND is_archived = 0 AND status = 'approved'") +
      " ORDER BY is_pinned DESC,"
      " CASE WHEN area_id = ? THEN 0 WHEN area_id IS NULL THEN 1 ELSE 2 END,"
      " importance DESC, updated_at DESC LIMIT ?";
  // In the order of the placeholders in the text: project in WHERE, area in the CASE, then the
  // limit.
  const sql::Arg args[] = {project_id, area_id.value_or(std::string_view()),
                      limit > 0 ? limit : kDefaultInjectionLimit};
  return queryMemories(sql, args, "failed to get memories for injection");
}

// Columns outside the SET list, such as project_id, source, access_count and the review columns,
// keep their stored values whatever the record says. UpdatedAt is set in the caller's record
// first, so it has moved even when an error comes back.
base::Status MemoryRepository::UpdateMemory(Memory& m) {
  m.UpdatedAt = base::Time::Now();
  const std::string stamp = sql::StoredTimeText(m.UpdatedAt);
  auto lock = db_.WriteLock();
  // Only "pending" is written through: approving and rejecting belong to ReviewMemory.
  const sql::ExecResult result = RZ_TRY_WRAP(
      db_.GetDB().Exec(
          "UPDATE memories SET area_id = ?, memory_type = ?, title = ?, content = ?, tags = ?, "
          "importance = ?, is_pinned = ?, is_archived = ?, "
          "status = CASE WHEN ? = 'pending' THEN 'pending' ELSE status END, updated_at = ? "
          "WHERE id = ?",
          m.AreaID, m.MemoryType, m.Title, m.Content, m.Tags, m.Importance, m.IsPinned,
          m.IsArchived, m.Status, stamp, m.ID),
      "failed to update memory");
  // The update itself reveals an unknown id, so no earlier read is needed, after which the row
  // could still vanish.
  if (result.rows_affected == 0) return memoryNotFound(m.ID);
  return base::OkStatus();
}

base::Status MemoryRepository::DeleteMemory(std::string_view id) {
  auto lock = db_.WriteLock();
  const sql::ExecResult result = RZ_TRY_WRAP(db_.GetDB().Exec("DELETE FROM memories WHERE id = ?", id),
                                        "failed to delete memory");
  if (result.rows_affected == 0) return memoryNotFound(id);
  return base::OkStatus();
}

// The statement must have three placeholders in the order flag, update time, id. Setting a flag to
// the value it already has still renews updated_at, and so may move the memory among those of
// equal pin and importance.
base::Status MemoryRepository::setFlag(std::string_view sql, std::string_view id, bool flag,
                                       std::string_view action) {
  const std::string stamp = sql::NowStoredTimeText();
  auto lock = db_.WriteLock();
  const sql::ExecResult result = RZ_TRY_WRAP(db_.GetDB().Exec(sql, flag, stamp, id), action);
  if (result.rows_affected == 0) return memoryNotFound(id);
  return base::OkStatus();
}

// The pin is left alone, so a pinned memory that is archived and later brought back is still
// pinned.
base::Status MemoryRepository::ArchiveMemory(std::string_view id, bool archived) {
  return setFlag("UPDATE memories SET is_archived = ?, updated_at = ? WHERE id = ?", id, archived,
                 "failed to archive memory");
}

base::Status MemoryRepository::PinMemory(std::string_view id, bool pinned) {
  return setFlag("UPDATE memories SET is_pinned = ?, updated_at = ? WHERE id = ?", id, pinned,
                 "failed to pin memory");
}

base::Status MemoryRepository::IncrementAccessCount(std::span<const std::string> ids) {
  if (ids.empty()) return base::OkStatus();
  const std::string stamp = sql::NowStoredTimeText();
  // updated_at is not touched, so being used does not move a memory up in the listings.
  const std::string sql = fmt::format(
      "UPDATE memories SET access_count = access_count + 1, last_accessed_at = ? "
      "WHERE id IN ({})",
      memoryPlaceholders(ids.size()));
  // The stamp's placeholder stands before the IN list, so it has to be the first argument: two ids
  // give stamp, first id, second id.
  std::vector<sql::Arg> args{sql::Arg(stamp)};
  for (const std::string& id : ids) args.emplace_back(id);
  auto lock = db_.WriteLock();
  RZ_TRY_WRAP(db_.GetDB().ExecArgs(sql, args), "failed to increment access count");
  return base::OkStatus();
}

base::Result<MemoryStats> MemoryRepository::GetMemoryStats(std::string_view project_id) {
  // One read lock spans all the queries below, so no method that takes the write lock can change
  // the table between two figures. The lambdas rely on it and take none themselves.
  auto lock = db_.ReadLock();
  sql::Pool& pool = db_.GetDB();
  auto count = [&](std::string_view sql, std::string_view action) -> base::Result<std::int64_t> {
    sql::Row row = RZ_TRY_WRAP(pool.QueryRow(sql, project_id), action);
    return RZ_TRY_WRAP(row.Get<std::int64_t>(0), action);
  };
  // GROUP BY returns each key once, so plain assignment into the map overwrites nothing.
  auto groups = [&](std::string_view sql, std::map<std::string, std::int64_t>& out,
                    std::string_view action, std::string_view scan_action) -> base::Status {
    sql::Rows rows = RZ_TRY_WRAP(pool.Query(sql, project_id), action);
    for (const sql::RowReader& row : rows) {
      std::string key;
      std::int64_t n = 0;
      RZ_TRY_WRAP(row.Scan(key, n), scan_action);
      out[key] = n;
    }
    // The loop ends the same way after the last row and after a failure; only this check keeps a
    // partial map from being returned as complete.
    RZ_TRY_WRAP(rows.Err(), action);
    return base::OkStatus();
  };

  MemoryStats stats;
  stats.TotalCount = RZ_TRY(count("SELECT COUNT(*) FROM memories WHERE project_id = ?",
                                  "failed to get total count"));
  stats.ActiveCount =
      RZ_TRY(count("SELECT COUNT(*) FROM memories WHERE project_id = ? AND is_archived = 0",
                   "failed to get active count"));
  // Derived instead of queried: 12 memories with 9 active leave 3 archived. Both counts come from
  // under the same lock, so they fit together.
  stats.ArchivedCount = stats.TotalCount - stats.ActiveCount;
  stats.PendingCount = RZ_TRY(count(
      "SELECT COUNT(*) FROM memories WHERE project_id = ? AND status = 'pending' AND is_archived = 0",
      "failed to get pending count"));
  stats.PinnedCount = RZ_TRY(count(
      "SELECT COUNT(*) FROM memories WHERE project_id = ? AND is_pinned = 1 AND is_archived = 0",
      "failed to get pinned count"));
  RZ_TRY(groups("SELECT memory_type, COUNT(*) FROM memories WHERE project_id = ? AND "
                "is_archived = 0 GROUP BY memory_type",
                stats.ByType, "failed to get type counts", "failed to scan type count"));
  RZ_TRY(groups("SELECT source, COUNT(*) FROM memories WHERE project_id = ? AND "
                "is_archived = 0 GROUP BY source",
                stats.BySource, "failed to get source counts", "failed to scan source count"));
  return stats;
}

}  // namespace rezaza::database
