// The review queue over a real file: pending lists and counts, decisions with their edits,
// the refusals, and that of two decisions on one item exactly one wins.
#include "database/review_queue.h"

#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "content_fixture.h"
#include "database/sql/sql_error.h"

namespace rezaza::database::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Drives the review of pending memories and agent-made skills through the repositories and reads
// the stored rows back. The helpers store items in a known state; the tests then list, count or
// decide them and compare the result with what a fresh read returns. A decision is accepted while
// the item is still pending, so tests that need an undecided item create their own. Two tests put
// a second decision in the way of the first, one through a hook that runs before the update and
// one with two threads.
class ReviewQueueTest : public ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    AddProject("p1");
    AddProject("p2");
  }

  std::string AddMemory(const std::string& project_id, const std::string& title,
                        const std::string& status, bool archived = false) {
    // Importance 4 and the tag list ["x"] are the starting values that the approval test expects
    // to find again when an edit is not applied.
    Memory m = NewMemory(project_id, title);
    m.Status = status;
    m.IsArchived = archived;
    m.Importance = 4;
    m.Tags = R"(["x"])";
    auto st = memories().CreateMemory(m);
    // EXPECT is used because ASSERT cannot return from a function that has a result. The error
    // text is evaluated only if the check fails.
    EXPECT_TRUE(st.ok()) << st.error().message();
    return m.ID;
  }

  // Builds the skill without storing it. The description and body derive from the name, so for "b"
  // a test can expect "does b" and "steps of b".
  Skill AgentSkill(const std::string& name) {
    Skill s;
    s.Name = name;
    s.Description = "does " + name;
    s.Scope = "personal";
    s.Body = "steps of " + name;
    return s;
  }

  std::string AddAgentSkill(const std::string& name, const std::string& session = "s1") {
    Skill s = AgentSkill(name);
    auto st = skills().CreateAgentSkill(s, session);
    EXPECT_TRUE(st.ok()) << st.error().message();
    // The ID is read after the call because CreateAgentSkill fills it in on the object passed to
    // it.
    return s.ID;
  }

  // n pending memories of p1 written in one statement.
  void AddPendingMemories(int n) {
    // The recursive query starts at 1 and adds rows while i < n, so 501 gives bulk1 to bulk501.
    // The starting row does not depend on n, so n = 0 would still write one memory.
    RZ_ASSERT_OK(pool().Exec(
        "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < ?) "
        "INSERT INTO memories (id, project_id, memory_type, title, content, tags, status) "
        "SELECT 'bulk' || i, 'p1', 'note', 'bulk ' || i, 'c', '[]', 'pending' FROM seq",
        n));
  }
};

TEST_F(ReviewQueueTest, PendingListLimitOutsideOneTo500MeansTwoHundred) {
  // With 501 rows the possible outcomes stay apart: a limit of 501 that was obeyed would give 501
  // rows, one cut to the maximum would give 500, and the fallback gives 200.
  AddPendingMemories(501);
  for (int limit : {0, -1, 501}) {
    RZ_ASSERT_OK_AND_ASSIGN(auto got, memories().ListPendingMemories("", limit));
    EXPECT_EQ(got.size(), 200u) << limit;
  }
  // 500 is the largest limit taken as given, so one of the 501 rows is left out.
  RZ_ASSERT_OK_AND_ASSIGN(auto got, memories().ListPendingMemories("p1", 500));
  EXPECT_EQ(got.size(), 500u);
}

TEST_F(ReviewQueueTest, PendingListsAndCountsLeaveOutArchivedAndDecidedMemories) {
  // With nothing pending the result has no entries, rather than projects with a count of 0.
  RZ_ASSERT_OK_AND_ASSIGN(auto none, memories().CountPendingMemories());
  EXPECT_THAT(none, IsEmpty());

  AddMemory("p1", "older", "pending");
  AddMemory("p1", "newer", "pending");
  AddMemory("p1", "hidden", "pending", /*archived=*/true);
  AddMemory("p1", "decided", "approved");
  AddMemory("p2", "elsewhere", "pending");
  // Memories created in quick succession could carry the same time. Moving "older" back to 2020
  // makes newest-first order certain.
  RZ_ASSERT_OK(pool().Exec("UPDATE memories SET created_at = '2020-01-01 00:00:00+00:00' WHERE title = 'older'"));

  RZ_ASSERT_OK_AND_ASSIGN(auto p1, memories().ListPendingMemories("p1", 10));
  EXPECT_THAT(MemoryTitles(p1), ElementsAre("newer", "older"));
  // An empty project ID means all projects: "newer" and "older" from p1 plus "elsewhere" from p2
  // make 3.
  RZ_ASSERT_OK_AND_ASSIGN(auto all, memories().ListPendingMemories("", 10));
  EXPECT_EQ(all.size(), 3u);
  RZ_ASSERT_OK_AND_ASSIGN(auto counts, memories().CountPendingMemories());
  EXPECT_THAT(counts, UnorderedElementsAre(Pair("p1", 2), Pair("p2", 1)));
  RZ_ASSERT_OK_AND_ASSIGN(auto for_p1, memories().CountPendingMemoriesForProject("p1"));
  EXPECT_EQ(for_p1, 2);
}

TEST_F(ReviewQueueTest, ApprovalAppliesOnlyTheEditsThatCount) {
  struct Case {
    const char* name;
    MemoryReview review;
    std::string title, tags, type;
    int importance;
  };
  // A field left out of the review differs from one set to an empty string. Unset tags keep ["x"],
  // while empty tags clear the stored value; an empty title, in contrast, keeps "t". Importance 10
  // is taken, but 11 and 0 leave the stored 4 without making the decision fail.
  const Case cases[] = {
      {"empty title kept, empty tags cleared",
       {.Status = "approved", .ReviewedBy = "alice", .Title = "", .Tags = ""}, "t", "", "note", 4},
      {"importance 11 kept", {.Status = "approved", .Importance = 11}, "t", R"(["x"])", "note", 4},
      {"importance 0 kept", {.Status = "rejected", .Importance = 0}, "t", R"(["x"])", "note", 4},
      {"importance 10 taken, texts replaced",
       {.Status = "approved", .Title = "T2", .Content = "C2", .MemoryType = "decision", .Importance = 10},
       "T2", R"(["x"])", "decision", 10},
  };
  for (const Case& c : cases) {
    const std::string id = AddMemory("p1", "t", "pending");
    RZ_ASSERT_OK_AND_ASSIGN(Memory decided, memories().ReviewMemory(id, c.review));
    RZ_ASSERT_OK_AND_ASSIGN(auto stored, memories().GetMemory(id));
    ASSERT_TRUE(stored.has_value());
    // Compares the whole record, so the memory returned by ReviewMemory must match the stored row
    // in fields that the case does not name, too.
    EXPECT_EQ(*stored, decided) << c.name;
    EXPECT_EQ(stored->Title, c.title) << c.name;
    EXPECT_EQ(stored->Tags, c.tags) << c.name;
    EXPECT_EQ(stored->MemoryType, c.type) << c.name;
    EXPECT_EQ(stored->Importance, c.importance) << c.name;
    EXPECT_EQ(stored->Status, c.review.Status) << c.name;
    EXPECT_EQ(stored->ReviewedBy, c.review.ReviewedBy) << c.name;
    ASSERT_TRUE(stored->ReviewedAt.has_value());
    // The decision and the row's last change must carry the same time, not two readings of the
    // clock.
    EXPECT_EQ(*stored->ReviewedAt, stored->UpdatedAt) << c.name;
  }
}

TEST_F(ReviewQueueTest, RefusalsChangeNothing) {
  const std::string pending = AddMemory("p1", "pending", "pending");
  const std::string approved = AddMemory("p1", "approved", "approved");
  RZ_ASSERT_OK_AND_ASSIGN(auto before, memories().GetMemory(pending));

  // Status is matched by case: "Approved" is refused where "approved" is accepted.
  auto bad = memories().ReviewMemory(pending, {.Status = "Approved"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), R"(invalid review status "Approved")");
  RZ_ASSERT_OK_AND_ASSIGN(auto after, memories().GetMemory(pending));
  // Comparing the full record would also reveal a changed update time or reviewer.
  EXPECT_EQ(after, before);

  auto decided = memories().ReviewMemory(approved, {.Status = "rejected"});
  ASSERT_FALSE(decided.ok());
  EXPECT_EQ(decided.error().message(), "item is not pending review");
  EXPECT_TRUE(IsNotPendingReview(decided.error()));

  // An unknown ID gives the no-rows error, which callers can tell apart from an item that was
  // already decided.
  auto missing = memories().ReviewMemory("nope", {.Status = "rejected"});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(sql::IsNoRows(missing.error()));
  EXPECT_EQ(missing.error().message(), "sql: no rows in result set");

  // The earlier refusal left this memory pending, so it can be approved now. Repeating the same
  // decision is refused just like an opposite one.
  RZ_ASSERT_OK(memories().ReviewMemory(pending, {.Status = "approved"}));
  auto again = memories().ReviewMemory(pending, {.Status = "approved"});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "item is not pending review");

  auto skill_bad = skills().ReviewSkill(AddAgentSkill("s"), {.Status = "Approved"});
  ASSERT_FALSE(skill_bad.ok());
  EXPECT_EQ(skill_bad.error().message(), R"(invalid review status "Approved")");
  auto skill_missing = skills().ReviewSkill("nope", {.Status = "approved"});
  ASSERT_FALSE(skill_missing.ok());
  EXPECT_TRUE(sql::IsNoRows(skill_missing.error()));
}

// A decision taken between another reviewer's read and update wins; the later update finds
// the item decided and overwrites nothing.
TEST_F(ReviewQueueTest, DecisionTakenMeanwhileIsNotOverwritten) {
  const std::string memory_id = AddMemory("p1", "m", "pending");
  bool fired = false;
  // The hook runs inside Alice's call, and Bob's nested call reaches the hook again. The exchange
  // returns false the first time and true after that, so the nested run returns at once; without
  // it the calls would recurse without end.
  memories().SetBeforeReviewUpdateForTesting([&] {
    if (std::exchange(fired, true)) return;
    RZ_EXPECT_OK(memories().ReviewMemory(memory_id, {.Status = "rejected", .ReviewedBy = "bob"}));
  });
  auto late = memories().ReviewMemory(memory_id, {.Status = "approved", .ReviewedBy = "alice", .Title = "new"});
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(IsNotPendingReview(late.error()));
  RZ_ASSERT_OK_AND_ASSIGN(auto stored, memories().GetMemory(memory_id));
  EXPECT_EQ(stored->Status, "rejected");
  EXPECT_EQ(stored->ReviewedBy, "bob");
  // Alice's title must not be stored either: the refusal covers her edits as well as her status.
  EXPECT_EQ(stored->Title, "m");

  const std::string skill_id = AddAgentSkill("sk");
  // Both hooks use this flag by reference. Left true, it would make the skill hook return at once,
  // and no competing decision would be made.
  fired = false;
  skills().SetBeforeReviewUpdateForTesting([&] {
    if (std::exchange(fired, true)) return;
    RZ_EXPECT_OK(skills().ReviewSkill(skill_id, {.Status = "rejected", .ReviewedBy = "bob"}));
  });
  auto late_skill = skills().ReviewSkill(skill_id, {.Status = "approved", .Body = "new body"});
  ASSERT_FALSE(late_skill.ok());
  EXPECT_TRUE(IsNotPendingReview(late_skill.error()));
  RZ_ASSERT_OK_AND_ASSIGN(auto stored_skill, skills().GetSkillByID(skill_id));
  EXPECT_EQ(stored_skill->Status, "rejected");
  EXPECT_EQ(stored_skill->Body, "steps of sk");
}

// Two reviewers deciding one pending item at once: exactly one succeeds.
TEST_F(ReviewQueueTest, ConcurrentDecisionsOnOneItemHaveOneWinner) {
  // How the two threads interleave is left to the scheduler, so fresh items are decided over
  // several rounds to give collisions more chances.
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const std::string memory_id = AddMemory("p1", "m" + std::to_string(round), "pending");
    const std::string skill_id = AddAgentSkill("skill" + std::to_string(round));
    // Each thread writes only the element with its own index, so the vectors need no lock as long
    // as they are not resized.
    std::vector<base::Status> memory_results(2), skill_results(2);
    std::latch start(2);
    auto reviewer = [&](int i) {
      // Neither thread passes the latch until both have arrived, which brings their first calls
      // close together.
      start.arrive_and_wait();
      const char* status = i == 0 ? "approved" : "rejected";
      auto m = memories().ReviewMemory(memory_id, {.Status = status, .ReviewedBy = std::to_string(i)});
      memory_results[i] = StatusOf(m);
      // The memory and the skill are separate contests, so one thread may win the first and lose
      // the second.
      auto s = skills().ReviewSkill(skill_id, {.Status = status, .ReviewedBy = std::to_string(i)});
      skill_results[i] = StatusOf(s);
    };
    {
      // The jthread destructors join at the end of this block, so both result vectors are complete
      // before they are read.
      std::jthread a(reviewer, 0), b(reviewer, 1);
    }
    for (auto* results : {&memory_results, &skill_results}) {
      // Adding the two booleans gives 0, 1 or 2. Two would mean that one decision overwrote the
      // other; zero, that both were turned away.
      const int wins = (*results)[0].ok() + (*results)[1].ok();
      ASSERT_EQ(wins, 1) << "round " << round;
      const base::Status& loser = (*results)[0].ok() ? (*results)[1] : (*results)[0];
      EXPECT_TRUE(IsNotPendingReview(loser.error())) << loser.error().message();
    }
    // The stored decision is the winner's.
    const int winner = memory_results[0].ok() ? 0 : 1;
    RZ_ASSERT_OK_AND_ASSIGN(auto stored, memories().GetMemory(memory_id));
    EXPECT_EQ(stored->ReviewedBy, std::to_string(winner));
  }
}

TEST_F(ReviewQueueTest, AgentSkillsArePendingUnderTheSessionsName) {
  struct Case {
    const char* session;
    const char* want;
  };
  int n = 0;
  // Surrounding blanks and line breaks are trimmed from the session, so " s42\n" becomes
  // "agent:s42". A session that is empty after trimming becomes "agent:unknown".
  for (const Case& c : {Case{"  ", "agent:unknown"}, Case{"", "agent:unknown"}, Case{" s42\n", "agent:s42"}}) {
    // The counter keeps the names distinct, because a repeated name would be refused.
    Skill s = AgentSkill("agent skill " + std::to_string(n++));
    // CreateAgentSkill must replace this status with "pending", so that an agent cannot approve
    // its own skill.
    s.Status = "approved";
    RZ_ASSERT_OK(skills().CreateAgentSkill(s, c.session));
    EXPECT_EQ(s.CreatedBy, c.want);
    EXPECT_EQ(s.Status, "pending");
    EXPECT_EQ(s.ID.size(), 36u);
    RZ_ASSERT_OK_AND_ASSIGN(auto stored, skills().GetSkillByID(s.ID));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->CreatedBy, c.want);
    EXPECT_EQ(stored->Status, "pending");
    // The creation time written back to the caller's object must equal the stored one.
    EXPECT_EQ(stored->CreatedAt, s.CreatedAt);
  }
}

TEST_F(ReviewQueueTest, AgentNeverReplacesAnExistingSkill) {
  Skill mine = AgentSkill("deploy");
  mine.Body = "the user's steps";
  // A skill saved this way is stored as approved and created by "user", without passing through
  // the queue.
  RZ_ASSERT_OK(skills().SaveSkill(mine));
  Skill proposal = AgentSkill("deploy");
  auto st = skills().CreateAgentSkill(proposal, "s1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "a skill with this name already exists");
  EXPECT_TRUE(IsSkillNameExists(st.error()));
  RZ_ASSERT_OK_AND_ASSIGN(auto stored, skills().GetSkillByName("deploy"));
  // The refused proposal has the body "steps of deploy", so an overwrite would show here.
  EXPECT_EQ(stored->Body, "the user's steps");
  EXPECT_EQ(stored->Status, "approved");
  EXPECT_EQ(stored->CreatedBy, "user");
}

TEST_F(ReviewQueueTest, PendingSkillsNewestFirstAndDecisionsApplyEdits) {
  const std::string a = AddAgentSkill("a");
  const std::string b = AddAgentSkill("b");
  const std::string c = AddAgentSkill("c");
  Skill approved = AgentSkill("approved");
  RZ_ASSERT_OK(skills().SaveSkill(approved));
  // a and c were created at the same time: they keep the name order of GetAllSkills.
  RZ_ASSERT_OK(pool().Exec("UPDATE skills SET created_at = '2020-01-01 00:00:00' WHERE id IN (?, ?)", a, c));
  RZ_ASSERT_OK_AND_ASSIGN(auto pending, skills().ListPendingSkills());
  std::vector<std::string> names;
  for (const Skill& s : pending) names.push_back(s.Name);
  // "b" keeps its recent creation time and leads; "a" and "c" share a 2020 time and follow by
  // name. The skill saved as approved does not appear.
  EXPECT_THAT(names, ElementsAre("b", "a", "c"));
  RZ_ASSERT_OK_AND_ASSIGN(auto count, skills().CountPendingSkills());
  EXPECT_EQ(count, 3);

  // The empty description leaves "does b" in place, while the non-empty body replaces the stored
  // one.
  RZ_ASSERT_OK_AND_ASSIGN(Skill decided, skills().ReviewSkill(b, {.Status = "approved",
                                                                  .ReviewedBy = "alice",
                                                                  .Description = "",
                                                                  .Body = "reviewed body"}));
  EXPECT_EQ(decided.Description, "does b");
  EXPECT_EQ(decided.Body, "reviewed body");
  RZ_ASSERT_OK_AND_ASSIGN(auto stored, skills().GetSkillByID(b));
  EXPECT_EQ(*stored, decided);
  EXPECT_EQ(stored->ReviewedBy, "alice");
  // Deciding "b" takes it out of the queue, so the count drops from 3 to 2.
  RZ_ASSERT_OK_AND_ASSIGN(count, skills().CountPendingSkills());
  EXPECT_EQ(count, 2);
}

TEST_F(ReviewQueueTest, PendingCountsReportAnIterationError) {
  AddMemory("p1", "m", "pending");
  // The memory is stored before reads of the table are broken. Both calls must then fail with the
  // bare SQLite message instead of returning an empty or partial result.
  BreakReadsOf("memories");
  auto counts = memories().CountPendingMemories();
  ASSERT_FALSE(counts.ok());
  EXPECT_EQ(counts.error().message(), "malformed JSON");
  auto listed = memories().ListPendingMemories("", 10);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message(), "malformed JSON");
}

}  // namespace
}  // namespace rezaza::database::testing
