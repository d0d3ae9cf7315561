// get_current_session, list_sessions and create_skill_from_handover over stored sessions,
// the session manager of a tool-server process and real git folders.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/review_queue.h"
#include "database/skill.h"
#include "session_world.h"

namespace rezaza::mcp {
namespace {

using testing::CallTool;
using testing::json;
using testing::StoredSession;

// Each test stores session rows, calls Start, then calls a tool on server_ through CallTool and
// compares the JSON body or the exact text. Start comes after the rows because it builds the
// session manager from the database as it stands. Later SetStatus and SetOwner calls write through
// store_ and leave the manager alone, which lets a test tell an answer read from the store from
// one out of the manager's snapshot. The calling session is whatever REZAZA_SESSION_ID holds: the
// fixture unsets it, and a test sets it for a scope with ScopedEnv.
class SessionToolsTest : public testing::SessionWorld {};

TEST_F(SessionToolsTest, TheCallersOwnSessionWinsOverTheFolderAndBranchGuess) {
  const std::string dir = GitFolder("feat/a");
  const std::string project = Project();
  // Sorted ids fix which row the manager meets first, so the guess below has one predictable
  // answer.
  const auto ids = OrderedIDs(2);
  Store({.dir = dir, .branch = "feat/a", .project = project}, ids[0]);
  // Both rows match folder and branch equally well; only this one has an area, so "api" in an
  // answer also shows which row it came from.
  Store({.dir = dir, .branch = "feat/a", .project = project, .area = "api"}, ids[1]);
  Start(dir);

  // Without a session id the guess takes the first of the two in the manager's order.
  auto guessed = CallTool(*server_, "get_current_session");
  ASSERT_FALSE(guessed.is_error) << guessed.text;
  EXPECT_EQ(guessed.body["session_id"], ids[0]);

  // With it, the caller's own session, as the store holds it now (the manager's snapshot
  // still says "processing").
  SetStatus(ids[1], "idle");
  // The id is padded with a space and a line feed, so the test also requires that surrounding
  // whitespace does not spoil the lookup.
  rezaza::testing::ScopedEnv caller("REZAZA_SESSION_ID", " " + ids[1] + "\n");
  auto own = CallTool(*server_, "get_current_session");
  ASSERT_FALSE(own.is_error) << own.text;
  // created_at is copied from the answer itself because the test does not know the stored moment;
  // the other keys must match exactly, with no extra ones.
  EXPECT_EQ(own.body, json({{"session_id", ids[1]},
                            {"status", "idle"},
                            {"git_branch", "feat/a"},
                            {"working_directory", dir},
                            {"created_at", own.body["created_at"]},
                            {"message_count", 3},
                            {"model_name", "sonnet"},
                            {"project_id", project},
                            {"project_area_id", "api"}}));
  // Ten characters of date, "T", eight of time and "Z" make 20; fractional seconds or a numeric
  // offset would break the count.
  EXPECT_EQ(own.body["created_at"].get<std::string>().size(), 20u) << own.text;  // RFC 3339 to the second
}

TEST_F(SessionToolsTest, TheGuessTriesBranchAndFolderThenEachAloneThenTheNewest) {
  const std::string dir = GitFolder("feat/b");
  // Times are cut to whole seconds, and t1 lies a full hour after t0, so "newest" cannot hinge on
  // rounding.
  const base::Time t0 = base::Unix(base::Time::Now().Unix());
  const base::Time t1 = base::Unix(t0.Unix() + 3600);
  struct Case {
    std::string name;
    std::vector<StoredSession> sessions;  // stored in the manager's order
    int want;                            // index of the answer
  };
  // Weaker matches come first in the lists, so that plain order cannot give the right answer. In
  // "both match", index 0 has only the folder and index 1 only the branch, yet index 2 must win.
  // In "newest" nothing matches and the latest row sits in the middle. In "not processing" the
  // idle row matches both, but the unrelated processing one is taken, so status is filtered before
  // matching.
  const std::vector<Case> cases = {
      {"both match", {{.dir = dir, .branch = "other"}, {.dir = "/x", .branch = "feat/b"}, {.dir = dir, .branch = "feat/b"}}, 2},
      {"branch only", {{.dir = "/x", .branch = "other"}, {.dir = "/y", .branch = "feat/b"}}, 1},
      {"folder only", {{.dir = "/x", .branch = "other"}, {.dir = dir, .branch = "main"}}, 1},
      {"newest", {{.dir = "/x", .created = t0}, {.dir = "/y", .created = t1}, {.dir = "/z", .created = t0}}, 1},
      {"not processing", {{.status = "idle", .dir = dir, .branch = "feat/b"}, {.dir = "/x", .branch = "x"}}, 1},
  };
  for (const Case& c : cases) {
    // Rows of the previous case would otherwise compete with this case's sessions.
    ASSERT_TRUE(db_->GetDB().Exec("DELETE FROM agent_sessions").ok());
    const auto ids = OrderedIDs(c.sessions.size());
    // The ids are sorted, so position i in the case is also position i in the manager's order, and
    // `want` can index both.
    for (std::size_t i = 0; i < c.sessions.size(); ++i) Store(c.sessions[i], ids[i]);
    // A new manager is needed for each case, as the old one was loaded from rows that are now
    // deleted.
    Start(dir);
    auto a = CallTool(*server_, "get_current_session");
    EXPECT_EQ(a.body["session_id"], ids[static_cast<std::size_t>(c.want)]) << c.name << a.text;
  }
}

TEST_F(SessionToolsTest, NoProcessingSessionIsAPlainAnswerNamingWhereTheServerRuns) {
  const std::string dir = GitFolder("topic");
  // Both rows match the folder and the branch, so only their status keeps them from being the
  // answer.
  Store({.status = "idle", .dir = dir, .branch = "topic"});
  Store({.status = "error", .dir = dir, .branch = "topic"});
  Start(dir);
  auto a = CallTool(*server_, "get_current_session");
  // Finding no session is a normal result for the agent, not a tool error, although the body has
  // an "error" key.
  EXPECT_FALSE(a.is_error);
  EXPECT_EQ(a.body, json({{"error", "No active session found"},
                          {"hint", "No processing sessions match your current working directory and git branch"},
                          {"current_context", {{"working_directory", dir}, {"git_branch", "topic"}}},
                          {"total_sessions", 2},
                          {"processing_sessions", 0}}));
  // Outside a git folder the branch is unknown; a session id that no stored session has
  // falls back to the guess.
  rezaza::testing::TempDir plain;
  // A fresh UUID is well formed but belongs to no row, which tests the fallback and not the
  // handling of a malformed id.
  rezaza::testing::ScopedEnv caller("REZAZA_SESSION_ID", base::NewUUID());
  Start(plain.str());
  a = CallTool(*server_, "get_current_session");
  EXPECT_EQ(a.body["current_context"], json({{"working_directory", plain.str()}, {"git_branch", ""}}));
}

TEST_F(SessionToolsTest, ListSessionsFiltersCutsAndHidesOtherUsersSessions) {
  const auto ids = OrderedIDs(4);
  // The four rows cover the ownership cases: ids[0] is alice's, ids[2] is bob's, and ids[1] and
  // ids[3] have no owner.
  const std::string mine = Store({.status = "processing", .dir = "/a", .owner = "alice"}, ids[0]);
  Store({.status = "idle", .dir = "/b"}, ids[1]);
  const std::string bobs = Store({.status = "idle", .dir = "/c", .owner = "bob"}, ids[2]);
  const std::string later = Store({.status = "error", .dir = "/d"}, ids[3]);
  Start();

  // Returns the ids in the order listed, so a comparison checks order as well as membership. It
  // also holds `total` to the number of sessions returned after filtering and cutting, not to the
  // number stored.
  auto listed = [&](const json& args) {
    auto a = CallTool(*server_, "list_sessions", args);
    EXPECT_FALSE(a.is_error) << a.text;
    std::vector<std::string> got;
    for (const json& s : a.body["sessions"]) got.push_back(s["id"]);
    EXPECT_EQ(a.body["total"], got.size());
    return got;
  };
  // A numeric limit is cut to a whole number: 2.9 gives two sessions, 0 and -1 give none, and
  // 1e308, far beyond any integer type, gives all four. Values of the wrong type, "1" as a limit
  // or 3 as a status, count as not given. An empty status string is still a filter and matches
  // nothing.
  struct Case {
    json args;
    std::vector<std::string> want;
  };
  // Without a known caller every session is listed.
  for (const Case& c : {Case{json::object(), {ids[0], ids[1], ids[2], ids[3]}},
                        Case{{{"limit", 0}}, {}},
                        Case{{{"limit", -1}}, {}},
                        Case{{{"limit", 2.9}}, {ids[0], ids[1]}},
                        Case{{{"limit", 1e308}}, {ids[0], ids[1], ids[2], ids[3]}},
                        Case{{{"limit", "1"}}, {ids[0], ids[1], ids[2], ids[3]}},
                        Case{{{"status", "idle"}}, {ids[1], ids[2]}},
                        Case{{{"status", "ended"}}, {}},
                        Case{{{"status", ""}}, {}},
                        Case{{{"status", 3}}, {ids[0], ids[1], ids[2], ids[3]}}}) {
    EXPECT_EQ(listed(c.args), c.want) << c.args.dump();
  }
  auto a = CallTool(*server_, "list_sessions", {{"limit", 1}});
  // The whole object is compared, so a new key in the listing, such as the owner, would fail here.
  EXPECT_EQ(a.body["sessions"][0], json({{"id", mine},
                                         {"status", "processing"},
                                         {"git_branch", ""},
                                         {"working_directory", "/a"},
                                         {"created_at", a.body["sessions"][0]["created_at"]},
                                         {"message_count", 3},
                                         {"model_name", "sonnet"},
                                         {"cost_usd", 0.25}}));

  // Alice's agent sees her sessions and unowned ones, with owners as they are now.
  rezaza::testing::ScopedEnv caller("REZAZA_SESSION_ID", mine);
  // ids[2] is missing because it is bob's; the unowned ids[1] and ids[3] stay visible.
  EXPECT_EQ(listed(json::object()), (std::vector<std::string>{ids[0], ids[1], ids[3]}));
  // The two owners are swapped around without another Start, so the second listing is right only
  // if ownership is read from the store at call time: ids[3] disappears and ids[2] appears.
  SetOwner(later, "bob");
  SetOwner(bobs, "alice");
  EXPECT_EQ(listed(json::object()), (std::vector<std::string>{ids[0], ids[1], ids[2]}));
}

TEST_F(SessionToolsTest, ASkillFromASessionIsPendingAndNeverReplacesOne) {
  // No row is stored under this id, yet it must still end up in the skill's CreatedBy as "agent:"
  // plus the id.
  const std::string caller = base::NewUUID();
  // The three sources differ on purpose. This one has a folder, branch and model, and its prompt
  // "code" must add no Context section to the body. The next has only a real prompt, so Context is
  // its only section. The last is ended.
  const std::string coded = Store({.dir = "/work/app", .branch = "main", .system_prompt = "code"});
  const std::string prompted = Store({.dir = "", .branch = "", .system_prompt = "Be terse.", .model = ""});
  const std::string ended = Store({.status = "ended", .dir = "/old"});
  Start();
  rezaza::testing::ScopedEnv env("REZAZA_SESSION_ID", caller);

  auto a = CallTool(*server_, "create_skill_from_handover", {{"session_id", coded}, {"skill_name", "ship-it"}});
  ASSERT_FALSE(a.is_error) << a.text;
  // Each session detail that is present adds its own section, in this order, and every section
  // ends with a blank line, the last one included.
  const std::string want_body =
      "# ship-it\n\n## Instructions\n\nThis skill was created from a session workflow. Follow the patterns "
      "established in the original session:\n\n### Working Directory\n\nThis workflow was developed in: "
      "`/work/app`\n\n### Git Branch\n\nOriginal branch: `main`\n\n### Model\n\nOriginally used model: `sonnet`\n\n";
  // With no description or scope given, the answer falls back to the first eight characters of the
  // session id and to "personal". body_length counts the bytes of the stored body.
  EXPECT_EQ(a.body, json({{"success", true},
                          {"skill_name", "ship-it"},
                          {"description", "Skill extracted from session " + coded.substr(0, 8)},
                          {"scope", "personal"},
                          {"source_session", coded},
                          {"body_length", want_body.size()},
                          {"review_status", "pending"},
                          {"instructions",
                           "Skill 'ship-it' was proposed and is pending: the user must approve it in Rezaza (Skills "
                           "page) before it can be invoked or loaded into a session."}}));
  auto row = repo_->Skill.GetSkillByName("ship-it");
  ASSERT_TRUE(row.ok() && row->has_value());
  // The stored row is checked as well as the answer, since the pending status has to be in the
  // database to hold later.
  EXPECT_EQ((*row)->Body, want_body);
  EXPECT_EQ((*row)->Status, "pending");
  EXPECT_EQ((*row)->CreatedBy, "agent:" + caller);
  EXPECT_TRUE((*row)->UserInvocable);

  // A description given by the caller also goes into the body under the title, while the default
  // one above is left out of it.
  a = CallTool(*server_, "create_skill_from_handover",
               {{"session_id", prompted}, {"skill_name", "terse"}, {"description", "Short answers"}, {"scope", "project"}});
  ASSERT_FALSE(a.is_error) << a.text;
  row = repo_->Skill.GetSkillByName("terse");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->Body,
            "# terse\n\nShort answers\n\n## Instructions\n\nThis skill was created from a session workflow. Follow the "
            "patterns established in the original session:\n\n### Context\n\nBe terse.\n\n");
  EXPECT_EQ((*row)->Scope, "project");

  struct Case {
    json args;
    std::string want;  // the whole text
  };
  const std::string unknown = base::NewUUID();
  // Texts are compared byte for byte, so spacing counts: the "is required" answers have a space
  // after the colon, the others have none. A skill_name of 7 is treated as missing because it is
  // not a string. "not-a-uuid" has ten characters, hence the length in its message.
  for (const Case& c : {
           Case{{{"session_id", coded}, {"skill_name", "ship-it"}},
                R"({"error":"A skill named 'ship-it' already exists. Agents cannot replace existing skills; choose a different skill_name."})"},
           Case{{{"skill_name", "x"}}, R"({"error": "session_id is required"})"},
           Case{{{"session_id", coded}, {"skill_name", 7}}, R"({"error": "skill_name is required"})"},
           Case{{{"session_id", "not-a-uuid"}, {"skill_name", "x"}},
                R"({"error":"Invalid session_id: invalid UUID length: 10"})"},
           Case{{{"session_id", unknown}, {"skill_name", "x"}}, R"({"error":"session not found: )" + unknown + "\"}"},
           // An ended session is not held by the tool server.
           Case{{{"session_id", ended}, {"skill_name", "x"}}, R"({"error":"session not found: )" + ended + "\"}"},
       }) {
    auto r = CallTool(*server_, "create_skill_from_handover", c.args);
    EXPECT_TRUE(r.is_error) << c.args.dump();
    EXPECT_EQ(r.text, c.want) << c.args.dump();
  }
  // The duplicate left the first skill as it was.
  row = repo_->Skill.GetSkillByName("ship-it");
  // Checks the stored body after the refusal, because an error answer alone would not show that
  // nothing was overwritten.
  EXPECT_EQ((*row)->Body, want_body);
}

TEST_F(SessionToolsTest, ASkillCannotBeDrawnFromAnotherUsersSession) {
  // The caller's id must belong to a stored session with an owner; that is how the server learns
  // which user is asking.
  const std::string mine = Store({.owner = "alice"});
  const std::string bobs = Store({.dir = "/home/bob/secret", .owner = "bob", .system_prompt = "bob's prompt"});
  const std::string open = Store({.dir = "/shared"});
  Start();
  rezaza::testing::ScopedEnv env("REZAZA_SESSION_ID", mine);
  auto a = CallTool(*server_, "create_skill_from_handover", {{"session_id", bobs}, {"skill_name", "stolen"}});
  EXPECT_TRUE(a.is_error);
  // The text is the same as for an id that does not exist, so the answer does not tell the caller
  // that bob's session is there.
  EXPECT_EQ(a.text, R"({"error":"session not found: )" + bobs + "\"}");
  auto row = repo_->Skill.GetSkillByName("stolen");
  // The lookup itself must succeed and come back empty; a failed query would prove nothing about
  // the skill.
  ASSERT_TRUE(row.ok());
  EXPECT_FALSE(row->has_value());
  // An unowned session remains usable, so the refusal above comes from the other owner and not
  // from a mere difference in owners.
  a = CallTool(*server_, "create_skill_from_handover", {{"session_id", open}, {"skill_name", "shared"}});
  EXPECT_FALSE(a.is_error) << a.text;
}

}  // namespace
}  // namespace rezaza::mcp
