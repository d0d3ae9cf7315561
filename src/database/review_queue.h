// The review queue over memories and skills: what agents (and callers with the program's
// API key) write is stored "pending" and reaches agent sessions only once the user has
// approved it. The operations are members of MemoryRepository (ListPendingMemories,
// CountPendingMemories, CountPendingMemoriesForProject, ReviewMemory) and SkillRepository
// (CreateAgentSkill, ListPendingSkills, CountPendingSkills, ReviewSkill); this header holds
// the decisions they take and the errors callers test for.
//
// A decision is applied only to an item still pending: the update carries the condition
// `status = 'pending'`, so of two reviewers deciding one item at once exactly one wins and
// the other gets ErrNotPendingReview; neither overwrites the other.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "database/sql/arg.h"

namespace rezaza::database {

class Database;

// Review states shared by memories and skills; only approved items reach agent sessions.
inline constexpr std::string_view kReviewPending = "pending";
inline constexpr std::string_view kReviewApproved = "approved";
inline constexpr std::string_view kReviewRejected = "rejected";

// Kinds of the two fixed errors; test with base::HasKind (or the Is... helpers below).
inline constexpr std::string_view kErrNotPendingReview = "ErrNotPendingReview";
inline constexpr std::string_view kErrSkillNameExists = "ErrSkillNameExists";

// "item is not pending review": the item was decided already, or never was pending.
base::Error ErrNotPendingReview();
// "a skill with this name already exists": an agent proposed a skill under a name in use.
base::Error ErrSkillNameExists();
bool IsNotPendingReview(const base::Error& err);
bool IsSkillNameExists(const base::Error& err);

// The decision on one memory; no JSON form.
struct MemoryReview {
  std::string Status;                     // "approved" or "rejected", exactly
  std::string ReviewedBy;                 // stored unchanged, also when empty
  std::optional<std::string> Title;       // replaces the title when given and not empty
  std::optional<std::string> Content;     // replaces the content when given and not empty
  std::optional<std::string> MemoryType;  // replaces the type when given and not empty
  std::optional<std::string> Tags;        // replaces the tags whenever given, empty included
  std::optional<int> Importance;          // replaces the importance when from 1 to 10
};

// The decision on one skill; no JSON form.
struct SkillReview {
  std::string Status;                      // "approved" or "rejected", exactly
  std::string ReviewedBy;
  std::optional<std::string> Description;  // replaces it when given and not empty
  std::optional<std::string> Body;         // replaces it when given and not empty
};

// OK for "approved" and "rejected"; otherwise "invalid review status %q".
base::Status CheckReviewStatus(std::string_view status);

// Writes a decision under the Database's exclusive lock: `sql` is an UPDATE whose condition
// includes `status = 'pending'`. ErrNotPendingReview when it changed no row (the item was
// decided, or sent back, since it was read); "<action>: <cause>" when it fails.
base::Status WriteReviewDecision(Database& db, std::string_view sql, std::span<const sql::Arg> args,
                                 std::string_view action);

}  // namespace rezaza::database
