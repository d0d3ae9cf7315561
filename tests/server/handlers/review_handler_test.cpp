// The review queue over loopback HTTP.
#include <thread>

#include <gtest/gtest.h>

#include "knowledge_fixture.h"

namespace rezaza::server::handlers {
namespace {

using testing_knowledge::KnowledgeCaller;
using testing_knowledge::json;
using testing_knowledge::KnowledgeServerTest;
using testing_knowledge::Reply;

// Checks how agent-written memories and skills leave the review queue: who may decide, that an
// item is decided once, which corrections an approval may carry, and what the pending counts and
// list show. Memories enter through the API with an API key, which leaves them pending whoever the
// test's own caller is; skills are put straight into the repository. Start picks the caller for Do
// and comes before the first request. Decisions go through the routes, and several tests then read
// the stored row to see what was really saved.
class ReviewRoutesTest : public KnowledgeServerTest {
 protected:
  // A pending memory written with the API key; returns its id.
  std::string PendingMemory(const std::string& project = "proj-1", const std::string& title = "t") {
    // The tags travel as a string that holds a JSON array, not as an array.
    Reply r = DoAs(KnowledgeCaller::kAPIKey, "POST", "/api/projects/" + project + "/memories",
                   json{{"title", title}, {"content", "c"}, {"memory_type", "note"}, {"tags", R"(["t"])"}}.dump());
    // A non-fatal check, because GoogleTest's ASSERT macros can't be used in a function that
    // returns a value.
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json_body["memory"].value("id", "");
  }
  // Reads from the repository instead of a route, so a test sees the saved row and not what a
  // reply claims. A memory that can't be found fails the test and yields a null JSON value.
  json StoredMemory(const std::string& id) {
    auto m = repo_->Memory.GetMemory(id);
    EXPECT_TRUE(m.ok() && m->has_value());
    return m.ok() && m->has_value() ? json::parse(base::json::Dump(base::json::Value(**m))) : json();
  }
};

TEST_F(ReviewRoutesTest, ApprovingTwiceAnswers200Then409) {
  Start(KnowledgeCaller::kUser);
  const std::string id = PendingMemory();
  Reply first = Do("POST", "/api/review/memories/" + id + "/approve");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json_body["memory"]["status"], "approved");
  EXPECT_EQ(first.json_body["memory"]["reviewed_by"], "user:ann");
  Reply second = Do("POST", "/api/review/memories/" + id + "/approve");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json_body, (json{{"error", "This item is not pending review"}}));
  // The first decision is final for both verbs: an approved memory can't be rejected afterwards.
  // An unknown id is told apart from a decided one by its own text.
  EXPECT_EQ(Do("POST", "/api/review/memories/" + id + "/reject").status, 409);
  EXPECT_EQ(Do("POST", "/api/review/memories/ghost/approve").json_body, (json{{"error", "Not found"}}));
  EXPECT_EQ(Do("POST", "/api/review/skills/ghost/reject").json_body, (json{{"error", "Not found"}}));
}

TEST_F(ReviewRoutesTest, TwoApprovalsAtOnceDecideOnce) {
  Start(KnowledgeCaller::kUser);
  const std::string id = PendingMemory();
  // Both readers see the memory pending before either writes.
  std::atomic<int> arrived{0};
  // The hook holds each request just before its update until the other has arrived, which forces
  // the overlap instead of hoping for it. The two-second bound keeps a request that never arrives
  // from hanging the test; the count below then reports it.
  repo_->Memory.SetBeforeReviewUpdateForTesting([&] {
    ++arrived;
    platform::testing::WaitUntil([&] { return arrived.load() >= 2; }, std::chrono::milliseconds(2000));
  });
  int statuses[2] = {0, 0};
  // Each thread writes its own element, and both are read only after the joins, so the array needs
  // no lock.
  std::thread a([&] { statuses[0] = Do("POST", "/api/review/memories/" + id + "/approve").status; });
  std::thread b([&] { statuses[1] = Do("POST", "/api/review/memories/" + id + "/reject").status; });
  a.join();
  b.join();
  // The hook refers to the local counter, so it is removed before that goes out of scope.
  repo_->Memory.SetBeforeReviewUpdateForTesting(nullptr);
  EXPECT_EQ(arrived.load(), 2);
  // Either thread may win, so the pair is checked without order: 200 with 409 passes, while two
  // successes would give a maximum of 200 and fail.
  EXPECT_EQ(std::min(statuses[0], statuses[1]), 200);
  EXPECT_EQ(std::max(statuses[0], statuses[1]), 409);
}

TEST_F(ReviewRoutesTest, DecisionsNeedASignedInUserWhileSignInIsOn) {
  Start(KnowledgeCaller::kAPIKey);
  const std::string id = PendingMemory();
  database::Skill skill{.Name = "proposed", .Scope = "project", .Body = "b"};
  // Creating the skill fills in its ID, which the paths below are built from.
  RZ_ASSERT_OK(repo_->Skill.CreateAgentSkill(skill, "s1"));
  for (const std::string& path : {"/api/review/memories/" + id + "/approve", "/api/review/memories/" + id + "/reject",
                                  "/api/review/skills/" + skill.ID + "/approve",
                                  "/api/review/skills/" + skill.ID + "/reject"}) {
    // An API key may propose items but not decide on them, so an agent can't approve its own
    // writing. The 403 carries a code that a client can test without reading the text.
    Reply r = Do("POST", path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.json_body, (json{{"code", "user_required"},
                                 {"error", "Reviewing agent-written memories and skills requires a signed-in user"}}))
        << path;
  }
  // A refusal must also leave the rows untouched; a 403 sent after the update would pass the loop
  // above.
  EXPECT_EQ(StoredMemory(id)["status"], "pending");
  EXPECT_EQ(repo_->Skill.GetSkillByID(skill.ID)->value().Status, "pending");

  // With sign-in off the decision goes through and names the local user.
  Start(KnowledgeCaller::kAuthOff);
  // The same skill that was refused above, still pending in the same database after the restart,
  // so only the sign-in mode differs.
  Reply r = Do("POST", "/api/review/skills/" + skill.ID + "/approve");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body["skill"]["status"], "approved");
  EXPECT_EQ(r.json_body["skill"]["reviewed_by"], "user:local");
}

TEST_F(ReviewRoutesTest, ApprovalCorrectionsAreCheckedAndApplied) {
  Start(KnowledgeCaller::kUser);
  struct Case {
    std::string body;
    int want_status;
    std::string want_error;
  };
  // 0 and 11 lie just outside the allowed range of 1 to 10.
  const Case refused[] = {
      {R"({"importance": 0})", 400, "Importance must be between 1 and 10"},
      {R"({"importance": 11})", 400, "Importance must be between 1 and 10"},
      {R"({"memory_type": "bogus"})", 400, "Invalid memory type: bogus"},
      {"{oops", 400, "Invalid request body"},
  };
  const std::string id = PendingMemory();
  // One memory serves every case because a refused approval leaves it pending. Had one case
  // decided it, the next would answer 409 instead of 400.
  for (const Case& c : refused) {
    Reply r = Do("POST", "/api/review/memories/" + id + "/approve", c.body);
    EXPECT_EQ(r.status, c.want_status) << c.body;
    EXPECT_EQ(r.json_body, (json{{"error", c.want_error}})) << c.body;
  }
  EXPECT_EQ(StoredMemory(id)["status"], "pending");

  // The two empty strings mean different things: an empty title is ignored and the old "t" stays,
  // while empty tags clear the stored ones.
  Reply ok = Do("POST", "/api/review/memories/" + id + "/approve",
                R"({"title": "", "content": "fixed", "tags": "", "importance": 2, "memory_type": "gotcha"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const json m = StoredMemory(id);
  EXPECT_EQ(m["title"], "t");
  EXPECT_EQ(m["content"], "fixed");
  EXPECT_FALSE(m.contains("tags")) << "an empty tags value clears them";
  EXPECT_EQ(m["importance"], 2);
  EXPECT_EQ(m["memory_type"], "gotcha");

  // A rejection ignores its body.
  const std::string other = PendingMemory();
  // The importance of 0 would make an approval fail with 400, so the 200 here shows that the body
  // is not even checked.
  ASSERT_EQ(Do("POST", "/api/review/memories/" + other + "/reject", R"({"title": "changed", "importance": 0})").status,
            200);
  EXPECT_EQ(StoredMemory(other)["title"], "t");
  EXPECT_EQ(StoredMemory(other)["status"], "rejected");

  // Skills: the size limits, then the corrections.
  database::Skill skill{.Name = "proposed", .Description = "d", .Scope = "project", .Body = "b"};
  RZ_ASSERT_OK(repo_->Skill.CreateAgentSkill(skill, ""));
  // One character over the limit of 100,000; the description below is likewise one over its 2,000.
  // Neither refusal decides the skill, so the approval after them can still succeed.
  EXPECT_EQ(Do("POST", "/api/review/skills/" + skill.ID + "/approve", json{{"body", std::string(100001, 'x')}}.dump())
                .json_body,
            (json{{"error", "Skill body too large (max 100KB)"}}));
  EXPECT_EQ(Do("POST", "/api/review/skills/" + skill.ID + "/approve",
               json{{"description", std::string(2001, 'x')}}.dump())
                .json_body,
            (json{{"error", "Description too long (max 2000 characters)"}}));
  Reply approved = Do("POST", "/api/review/skills/" + skill.ID + "/approve", R"({"body": "better"})");
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(approved.json_body["skill"]["body"], "better");
  // A field left out of the corrections keeps its stored value.
  EXPECT_EQ(approved.json_body["skill"]["description"], "d");
  EXPECT_EQ(approved.json_body["skill"]["reviewed_by"], "user:ann");
}

TEST_F(ReviewRoutesTest, CountsAndListShowWhoWroteEachItem) {
  Start(KnowledgeCaller::kUser);
  Reply empty = Do("GET", "/api/review/pending/counts");
  EXPECT_EQ(empty.status, 200);
  // Compares the raw text, so the order of the keys is fixed too, and an empty queue must give
  // zeros and an empty object rather than leave fields out.
  EXPECT_EQ(empty.body, R"({"memories":0,"skills":0,"memories_by_project":{},"total":0})");

  const std::string m1 = PendingMemory("proj-1", "one");
  PendingMemory("proj-1", "two");
  PendingMemory("proj-2", "three");
  const std::string archived = PendingMemory("proj-2", "archived");
  // Archiving takes a memory out of the queue although nobody has decided on it.
  RZ_ASSERT_OK(repo_->Memory.ArchiveMemory(archived, true));
  database::Skill by_agent{.Name = "by-agent", .Scope = "project", .Body = "b"};
  RZ_ASSERT_OK(repo_->Skill.CreateAgentSkill(by_agent, "sess-9"));
  database::Skill unknown_agent{.Name = "by-unknown", .Scope = "project", .Body = "b"};
  RZ_ASSERT_OK(repo_->Skill.CreateAgentSkill(unknown_agent, ""));
  database::Skill from_file{.Name = "from-file", .Scope = "project", .Path = "/x/SKILL.md", .Body = "b"};
  // A skill found in a file also waits for review, but by another way in: no agent proposed it,
  // which the list must show.
  RZ_ASSERT_OK_AND_ASSIGN(std::string_view outcome, repo_->Skill.SyncDiscoveredSkill(from_file));
  EXPECT_EQ(outcome, database::kSyncCreatedPending);

  Reply counts = Do("GET", "/api/review/pending/counts");
  // Four memories were written and one archived, leaving two in proj-1 and one in proj-2. With the
  // three skills the total is 6.
  EXPECT_EQ(counts.json_body,
            (json{{"memories", 3}, {"skills", 3}, {"memories_by_project", {{"proj-1", 2}, {"proj-2", 1}}}, {"total", 6}}));

  Reply list = Do("GET", "/api/review/pending");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json_body["memories"].size(), 3u);
  for (const json& e : list.json_body["memories"]) {
    // Written with an API key and no session, so the session id is empty, yet the item still
    // counts as written by an agent.
    EXPECT_EQ(e["created_by_session_id"], "");
    EXPECT_EQ(e["agent_authored"], true);
    EXPECT_NE(e["memory"]["title"], "archived");
  }
  // Keyed by name so that the check does not depend on the order of the list.
  std::map<std::string, std::pair<std::string, bool>> skills;
  for (const json& e : list.json_body["skills"]) {
    skills[e["skill"]["name"]] = {e["created_by_session_id"], e["agent_authored"]};
  }
  // An empty session id alone doesn't say who wrote a skill: by-unknown and from-file both have
  // one, and only the agent_authored flag tells them apart.
  EXPECT_EQ(skills, (std::map<std::string, std::pair<std::string, bool>>{{"by-agent", {"sess-9", true}},
                                                                         {"by-unknown", {"", true}},
                                                                         {"from-file", {"", false}}}));

  Reply one_project = Do("GET", "/api/review/pending?kind=memory&project_id=proj-2");
  // A kind that was not asked for is left out entirely, not sent as an empty list.
  EXPECT_FALSE(one_project.json_body.contains("skills"));
  ASSERT_EQ(one_project.json_body["memories"].size(), 1u);
  EXPECT_EQ(one_project.json_body["memories"][0]["memory"]["title"], "three");
  EXPECT_EQ(Do("GET", "/api/review/pending?kind=skill").json_body["skills"].size(), 3u);
  // An unknown kind matches neither list, so the reply is an empty object rather than an error.
  EXPECT_EQ(Do("GET", "/api/review/pending?kind=other").body, "{}");
  (void)m1;
}

}  // namespace
}  // namespace rezaza::server::handlers
