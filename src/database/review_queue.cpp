#include "database/review_queue.h"

#include "base/go_format.h"
#include "base/try.h"
#include "database/database.h"

namespace rezaza::database {

base::Error ErrNotPendingReview() {
  return base::Error::OfKind(kErrNotPendingReview, "item is not pending review");
}

base::Error ErrSkillNameExists() {
  return base::Error::OfKind(kErrSkillNameExists, "a skill with this name already exists");
}

bool IsNotPendingReview(const base::Error& err) { return base::HasKind(err, kErrNotPendingReview); }

bool IsSkillNameExists(const base::Error& err) { return base::HasKind(err, kErrSkillNameExists); }

base::Status CheckReviewStatus(std::string_view status) {
  if (status == kReviewApproved || status == kReviewRejected) return base::OkStatus();
  return base::Error("invalid review status " + base::Quote(status));
}

base::Status WriteReviewDecision(Database& db, std::string_view sql, std::span<const sql::Arg> args,
                                 std::string_view action) {
  auto lock = db.WriteLock();
  // The item was read under the shared lock only; the condition on its status is what lets
  // exactly one of two concurrent decisions win.
  const sql::ExecResult result = RZ_TRY_WRAP(db.GetDB().ExecArgs(sql, args), action);
  if (result.rows_affected == 0) return ErrNotPendingReview();
  return base::OkStatus();
}

}  // namespace rezaza::database
