// The worktree repository: records of the git worktrees made for projects and agent
// sessions, in `worktrees`. It stores and finds records only; making and removing the
// folders is the worktree manager's work.
//
// Removing a worktree keeps its record: MarkWorktreeRemoved sets `removed_at`, and every
// lookup but GetWorktree sees only the records without it (the active worktrees). Records go
// with their project or through DeleteWorktree.
//
// Errors are "failed to <action>: <cause>". A single-row lookup that finds nothing fails
// with the no-rows error as the cause (IsNoRows). Writes do not check how many rows they
// changed: an unknown id is no error.
//
// Threads: safe from any thread. Writes hold the Database lock exclusively, reads hold it
// shared until their last row is read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time_value.h"
#include "database/sql/arg.h"
#include "database/worktree.h"

namespace rezaza::database {

class Database;

class WorktreeRepository {
 public:
  explicit WorktreeRepository(Database& db) : db_(db) {}

  // Inserts the record with `created_at` stamped by the database; its `CreatedAt` and
  // `RemovedAt` are neither used nor filled in. "failed to create worktree record: %w" (also
  // a duplicate path or id, or an unknown project).
  base::Status CreateWorktree(const Worktree& worktree);
  // The record with that id, removed or not. "failed to get worktree: %w".
  base::Result<Worktree> GetWorktree(std::string_view id);
  // The active record with that path. "failed to get worktree by path: %w".
  base::Result<Worktree> GetWorktreeByPath(std::string_view path);
  // An active record of the session. "failed to get worktree by session ID: %w".
  base::Result<Worktree> GetWorktreeBySessionID(std::string_view session_id);
  // The project's active records, newest first. "failed to get project worktrees: %w",
  // "failed to scan worktree: %w".
  base::Result<std::vector<Worktree>> GetProjectWorktrees(std::string_view project_id);
  // All active records, newest first. "failed to get all active worktrees: %w",
  // "failed to scan worktree: %w".
  base::Result<std::vector<Worktree>> GetAllActiveWorktrees();
  // Sets `removed_at` to now (again moving it forward). "failed to mark worktree as removed: %w".
  base::Status MarkWorktreeRemoved(std::string_view id);
  // Sets or clears (nullopt) the session. "failed to update worktree session: %w".
  base::Status UpdateWorktreeSession(std::string_view id,
                                     const std::optional<std::string>& session_id);
  // "failed to delete worktree: %w".
  base::Status DeleteWorktree(std::string_view id);
  // The orphaned worktrees, oldest first: active, with automatic clean-up on, created before
  // `cutoff`, with a session id, and whose session is missing or neither "active", "idle"
  // nor "processing". A worktree without a session is never orphaned.
  // "failed to get orphaned worktrees: %w", "failed to scan orphaned worktree: %w".
  base::Result<std::vector<Worktree>> GetOrphanedWorktrees(const base::Time& cutoff);
  // The project's active records. "failed to count project worktrees: %w".
  base::Result<std::int64_t> CountProjectWorktrees(std::string_view project_id);

 private:
  base::Result<Worktree> getOne(std::string_view condition, std::string_view key,
                                std::string_view action);
  base::Result<std::vector<Worktree>> list(std::string_view sql, std::span<const sql::Arg> args,
                                           std::string_view query_action,
                                           std::string_view scan_action);

  Database& db_;
};

}  // namespace rezaza::database
