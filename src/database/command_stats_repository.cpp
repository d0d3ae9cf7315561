/*
 * Keeps running counts and an average duration for each command, and reads them back. An update is
 * counted as pending, posted to the shared executor, applied there in one upsert under the write
 * lock, and then counted as done. The pending count is shared by the whole process, and
 * WaitForCommandStats sleeps until it reaches zero.
 */
#include "database/command_stats_repository.h"

#include <condition_variable>
#include <mutex>

#include "base/executor.h"
#include "base/try.h"
#include "database/command_stat_update.h"
#include "database/database.h"
#include "database/sql/scan_rows.h"
#include "database/sql/sql_error.h"
#include "database/sql/time_column.h"

namespace rezaza::database {

namespace {

base::Status scanCommandStat(const sql::RowReader& row, CommandStat& s) {
  // Read through an optional because the column can be null; null becomes the zero time.
  std::optional<base::Time> last_executed;
  RZ_TRY(row.Scan(s.ID, s.CommandType, s.CommandName, s.ExecutionCount, s.SuccessCount,
                  s.FailureCount, s.AvgDurationMs, last_executed, s.CreatedAt, s.UpdatedAt));
  s.LastExecutedAt = last_executed.value_or(base::Time());
  return base::OkStatus();
}

// A fixed set of ASCII blanks with no locale lookup, so the bytes of a multi-byte UTF-8 character
// do not split a name.
bool isCommandSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The statistics updates that were started and have not finished yet, process-wide.
struct PendingStats {
  std::mutex mu;  // Guards count.
  std::condition_variable idle;
  std::int64_t count = 0;

  void Add() {
    std::lock_guard lock(mu);
    ++count;
  }
  void Done() {
    std::lock_guard lock(mu);
    // Only the step down to zero wakes the waiters, and it happens under the mutex so that none
    // can miss it.
    if (--count == 0) idle.notify_all();
  }
};

PendingStats& pendingStats() {
  static PendingStats pending;
  return pending;
}

}  // namespace

base::Result<std::vector<CommandStat>> CommandStatsRepository::GetCommandStats(
    std::string_view command_type, std::int64_t limit) {
  // Nullable counters are read as 0. Rows with equal counts come in no fixed order.
  constexpr std::string_view kSelect =
      "SELECT id, command_type, command_name, COALESCE(execution_count, 0), "
      "COALESCE(success_count, 0), COALESCE(failure_count, 0), COALESCE(avg_duration_ms, 0), "
      "last_executed_at, created_at, updated_at FROM command_stats WHERE command_type = ? "
      "ORDER BY execution_count DESC";
  // Taken before the query and held until ScanAll has read the rows.
  auto lock = db_.ReadLock();
  auto rows = limit > 0 ? db_.GetDB().Query(std::string(kSelect) + " LIMIT ?", command_type, limit)
                        : db_.GetDB().Query(kSelect, command_type);
  if (!rows) return base::Wrap(rows.error(), "failed to get command stats");
  return sql::ScanAll<CommandStat>(*rows, scanCommandStat, "failed to scan command stat",
                              "failed to get command stats");
}

void WaitForCommandStats() {
  PendingStats& pending = pendingStats();
  std::unique_lock lock(pending.mu);
  // Returns at once when nothing is pending. Updates started during the wait raise the same count
  // and are waited for too.
  pending.idle.wait(lock, [&] { return pending.count == 0; });
}

namespace detail {

// For "  /usr/bin/git status" the piece runs from index 2 up to 14; its last slash is at 8 within
// the piece, so nine characters are dropped and "git" remains.
std::string extractCommandName(std::string_view command) {
  std::size_t begin = 0;
  while (begin < command.size() && isCommandSpace(command[begin])) ++begin;
  std::size_t end = begin;
  while (end < command.size() && !isCommandSpace(command[end])) ++end;
  std::string_view first = command.substr(begin, end - begin);
  if (const auto slash = first.rfind('/'); slash != std::string_view::npos) {
    first.remove_prefix(slash + 1);
  }
  return std::string(first);
}

void recordCommandStat(Database& db, std::string_view command_type, std::string_view command_name,
                       bool success, std::optional<std::int64_t> duration_ms) {
  const std::string_view name = command_name.empty() ? "unknown" : command_name;
  // An absent duration becomes 0, which raises the counts but leaves the average alone. With an
  // average of 100 over 3 runs, a run of 200 gives (200 + 100 × 3) ÷ 4 = 125. A run without a
  // duration then makes the count 5, and a run of 50 gives (50 + 125 × 5) ÷ 6 = 112, cut down from
  // 112.5.
  const std::int64_t d = duration_ms.value_or(0);
  auto lock = db.WriteLock();
  // One statement: other processes update the same rows, so the counts are never read
  // into this process and written back. The SET expressions see the row as it was.
  (void)db.GetDB().Exec(
      "INSERT INTO command_stats (command_type, command_name, execution_count, "
      "success_count, failure_count, avg_duration_ms, last_executed_at) "
      "VALUES (?, ?, 1, ?, ?, ?, CURRENT_TIMESTAMP) "
      "ON CONFLICT(command_type, command_name) DO UPDATE SET "
      "execution_count = COALESCE(execution_count, 0) + 1, "
      "success_count = COALESCE(success_count, 0) + excluded.success_count, "
      "failure_count = COALESCE(failure_count, 0) + excluded.failure_count, "
      "avg_duration_ms = CASE WHEN excluded.avg_duration_ms > 0 THEN "
      "(excluded.avg_duration_ms + COALESCE(avg_duration_ms, 0) * COALESCE(execution_count, 0)) / "
      "(COALESCE(execution_count, 0) + 1) ELSE COALESCE(avg_duration_ms, 0) END, "
      "last_executed_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP",
      command_type, name, success ? 1 : 0, success ? 0 : 1, d);
}

// Type and name are taken by value and moved into the task, which can run after the caller's
// strings are gone. The Database is captured by reference and must outlive the task.
void startCommandStat(Database& db, std::string command_type, std::string command_name,
                      bool success, std::optional<std::int64_t> duration_ms) {
  PendingStats& pending = pendingStats();
  // Counted before posting; otherwise a waiter could see zero while the task is already queued.
  pending.Add();
  const bool posted =
      base::SharedExecutor().Post([&db, &pending, type = std::move(command_type),
                                   name = std::move(command_name), success, duration_ms] {
        recordCommandStat(db, type, name, success, duration_ms);
        // Comes last, when the write lock is released and the task no longer touches the Database.
        pending.Done();
      });
  // A refused task never runs, so its count is taken back here; otherwise waiters would block
  // forever.
  if (!posted) pending.Done();
}

}  // namespace detail
}  // namespace rezaza::database
