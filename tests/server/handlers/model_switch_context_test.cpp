// The model switch over REST with the real session manager: the switch's refusals by status,
// and the route that shows what a switch carried over.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "agent_session_fixture.h"
#include "engine/agent_session.h"
#include "engine/model_switch.h"

namespace rezaza::server::handlers::testing_sessions {
namespace {

std::string ContextPath(const std::string& session, const std::string& message) {
  return fmt::format("/api/agent/sessions/{}/model-switches/{}/context", session, message);
}

TEST_F(AgentSessionServerTest, ModelSwitchOverRestStoresItOrSaysWhyNot) {
  const std::string id = AddSession({.options = R"({"provider":"claude"})", .model = "claude-sonnet-4-5"});
  const std::string busy = AddSession({});
  Start(SessionCaller::kUser);
  sessions_->SetPromptBackends(agents::NewSessionPromptBackends(*sessions_));

  Reply same = Do("PATCH", "/api/agent/sessions/" + id + "/model", R"({"provider":"claude","model":"claude-sonnet-4-5"})");
  EXPECT_EQ(same.status, 400);
  EXPECT_EQ(same.json_body.value("error", ""), "session already uses claude/claude-sonnet-4-5");

  RZ_ASSERT_OK_AND_ASSIGN(auto live, sessions_->GetSession(busy));
  live->Status = std::string(agents::kSessionStatusProcessing);  // no turn runs: nothing else touches it
  Reply processing = Do("PATCH", "/api/agent/sessions/" + busy + "/model", R"({"provider":"codex","model":"gpt-5"})");
  EXPECT_EQ(processing.status, 409) << processing.body;

  RZ_ASSERT_OK(db_->GetDB().ExecScript("CREATE TRIGGER refuse_rest_switch BEFORE INSERT ON agent_model_switches "
                                       "BEGIN SELECT RAISE(ABORT, 'no switches'); END"));
  Reply failed = Do("PATCH", "/api/agent/sessions/" + id + "/model", R"({"provider":"codex","model":"gpt-5"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(failed.json_body.value("error", ""), ::testing::StartsWith("failed to persist model change: "));
  RZ_ASSERT_OK_AND_ASSIGN(auto record, sessions_->GetSessionRecord(id));
  EXPECT_EQ(record.ModelName, "claude-sonnet-4-5");
  RZ_ASSERT_OK(db_->GetDB().ExecScript("DROP TRIGGER refuse_rest_switch"));

  Reply ok = Do("PATCH", "/api/agent/sessions/" + id + "/model", R"({"provider":"codex","model":"gpt-5"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json_body["history_mode"], "none");
  EXPECT_EQ(ok.json_body["previous_model"], "claude-sonnet-4-5");
  EXPECT_EQ(ok.json_body["sequence"], 1);
}

TEST_F(AgentSessionServerTest, ModelSwitchContextRouteChecksItsIdsAndOwner) {
  const std::string mine = AddSession({.owner = "ann"});
  const std::string other = AddSession({});
  const std::string bobs = AddSession({.owner = "bob"});
  Start(SessionCaller::kUser);
  RZ_ASSERT_OK_AND_ASSIGN(auto switched, sessions_->ChangeSessionModel(mine, "codex", "gpt-5", std::nullopt));
  RZ_ASSERT_OK_AND_ASSIGN(auto elsewhere, sessions_->ChangeSessionModel(other, "codex", "gpt-5", std::nullopt));
  agents::SQLiteSessionStorage storage(db_->GetDB());
  agents::MessageRecord note;
  note.ID = base::NewUUID();
  note.SessionID = mine;
  note.Sequence = 7;
  note.Role = "system";
  note.Content = "a plain note";
  note.Timestamp = base::Time::Now();
  RZ_ASSERT_OK(storage.SaveMessage(note));

  Reply got = Do("GET", ContextPath(mine, switched.MessageID));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(got.body, R"({"history_mode":"none","status":"empty","format":"text"})");

  struct Case {
    std::string session, message;
    int want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not-a-uuid", switched.MessageID, 400, "invalid session ID"},
      {bobs, switched.MessageID, 403, "access denied: you do not own this session"},
      {mine, "not-a-uuid", 400, "invalid message ID"},
      {mine, note.ID, 404, "model switch not found"},
      {mine, elsewhere.MessageID, 404, "model switch not found"},
  };
  for (const Case& c : cases) {
    Reply r = Do("GET", ContextPath(c.session, c.message));
    EXPECT_EQ(r.status, c.want) << c.session << " " << c.message << " " << r.body;
    EXPECT_EQ(r.json_body.value("error", ""), c.error);
  }
  Start(SessionCaller::kUser, nullptr, /*with_manager=*/false);
  Reply none = Do("GET", ContextPath(mine, switched.MessageID));
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.json_body.value("error", ""), "agent handler not initialized");
}

}  // namespace
}  // namespace rezaza::server::handlers::testing_sessions
