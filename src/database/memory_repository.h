// The memories repository: the knowledge kept per project in `memories`, the choice of the
// memories put into the system prompt of an agent session, their use counters, and the
// review queue over them (see review_queue.h).
//
// Only approved, unarchived memories are ever chosen for injection. Times that this
// repository writes are the clock's local time in the stored text form, so orderings by
// `updated_at` compare that text. Every value reaches SQL as a bound parameter; the
// statements assembled at run time are made of fixed fragments only.
//
// Threads: safe from any thread. Writes hold the Database lock exclusively, reads hold it
// shared until their last row is read; no operation holds it while calling another.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "database/memory.h"
#include "database/review_queue.h"
#include "database/sql/arg.h"

namespace rezaza::database {

class Database;

class MemoryRepository {
 public:
  explicit MemoryRepository(Database& db) : db_(db) {}

  // Inserts the memory, filling in the caller's record: a new UUID when `ID` is empty,
  // `CreatedAt` = `UpdatedAt` = now, `CreatedBy` "user" and `Status` "approved" when empty.
  // A `SessionID` that names no agent session is stored as none. The review columns start
  // empty. "failed to create memory: %w" (unknown project, type or source outside the
  // allowed values, duplicate id).
  base::Status CreateMemory(Memory& memory);
  // The memory with that id, or none (no error) when there is none;
  // "failed to get memory: %w".
  base::Result<std::optional<Memory>> GetMemory(std::string_view id);
  // The project's memories matching the query, pinned first, then by importance and last
  // update, both descending; "failed to query memories: %w", "failed to scan memory: %w".
  base::Result<std::vector<Memory>> GetMemories(const MemoryQuery& query);
  // Every memory of the project (archived ones only when asked), in the same order, without
  // a limit; "failed to get memories by project: %w", "failed to scan memory: %w".
  base::Result<std::vector<Memory>> GetMemoriesByProject(std::string_view project_id,
                                                         bool include_archived);
  // What an agent session of the project (and area) is told: at most `limit` (10 when 0 or
  // less) approved, unarchived memories, pinned first, then those of `area_id`, then
  // project-wide ones, then those of other areas, then by importance and last update, both
  // descending. Without an area, project-wide memories come before those of every area.
  // "failed to get memories for injection: %w", "failed to scan memory: %w".
  base::Result<std::vector<Memory>> GetActiveMemoriesForInjection(
      std::string_view project_id, std::optional<std::string_view> area_id, int limit);
  // Sets the record's `UpdatedAt` to now and writes area, type, title, content, tags,
  // importance, pinned and archived flags and the update time. The status becomes "pending"
  // when the record says "pending" and is left as stored otherwise: an update can send a
  // memory back to review but never decide one. "memory not found: %s" for an unknown id,
  // "failed to update memory: %w".
  base::Status UpdateMemory(Memory& memory);
  // "memory not found: %s", "failed to delete memory: %w".
  base::Status DeleteMemory(std::string_view id);
  // Set the flag and the update time; "memory not found: %s", "failed to archive memory: %w"
  // and "failed to pin memory: %w".
  base::Status ArchiveMemory(std::string_view id, bool archived);
  base::Status PinMemory(std::string_view id, bool pinned);
  // Adds 1 to the use count of every listed memory (once per memory, however often it is
  // listed) and stamps its last use; unknown ids are ignored, an empty list does nothing.
  // "failed to increment access count: %w".
  base::Status IncrementAccessCount(std::span<const std::string> ids);
  // The project's figures; both maps are present, empty without memories. Errors name the
  // failed figure: "failed to get total count: %w", "failed to get active count: %w",
  // "failed to get pending count: %w", "failed to get pinned count: %w",
  // "failed to get type counts: %w", "failed to get source counts: %w",
  // "failed to scan type count: %w", "failed to scan source count: %w".
  base::Result<MemoryStats> GetMemoryStats(std::string_view project_id);

  // ---- Review queue (memory_review.cpp) ----

  // Pending, unarchived memories (of one project, or of all when `project_id` is empty),
  // newest first, at most `limit` (200 unless from 1 to 500).
  // "failed to list pending memories: %w", "failed to scan memory: %w".
  base::Result<std::vector<Memory>> ListPendingMemories(std::string_view project_id, int limit);
  // Project id to the number of its pending, unarchived memories; projects without any are
  // absent. "failed to count pending memories: %w"; a row that cannot be read, or an
  // iteration that breaks off, gives the driver's error unchanged.
  base::Result<std::map<std::string, std::int64_t>> CountPendingMemories();
  // The number of the project's pending, unarchived memories; the driver's error unchanged.
  base::Result<std::int64_t> CountPendingMemoriesForProject(std::string_view project_id);
  // Decides one pending memory and returns it as stored. Errors: "invalid review status %q"
  // (nothing read); the no-rows error (sql_error.h) for an unknown id; a read error
  // unchanged; ErrNotPendingReview when the memory is not pending, or stopped being pending
  // before the update; "failed to review memory: %w". A failed review changes nothing.
  base::Result<Memory> ReviewMemory(std::string_view id, const MemoryReview& review);

  // Runs between the read and the update of every review, without the lock held.
  void SetBeforeReviewUpdateForTesting(std::function<void()> hook) {
    before_review_update_ = std::move(hook);
  }

 private:
  base::Result<std::vector<Memory>> queryMemories(std::string_view sql,
                                                  std::span<const sql::Arg> args,
                                                  std::string_view action);
  base::Status setFlag(std::string_view sql, std::string_view id, bool flag,
                       std::string_view action);

  Database& db_;
  std::function<void()> before_review_update_;
};

}  // namespace rezaza::database
