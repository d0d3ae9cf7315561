/*
 * Runs the SQL behind the worktree records, holding the database's read or write lock around each
 * statement. Single-row lookups hand a condition to getOne and multi-row ones hand a whole
 * statement to list; both rely on one shared column list and one row scanner. A removed worktree
 * stays in the table with removed_at set, so the condition text of a query decides whether such
 * rows are seen.
 */
#include "database/worktree_repository.h"

#include <string>

#include "base/try.h"
#include "database/database.h"
#include "database/sql/scan_rows.h"
#include "database/sql/time_column.h"

namespace rezaza::database {
namespace {

// The order must match the arguments of scanWorktree, which are filled by position. The trailing
// space lets a WHERE clause be appended directly.
constexpr std::string_view kWorktreeColumns =
    "SELECT id, project_id, session_id, worktree_path, branch_name, source_branch, "
    "is_auto_created, auto_cleanup, created_at, removed_at FROM worktrees ";

base::Status scanWorktree(const sql::RowReader& row, Worktree& w) {
  return row.Scan(w.ID, w.ProjectID, w.SessionID, w.WorktreePath, w.BranchName, w.SourceBranch,
                  w.IsAutoCreated, w.AutoCleanup, w.CreatedAt, w.RemovedAt);
}

}  // namespace

base::Status WorktreeRepository::CreateWorktree(const Worktree& w) {
  auto lock = db_.WriteLock();
  RZ_TRY_WRAP(db_.GetDB().Exec(
                  "INSERT INTO worktrees (id, project_id, session_id, worktree_path, branch_name, "
                  "source_branch, is_auto_created, auto_cleanup, created_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)",
                  w.ID, w.ProjectID, w.SessionID, w.WorktreePath, w.BranchName, w.SourceBranch,
                  w.IsAutoCreated, w.AutoCleanup),
              "failed to create worktree record");
  return base::OkStatus();
}

// The condition becomes part of the SQL text, so it must be a fixed string with exactly one
// placeholder; the value being looked up goes only through key, which is bound. The action
// prefixes every failure, a missing row included.
base::Result<Worktree> WorktreeRepository::getOne(std::string_view condition, std::string_view key,
                                                  std::string_view action) {
  auto lock = db_.ReadLock();
  return RZ_TRY_WRAP(
      sql::ScanRow<Worktree>(
          db_.GetDB().QueryRow(std::string(kWorktreeColumns) + std::string(condition), key),
          scanWorktree),
      action);
}

base::Result<Worktree> WorktreeRepository::GetWorktree(std::string_view id) {
  return getOne("WHERE id = ?", id, "failed to get worktree");
}

base::Result<Worktree> WorktreeRepository::GetWorktreeByPath(std::string_view path) {
  return getOne("WHERE worktree_path = ? AND removed_at IS NULL", path,
                "failed to get worktree by path");
}

// Several active worktrees may share a session. Without an ORDER BY, which of them LIMIT 1 returns
// is not defined.
base::Result<Worktree> WorktreeRepository::GetWorktreeBySessionID(std::string_view session_id) {
  return getOne("WHERE session_id = ? AND removed_at IS NULL LIMIT 1", session_id,
                "failed to get worktree by session ID");
}

// Takes separate texts for a failed query and a failed row scan, so the error shows which step
// broke. The args span only refers to the caller's array, which must live until the call returns.
base::Result<std::vector<Worktree>> WorktreeRepository::list(std::string_view sql,
                                                             std::span<const sql::Arg> args,
                                                             std::string_view query_action,
                                                             std::string_view scan_action) {
  auto lock = db_.ReadLock();
  sql::Rows rows = RZ_TRY_WRAP(db_.GetDB().QueryArgs(sql, args), query_action);
  return sql::ScanAll<Worktree>(rows, scanWorktree, scan_action);
}

base::Result<std::vector<Worktree>> WorktreeRepository::GetProjectWorktrees(
    std::string_view project_id) {
  const sql::Arg args[] = {sql::Arg(project_id)};
  return list(std::string(kWorktreeColumns) +
                  "WHERE project_id = ? AND removed_at IS NULL ORDER BY created_at DESC",
              args, "failed to get project worktrees", "failed to scan worktree");
}

base::Result<std::vector<Worktree>> WorktreeRepository::GetAllActiveWorktrees() {
  return list(std::string(kWorktreeColumns) + "WHERE removed_at IS NULL ORDER BY created_at DESC",
              {}, "failed to get all active worktrees", "failed to scan worktree");
}

base::Status WorktreeRepository::MarkWorktreeRemoved(std::string_view id) {
  // The time is read before waiting for the lock, so removed_at tells when the removal was
  // requested, not when the write got its turn.
  const std::string now = sql::NowStoredTimeText();
  auto lock = db_.WriteLock();
  RZ_TRY_WRAP(db_.GetDB().Exec("UPDATE worktrees SET removed_at = ? WHERE id = ?", now, id),
              "failed to mark worktree as removed");
  return base::OkStatus();
}

// Passing nullopt also takes the worktree out of GetOrphanedWorktrees, which requires a session
// id.
base::Status WorktreeRepository::UpdateWorktreeSession(std::string_view id,
                                                       const std::optional<std::string>& session_id) {
  auto lock = db_.WriteLock();
  RZ_TRY_WRAP(db_.GetDB().Exec("UPDATE worktrees SET session_id = ? WHERE id = ?", session_id, id),
              "failed to update worktree session");
  return base::OkStatus();
}

// Unlike after MarkWorktreeRemoved, even GetWorktree no longer finds the record.
base::Status WorktreeRepository::DeleteWorktree(std::string_view id) {
  auto lock = db_.WriteLock();
  RZ_TRY_WRAP(db_.GetDB().Exec("DELETE FROM worktrees WHERE id = ?", id),
              "failed to delete worktree");
  return base::OkStatus();
}

base::Result<std::vector<Worktree>> WorktreeRepository::GetOrphanedWorktrees(
    const base::Time& cutoff) {
  // created_at is the database's UTC text, so the cutoff is compared in UTC whatever zone
  // the caller's time is in.
  const std::string cutoff_text = sql::StoredTimeText(cutoff.UTC());
  const sql::Arg args[] = {sql::Arg(cutoff_text)};
  // The subquery looks for a session that is still in use: a row with status 'idle' matches and
  // keeps the worktree off the list, while any other status, or no session row at all, gives no
  // match and lists it. The comparison with the cutoff is strict, so a worktree stamped exactly at
  // the cutoff is not listed.
  return list(std::string(kWorktreeColumns) +
                  "WHERE removed_at IS NULL AND auto_cleanup = 1 AND created_at < ? "
                  "AND session_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM agent_sessions s "
                  "WHERE s.id = worktrees.session_id AND s.status IN ('active', 'idle', 'processing')) "
                  "ORDER BY created_at ASC",
              args, "failed to get orphaned worktrees", "failed to scan orphaned worktree");
}

base::Result<std::int64_t> WorktreeRepository::CountProjectWorktrees(std::string_view project_id) {
  auto lock = db_.ReadLock();
  // COUNT(*) yields one row even when nothing matches, so an unknown project gives 0 rather than a
  // no-rows error.
  sql::Row row = RZ_TRY_WRAP(
      db_.GetDB().QueryRow(
          "SELECT COUNT(*) FROM worktrees WHERE project_id = ? AND removed_at IS NULL", project_id),
      "failed to count project worktrees");
  return RZ_TRY_WRAP(row.Get<std::int64_t>(0), "failed to count project worktrees");
}

}  // namespace rezaza::database
