// The review queue over skills: skills proposed by agents, and the listing, counting and
// deciding of pending skills.
#include "database/skill_repository.h"

#include <algorithm>
#include <string>

#include "base/time_value.h"
#include "base/try.h"
#include "base/uuid.h"
#include "database/database.h"
#include "database/sql/sql_error.h"
#include "database/sql/time_column.h"

namespace rezaza::database {
namespace {

std::string_view trimSessionId(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

}  // namespace

base::Status SkillRepository::CreateAgentSkill(Skill& s, std::string_view session_id) {
  // The name check and the insert are one step for every writer of this process; the
  // table's unique name catches a writer in another process.
  auto lock = db_.WriteLock();
  sql::Pool& pool = db_.GetDB();
  sql::Row row = RZ_TRY_WRAP(pool.QueryRow("SELECT COUNT(*) FROM skills WHERE name = ?", s.Name),
                        "failed to check skill name");
  const std::int64_t existing = RZ_TRY_WRAP(row.Get<std::int64_t>(0), "failed to check skill name");
  if (existing > 0) return ErrSkillNameExists();

  if (s.ID.empty()) s.ID = base::NewUUID();
  const base::Time now = base::Time::Now();
  s.CreatedAt = now;
  s.UpdatedAt = now;
  const std::string_view session = trimSessionId(session_id);
  s.CreatedBy = "agent:" + std::string(session.empty() ? std::string_view("unknown") : session);
  s.Status = std::string(kReviewPending);
  const std::string stamp = sql::StoredTimeText(now);
  auto inserted = pool.Exec(
      "INSERT INTO skills (id, name, description, scope, path, frontmatter_json, body, "
      "user_invocable, disable_model_invocation, allowed_tools, model, agent, argument_hint, "
      "created_at, updated_at, created_by, status) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      s.ID, s.Name, s.Description, s.Scope, s.Path, s.FrontmatterJSON, s.Body, s.UserInvocable,
      s.DisableModelInvocation, s.AllowedTools, s.Model, s.Agent, s.ArgumentHint, stamp, stamp,
      s.CreatedBy, s.Status);
  if (!inserted) {
    if (sql::IsUniqueViolation(inserted.error())) return ErrSkillNameExists();
    return base::Wrap(inserted.error(), "failed to create skill");
  }
  return base::OkStatus();
}

base::Result<std::vector<Skill>> SkillRepository::ListPendingSkills() {
  std::vector<Skill> all = RZ_TRY(GetAllSkills(""));
  std::vector<Skill> pending;
  for (Skill& s : all) {
    if (s.Status == kReviewPending) pending.push_back(std::move(s));
  }
  std::stable_sort(pending.begin(), pending.end(),
                   [](const Skill& a, const Skill& b) { return a.CreatedAt > b.CreatedAt; });
  return pending;
}

base::Result<std::int64_t> SkillRepository::CountPendingSkills() {
  auto lock = db_.ReadLock();
  sql::Row row = RZ_TRY(db_.GetDB().QueryRow("SELECT COUNT(*) FROM skills WHERE status = 'pending'"));
  return row.Get<std::int64_t>(0);
}

base::Result<Skill> SkillRepository::ReviewSkill(std::string_view id, const SkillReview& review) {
  RZ_TRY(CheckReviewStatus(review.Status));
  std::optional<Skill> found = RZ_TRY(GetSkillByID(id));
  if (!found) return sql::NoRowsError();
  Skill s = std::move(*found);
  if (s.Status != kReviewPending) return ErrNotPendingReview();

  if (review.Description && !review.Description->empty()) s.Description = *review.Description;
  if (review.Body && !review.Body->empty()) s.Body = *review.Body;
  const base::Time now = base::Time::Now();
  s.Status = review.Status;
  s.ReviewedBy = review.ReviewedBy;
  s.ReviewedAt = now;
  s.UpdatedAt = now;
  const std::string stamp = sql::StoredTimeText(now);

  if (before_review_update_) before_review_update_();
  const sql::Arg args[] = {s.Description, s.Body, s.Status, s.ReviewedBy, stamp, stamp, s.ID};
  RZ_TRY(WriteReviewDecision(db_,
                             "UPDATE skills SET description = ?, body = ?, status = ?, "
                             "reviewed_by = ?, reviewed_at = ?, updated_at = ? "
                             "WHERE id = ? AND status = 'pending'",
                             args, "failed to review skill"));
  return s;
}

}  // namespace rezaza::database
