// The skill and hook tools over a real database file.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/hook_execution.h"
#include "database/skill.h"
#include "mcp/mcp_server.h"
#include "mcp/tools.h"
#include "mcp_test_support.h"

namespace rezaza::mcp {
namespace {

using testing::CallTool;
using testing::json;

// Tests put skills and hook executions straight into the repository, then call the tools by name
// on a server over that same repository and compare bodies or exact texts. The helpers fill the
// remaining columns with fixed values that the expected answers repeat, so the two must change
// together. The placeholder expansion behind invoke_skill is also tested directly, without a
// database.
class ToolsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    server_ = NewMCPServer(nullptr, repo_.get());
  }
  void Skill(std::string name, std::string status, std::string body = "do it", std::string scope = "personal") {
    database::Skill s;
    s.Name = std::move(name);
    // Built from s.Name because `name` has already been moved from.
    s.Description = "about " + s.Name;
    s.Scope = std::move(scope);
    s.Body = std::move(body);
    s.Status = std::move(status);
    s.Model = "opus";
    s.AllowedTools = "Read";
    s.ArgumentHint = "<file>";
    s.UserInvocable = true;
    RZ_ASSERT_OK(repo_->Skill.SaveSkill(s));
  }
  // Session and matcher are left unset, and the exit code is optional, so tests can check that
  // absent values are left out of the answer.
  void Hook(std::string event, bool blocked, std::optional<std::int64_t> exit_code = std::nullopt,
            std::string stderr_text = "") {
    database::HookExecution e;
    e.EventName = std::move(event);
    e.HookType = "command";
    e.Command = "true";
    e.Blocked = blocked;
    e.ExitCode = exit_code;
    e.Stderr = std::move(stderr_text);
    RZ_ASSERT_OK(repo_->Hook.RecordExecution(e));
  }

  // As a member it is set before SetUp runs, so the server is created and used without a control
  // URL inherited from the environment.
  rezaza::testing::ScopedEnv no_control_{"REZAZA_CONTROL_URL", std::nullopt};
  std::unique_ptr<MCPServer> server_;
};

TEST_F(ToolsTest, ListSkillsCutsToTheLimitThenDropsRejected) {
  Skill("a-one", "approved");
  Skill("b-two", "rejected");
  Skill("c-three", "pending");
  Skill("d-four", "approved");
  // The limit applies to the stored skills before rejected ones are removed, so an answer can be
  // shorter than the limit. With 3, a-one, b-two and c-three are taken and b-two is dropped,
  // leaving two; 2.9 is cut to 2 and leaves only a-one. A negative limit gives nothing, and the
  // string "3" is ignored.
  struct Case {
    json args;
    std::vector<std::string> want;
  };
  for (const Case& c : {Case{json::object(), {"a-one", "c-three", "d-four"}},
                        Case{{{"limit", 3}}, {"a-one", "c-three"}},
                        Case{{{"limit", 2.9}}, {"a-one"}},
                        Case{{{"limit", -4}}, {}},
                        Case{{{"limit", "3"}}, {"a-one", "c-three", "d-four"}},
                        Case{{{"scope", "project"}}, {}}}) {
    auto a = CallTool(*server_, "list_skills", c.args);
    ASSERT_FALSE(a.is_error) << a.text;
    std::vector<std::string> names;
    for (const json& s : a.body["skills"]) names.push_back(s["name"]);
    EXPECT_EQ(names, c.want) << c.args.dump();
    // `total` counts what is returned, after the rejected skills are gone.
    EXPECT_EQ(a.body["total"], c.want.size());
  }
  auto a = CallTool(*server_, "list_skills", {{"limit", 1}});
  EXPECT_EQ(a.body["skills"][0],
            json::parse(R"({"agent":"","argument_hint":"<file>","description":"about a-one","effort":"",
                            "model":"opus","name":"a-one","review_status":"approved","scope":"personal",
                            "user_invocable":true})"));
  // Two-space indentation, keys in order, no final line feed.
  EXPECT_EQ(a.text.substr(0, 15), "{\n  \"skills\": [");
  EXPECT_NE(a.text.back(), '\n');
}

TEST_F(ToolsTest, InvokeSkillReturnsOnlyApprovedBodies) {
  // The body holds both placeholders, so each case shows how the two are filled from the same
  // arguments.
  Skill("ok", "approved", "Run $ARGUMENTS now, first $0.");
  Skill("proposed", "pending");
  struct Case {
    json args;
    bool is_error;
    std::string want;  // the error text, or the instructions
  };
  // Empty or non-string arguments leave the placeholders as they stand instead of erasing them. A
  // name that is empty or not a string is reported as missing, before any lookup could say "not
  // found".
  for (const Case& c : {
           Case{{{"name", "ok"}, {"arguments", "x"}}, false, "Run x now, first x."},
           // One pass: a "$0" brought in by the arguments stays.
           Case{{{"name", "ok"}, {"arguments", "$0 and $ARGUMENTS"}}, false,
                "Run $0 and $ARGUMENTS now, first $0 and $ARGUMENTS."},
           Case{{{"name", "ok"}, {"arguments", ""}}, false, "Run $ARGUMENTS now, first $0."},
           Case{{{"name", "ok"}, {"arguments", 5}}, false, "Run $ARGUMENTS now, first $0."},
           Case{{{"name", "proposed"}}, true,
                R"({"error":"Skill 'proposed' is pending: it was written by an agent and the user has not approved it, so it cannot be invoked."})"},
           Case{{{"name", "nope"}}, true, R"({"error":"Skill not found: nope"})"},
           Case{{{"name", ""}}, true, R"({"error": "name is required"})"},
           Case{{{"name", 3}}, true, R"({"error": "name is required"})"},
       }) {
    auto a = CallTool(*server_, "invoke_skill", c.args);
    EXPECT_EQ(a.is_error, c.is_error) << c.args.dump() << a.text;
    // Errors are compared as raw text, successes by the instructions field; a missing field
    // becomes "" and fails against the expected text.
    EXPECT_EQ(c.is_error ? a.text : a.body.value("instructions", ""), c.want) << c.args.dump();
  }
  // Called without arguments, since the metadata, scope and description come from the stored
  // skill.
  auto a = CallTool(*server_, "invoke_skill", {{"name", "ok"}});
  EXPECT_EQ(a.body["metadata"], json::parse(R"({"agent":"","allowed_tools":"Read","argument_hint":"<file>",
                                                 "effort":"","model":"opus"})"));
  EXPECT_EQ(a.body["scope"], "personal");
  EXPECT_EQ(a.body["description"], "about ok");
}

TEST_F(ToolsTest, HookStatusListsNewestFirstWithFiltersAndStats) {
  // Recorded oldest first: index 2 of the answer is this blocked call, index 1 is Stop and index 0
  // is the last one.
  Hook("PreToolUse", true, 2, "blocked: rm");
  Hook("Stop", false);
  Hook("PreToolUse", false, 0);
  auto all = CallTool(*server_, "get_hook_status");
  ASSERT_FALSE(all.is_error) << all.text;
  ASSERT_EQ(all.body["executions"].size(), 3u);
  EXPECT_EQ(all.body["total_executions"], 3);
  // Stats cover all three rows: one was blocked, and two of the three share the PreToolUse event.
  EXPECT_EQ(all.body["stats"], json::parse(R"({"blocked_count":1,"by_event":{"PreToolUse":2,"Stop":1},
                                                "total_executions":3})"));
  const json& oldest = all.body["executions"][2];
  EXPECT_EQ(oldest["event_name"], "PreToolUse");
  EXPECT_EQ(oldest["blocked"], true);
  EXPECT_EQ(oldest["exit_code"], 2);
  EXPECT_EQ(oldest["stderr"], "blocked: rm");
  EXPECT_EQ(oldest["hook_type"], "command");
  EXPECT_FALSE(oldest.contains("session_id"));
  EXPECT_FALSE(oldest.contains("matcher"));
  // Index 1 is the Stop hook, recorded without an exit code; the key must be absent, not null or
  // 0.
  EXPECT_FALSE(all.body["executions"][1].contains("exit_code"));
  // RFC 3339 to the second.
  EXPECT_EQ(oldest["created_at"].get<std::string>().size(), 20u) << oldest.dump();

  struct Case {
    json args;
    std::size_t want;
  };
  // An empty event name and a limit of 0 do not restrict anything here, unlike list_sessions,
  // where an empty status or a limit of 0 gives an empty list. A limit of the wrong type is
  // ignored, and a session id that no row has gives no executions.
  for (const Case& c : {Case{{{"event_name", "PreToolUse"}}, 2}, Case{{{"event_name", ""}}, 3},
                        Case{{{"limit", 1}}, 1}, Case{{{"limit", 0}}, 3}, Case{{{"limit", "1"}}, 3},
                        Case{{{"session_id", "00000000-0000-0000-0000-000000000001"}}, 0}}) {
    auto a = CallTool(*server_, "get_hook_status", c.args);
    EXPECT_EQ(a.body["executions"].size(), c.want) << c.args.dump();
  }
}

TEST_F(ToolsTest, WithoutARepositoryTheToolsSaySo) {
  auto bare = NewMCPServer(nullptr, nullptr);
  struct Case {
    std::string tool;
    std::string want;
  };
  for (const Case& c : {Case{"list_skills", R"({"error": "Skills not available: database repository not configured"})"},
                        Case{"invoke_skill", R"({"error": "Skills not available: database repository not configured"})"},
                        Case{"get_hook_status", R"({"error": "Hooks not available: database repository not configured"})"}}) {
    // A name is passed to every tool so that invoke_skill fails for want of a repository and not
    // for want of a name.
    auto a = CallTool(*bare, c.tool, {{"name", "x"}});
    EXPECT_TRUE(a.is_error);
    EXPECT_EQ(a.text, c.want);
  }
}

TEST(ExpandSkillArgumentsTest, ReplacesBothPlaceholdersInOnePass) {
  // "$ARGUMENTS0" becomes "v0" because the long placeholder is matched and the 0 after it is plain
  // text. "$0$0" with the argument "$0" comes out unchanged: each placeholder is replaced once and
  // the inserted text is not scanned again. "$1", "$ARGUMENT" and a lone "$" are not placeholders
  // and stay.
  struct Case {
    std::string_view body, args, want;
  };
  for (auto [body, args, want] : {Case{"$ARGUMENTS|$0|$ARGUMENTS0|$1", "v", "v|v|v0|$1"},
                                  Case{"$0$0", "$0", "$0$0"}, Case{"$ARGUMENT", "v", "$ARGUMENT"},
                                  Case{"", "v", ""}, Case{"$", "v", "$"}}) {
    EXPECT_EQ(ExpandSkillArguments(body, args), want) << body;
  }
}

}  // namespace
}  // namespace rezaza::mcp
