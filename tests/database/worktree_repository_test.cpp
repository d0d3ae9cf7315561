// The worktree repository over a migrated file: active and removed records, and the choice
// of orphaned worktrees.
#include "database/worktree_repository.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time_text.h"
#include "database/sql/sql_error.h"
#include "store_fixture.h"

namespace rezaza::database::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs the worktree repository against the database that StoreTest supplies, checking which
// records each lookup, list and count returns once a record is marked removed, moved to another
// session or deleted. Rows go in through the repository and then have their creation time
// overwritten by plain SQL, so ordering and cutoff checks do not depend on the clock. A worktree
// may name a session that has no row, and the orphan test relies on that.
class WorktreeRepositoryTest : public StoreTest {
 protected:
  // The base set-up has to run first because the repository is built on *db_. Add files its
  // worktrees under p1, so that project is made here.
  void SetUp() override {
    StoreTest::SetUp();
    repo_ = std::make_unique<WorktreeRepository>(*db_);
    AddProject("p1");
  }

  // The path and branch are derived from the ID, so "w1" is stored at /wt/w1 on branch-w1. Tests
  // that look at order or age pass their own creation time; the others share the default.
  void Add(const std::string& id, std::optional<std::string> session, bool auto_cleanup = true,
           const std::string& created_at = "2024-01-01 10:00:00") {
    Worktree w;
    w.ID = id;
    w.ProjectID = "p1";
    w.SessionID = std::move(session);
    w.WorktreePath = "/wt/" + id;
    w.BranchName = "branch-" + id;
    w.IsAutoCreated = true;
    w.AutoCleanup = auto_cleanup;
    RZ_ASSERT_OK(repo_->CreateWorktree(w));
    // This replaces whatever creation time CreateWorktree stored, so it has to follow the insert.
    RZ_ASSERT_OK(pool().Exec("UPDATE worktrees SET created_at = ? WHERE id = ?", created_at, id));
  }

  std::unique_ptr<WorktreeRepository> repo_;
};

TEST_F(WorktreeRepositoryTest, RemovedRecordsAreSeenOnlyById) {
  AddSession("s1");
  Add("w1", "s1");
  Add("w2", std::nullopt, true, "2024-01-02 10:00:00");
  RZ_ASSERT_OK_AND_ASSIGN(auto listed, repo_->GetProjectWorktrees("p1"));
  EXPECT_THAT(FieldOf(listed, &Worktree::ID), ElementsAre("w2", "w1"));  // newest first

  // Removal only stamps the row: the session and path survive, which is why the lookup by ID still
  // returns them while the other queries pass the row over.
  RZ_ASSERT_OK(repo_->MarkWorktreeRemoved("w1"));
  RZ_ASSERT_OK_AND_ASSIGN(auto removed, repo_->GetWorktree("w1"));
  EXPECT_TRUE(removed.RemovedAt.has_value());
  EXPECT_EQ(removed.SessionID, "s1");
  EXPECT_EQ(removed.WorktreePath, "/wt/w1");

  RZ_ASSERT_ERROR_AND_ASSIGN(auto by_path, repo_->GetWorktreeByPath("/wt/w1"));
  EXPECT_THAT(by_path.message(), StartsWith("failed to get worktree by path: "));
  // The no-rows cause stays recognisable under the added message, so a caller can tell an absent
  // record from a failed query.
  EXPECT_TRUE(sql::IsNoRows(by_path));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto by_session, repo_->GetWorktreeBySessionID("s1"));
  EXPECT_EQ(by_session.message(), "failed to get worktree by session ID: sql: no rows in result set");
  RZ_ASSERT_OK_AND_ASSIGN(listed, repo_->GetProjectWorktrees("p1"));
  EXPECT_THAT(FieldOf(listed, &Worktree::ID), ElementsAre("w2"));
  RZ_ASSERT_OK_AND_ASSIGN(auto active, repo_->GetAllActiveWorktrees());
  EXPECT_THAT(FieldOf(active, &Worktree::ID), ElementsAre("w2"));
  RZ_ASSERT_OK_AND_ASSIGN(auto count, repo_->CountProjectWorktrees("p1"));
  EXPECT_EQ(count, 1);
  // An unknown project counts as zero and is not an error.
  RZ_ASSERT_OK_AND_ASSIGN(auto none, repo_->CountProjectWorktrees("other"));
  EXPECT_EQ(none, 0);

  RZ_ASSERT_ERROR_AND_ASSIGN(auto missing, repo_->GetWorktree("nope"));
  EXPECT_EQ(missing.message(), "failed to get worktree: sql: no rows in result set");
}

// A removed row still holds its path under the UNIQUE constraint. The second record has a
// different ID and branch, so /wt/w1 is the only value the two are given in common that could
// clash.
TEST_F(WorktreeRepositoryTest, DuplicatePathIsRefusedEvenAfterRemoval) {
  Add("w1", std::nullopt);
  RZ_ASSERT_OK(repo_->MarkWorktreeRemoved("w1"));
  Worktree again;
  again.ID = "w9";
  again.ProjectID = "p1";
  again.WorktreePath = "/wt/w1";
  again.BranchName = "b";
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, repo_->CreateWorktree(again));
  EXPECT_THAT(err.message(), StartsWith("failed to create worktree record: "));
  EXPECT_THAT(err.message(), HasSubstr("UNIQUE constraint failed"));
}

// A worktree is chosen when it is not removed, has clean-up on, was created before the cutoff, and
// names a session that is ended, in error or without a row.
TEST_F(WorktreeRepositoryTest, OrphansByTheFourConditions) {
  for (const char* status : {"active", "idle", "processing", "error", "ended"}) {
    AddSession(std::string("s-") + status, status);
  }
  // These three use the default creation time, which is before the cutoff, so only the state of
  // their session keeps them out.
  Add("w-active", "s-active");
  Add("w-idle", "s-idle");
  Add("w-processing", "s-processing");
  Add("w-error", "s-error", true, "2024-01-01 09:00:00");
  Add("w-ended", "s-ended", true, "2024-01-01 11:00:00");
  // No session "s-deleted" was added, so this row points at nothing and counts as orphaned.
  Add("w-gone", "s-deleted", true, "2024-01-01 08:00:00");
  // This is the oldest row of all and still not chosen: having no session is different from naming
  // one that is gone.
  Add("w-no-session", std::nullopt, true, "2020-01-01 00:00:00");
  Add("w-keep", "s-ended", false);                               // clean-up off
  Add("w-young", "s-error", true, "2024-06-01 00:00:00");        // after the cutoff
  Add("w-removed", "s-ended");
  RZ_ASSERT_OK(repo_->MarkWorktreeRemoved("w-removed"));

  const base::Time cutoff = base::Date(2024, 3, 1, 0, 0, 0, 0, base::Location::UTC());
  RZ_ASSERT_OK_AND_ASSIGN(auto orphans, repo_->GetOrphanedWorktrees(cutoff));
  // The oldest comes first, unlike the project list: 08:00, 09:00, then 11:00.
  EXPECT_THAT(FieldOf(orphans, &Worktree::ID), ElementsAre("w-gone", "w-error", "w-ended"));

  // Clearing the session takes a worktree out of the choice.
  RZ_ASSERT_OK(repo_->UpdateWorktreeSession("w-error", std::nullopt));
  RZ_ASSERT_OK_AND_ASSIGN(auto stored, repo_->GetWorktree("w-error"));
  EXPECT_FALSE(stored.SessionID.has_value());
  RZ_ASSERT_OK_AND_ASSIGN(orphans, repo_->GetOrphanedWorktrees(cutoff));
  EXPECT_THAT(FieldOf(orphans, &Worktree::ID), ElementsAre("w-gone", "w-ended"));
}

TEST_F(WorktreeRepositoryTest, CutoffInAnotherZoneComparesTheSameInstant) {
  // A POSIX TZ value counts westward, so "JST-9" means UTC+9. It must be in place before the
  // Local() calls below.
  rezaza::testing::ScopedEnv tz("TZ", "JST-9");
  AddSession("s-ended", "ended");
  Add("w1", "s-ended", true, "2024-01-01 10:00:00");
  // 10:30 UTC written in UTC+9 is 19:30 local: still after the worktree's creation, and an
  // instant 09:30 UTC is before it.
  const base::Time after = base::Date(2024, 1, 1, 10, 30, 0, 0, base::Location::UTC()).Local();
  // This is 18:30 local time. Compared as bare text it would sort after the stored 10:00 and
  // wrongly select w1, so the empty result shows that the zone is taken into account.
  const base::Time before = base::Date(2024, 1, 1, 9, 30, 0, 0, base::Location::UTC()).Local();
  RZ_ASSERT_OK_AND_ASSIGN(auto orphans, repo_->GetOrphanedWorktrees(after));
  EXPECT_THAT(FieldOf(orphans, &Worktree::ID), ElementsAre("w1"));
  RZ_ASSERT_OK_AND_ASSIGN(orphans, repo_->GetOrphanedWorktrees(before));
  EXPECT_THAT(orphans, IsEmpty());
}

TEST_F(WorktreeRepositoryTest, SessionLookupAndDeletion) {
  AddSession("s1");
  Add("w1", std::nullopt);
  RZ_ASSERT_OK(repo_->UpdateWorktreeSession("w1", std::string("s1")));
  RZ_ASSERT_OK_AND_ASSIGN(auto found, repo_->GetWorktreeBySessionID("s1"));
  EXPECT_EQ(found.ID, "w1");
  EXPECT_TRUE(found.IsAutoCreated);
  RZ_ASSERT_OK(repo_->DeleteWorktree("w1"));
  // Deleting again, or marking an unknown ID as removed, succeeds without effect, so callers may
  // repeat either call.
  RZ_ASSERT_OK(repo_->DeleteWorktree("w1"));
  RZ_ASSERT_OK(repo_->MarkWorktreeRemoved("nope"));
  RZ_ASSERT_OK_AND_ASSIGN(auto all, repo_->GetAllActiveWorktrees());
  EXPECT_THAT(all, IsEmpty());
}

}  // namespace
}  // namespace rezaza::database::testing
