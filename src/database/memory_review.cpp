// The review queue over memories: listing, counting and deciding pending memories.
#include "database/memory_repository.h"

#include <string>

#include <fmt/format.h>

#include "base/time_value.h"
#include "base/try.h"
#include "database/database.h"
#include "database/memory_columns.h"
#include "database/sql/scan_rows.h"
#include "database/sql/sql_error.h"
#include "database/sql/time_column.h"

namespace rezaza::database {
namespace {

// Pending lists hold at most this many memories; a limit outside [1, kMax] means kDefault.
constexpr int kMaxPendingMemoryLimit = 500;
constexpr int kDefaultPendingMemoryLimit = 200;
constexpr int kMinReviewImportance = 1;
constexpr int kMaxReviewImportance = 10;

// An empty title, content or type is ignored and the stored text stays, while empty Tags are taken
// over, so a review can clear them. An importance outside 1 to 10 is dropped, not clamped: 12
// leaves a stored 5 at 5.
void applyMemoryEdits(Memory& m, const MemoryReview& r) {
  if (r.Title && !r.Title->empty()) m.Title = *r.Title;
  if (r.Content && !r.Content->empty()) m.Content = *r.Content;
  if (r.MemoryType && !r.MemoryType->empty()) m.MemoryType = *r.MemoryType;
  if (r.Tags) m.Tags = *r.Tags;
  if (r.Importance && *r.Importance >= kMinReviewImportance && *r.Importance <= kMaxReviewImportance) {
    m.Importance = *r.Importance;
  }
}

}  // namespace

base::Result<std::vector<Memory>> MemoryRepository::ListPendingMemories(std::string_view project_id,
                                                                        int limit) {
  // An unusable limit becomes the default, not the nearest bound: 0 and 501 both give 200, while
  // 500 stays.
  if (limit < 1 || limit > kMaxPendingMemoryLimit) limit = kDefaultPendingMemoryLimit;
  std::string sql = fmt::format("SELECT {} FROM memories WHERE status = 'pending' AND is_archived = 0",
                                kMemoryColumns);
  std::vector<sql::Arg> args;
  // An empty id adds neither clause nor argument, which widens the list to all projects. The
  // limit's argument is added afterwards because its placeholder comes last.
  if (!project_id.empty()) {
    sql += " AND project_id = ?";
    args.emplace_back(project_id);
  }
  sql += " ORDER BY created_at DESC LIMIT ?";
  args.emplace_back(limit);
  return queryMemories(sql, args, "failed to list pending memories");
}

base::Result<std::map<std::string, std::int64_t>> MemoryRepository::CountPendingMemories() {
  // Must outlive the loop below, since the rows are still being read there.
  auto lock = db_.ReadLock();
  sql::Rows rows = RZ_TRY_WRAP(db_.GetDB().Query("SELECT project_id, COUNT(*) FROM memories "
                                            "WHERE status = 'pending' AND is_archived = 0 "
                                            "GROUP BY project_id"),
                          "failed to count pending memories");
  std::map<std::string, std::int64_t> counts;
  for (const sql::RowReader& row : rows) {
    std::string project_id;
    std::int64_t n = 0;
    RZ_TRY(row.Scan(project_id, n));
    counts[project_id] = n;
  }
  // Counts of an iteration that broke off would pass for the whole queue.
  RZ_TRY(rows.Err());
  return counts;
}

base::Result<std::int64_t> MemoryRepository::CountPendingMemoriesForProject(
    std::string_view project_id) {
  auto lock = db_.ReadLock();
  // COUNT without GROUP BY yields one row even when nothing matches, so a project without pending
  // memories gives 0 and not a no-rows error.
  sql::Row row = RZ_TRY(db_.GetDB().QueryRow("SELECT COUNT(*) FROM memories WHERE project_id = ? "
                                        "AND status = 'pending' AND is_archived = 0",
                                        project_id));
  return row.Get<std::int64_t>(0);
}

// Works in two steps with no lock held between them: GetMemory releases its lock on return, and
// the edits go into a local copy. The UPDATE therefore repeats "status = 'pending'" in its WHERE,
// so if another review decides the memory in between, no row matches and that decision is not
// overwritten.
base::Result<Memory> MemoryRepository::ReviewMemory(std::string_view id, const MemoryReview& review) {
  RZ_TRY(CheckReviewStatus(review.Status));
  std::optional<Memory> found = RZ_TRY(GetMemory(id));
  if (!found) return sql::NoRowsError();
  Memory m = std::move(*found);
  if (m.Status != kReviewPending) return ErrNotPendingReview();

  applyMemoryEdits(m, review);
  const base::Time now = base::Time::Now();
  m.Status = review.Status;
  m.ReviewedBy = review.ReviewedBy;
  m.ReviewedAt = now;
  m.UpdatedAt = now;
  const std::string stamp = sql::StoredTimeText(now);

  if (before_review_update_) before_review_update_();
  // Bound by position; the stamp appears twice, for reviewed_at and updated_at, and the id comes
  // last for the WHERE.
  const sql::Arg args[] = {m.Title, m.Content, m.MemoryType, m.Tags, m.Importance, m.Status,
                      m.ReviewedBy, stamp, stamp, m.ID};
  RZ_TRY(WriteReviewDecision(db_,
                             "UPDATE memories SET title = ?, content = ?, memory_type = ?, "
                             "tags = ?, importance = ?, status = ?, reviewed_by = ?, "
                             "reviewed_at = ?, updated_at = ? WHERE id = ? AND status = 'pending'",
                             args, "failed to review memory"));
  return m;
}

}  // namespace rezaza::database
