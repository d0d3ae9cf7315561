// create_handover and accept_handover through the real control server and handovers of
// the application, over a session manager of its own on the same database file.
#include <string>

#include <gtest/gtest.h>

#include "automation/control_endpoints.h"
#include "automation/handover.h"
#include "base/time_text.h"
#include "session_world.h"
#include "vorn/loopback.h"

namespace rezaza::mcp {
namespace {

using testing::CallTool;
using testing::json;

// Runs the two handover tools as an agent would, from the tool call through the control client and
// over HTTP to the application's handovers. The fixture stores one source session, then builds the
// application's side and finally a tool server whose client carries that session's id and token.
// Tests that need another setting call Start again, with a client aimed at a counting peer or with
// no client at all. Answers are checked down to their wording, since that text is what the agent
// reads.
class HandoverToolsTest : public testing::SessionWorld {
 protected:
  void SetUp() override {
    SessionWorld::SetUp();
    // A real folder, whose path the tests expect back as the handover's working directory.
    app_home_ = std::make_unique<rezaza::testing::TempDir>();
    source_ = Store({.status = "idle", .dir = app_home_->str(), .branch = "feat/h"});
    // The application's side: its own manager, handovers and control server.
    app_ = server::agents::NewSessionManager(server::agents::Config{.Model = "sonnet"}, db_->GetDB(), repo_.get());
    handovers_ = std::make_unique<server::agents::Handovers>(*app_, repo_->Handover, nullptr);
    // Allows each tool it is asked about; these tests are about handovers, not about approval.
    endpoints_ = std::make_unique<server::agents::ControlEndpoints>(
        *handovers_, [](const base::ContextPtr&, std::string_view, const base::json::Value&, std::string_view) {
          return server::agents::ToolGuardResult{true, ""};
        });
    control_server_ = std::make_unique<server::agents::ControlServer>(*endpoints_);
    RZ_ASSERT_OK(control_server_->Start());
    // Must come after the control server has started, because the client is given its base URL.
    // The token is derived from source_, so the application takes the caller to be that session.
    Start("", std::make_unique<ControlClient>(source_, control_server_->BaseURL(), vorn::ProxyToken(source_)));
  }
  void TearDown() override {
    // The tool server goes first, as it holds the client that talks to the control server; the
    // layers behind it follow from the outside in.
    server_.reset();
    control_server_.reset();
    endpoints_.reset();
    // The pointer is null if SetUp ended before building the handovers, and TearDown still runs
    // then.
    if (handovers_) handovers_->Close();
    handovers_.reset();
    app_.reset();
    SessionWorld::TearDown();
  }

  std::unique_ptr<rezaza::testing::TempDir> app_home_;
  std::string source_;
  std::unique_ptr<server::agents::SessionManager> app_;
  std::unique_ptr<server::agents::Handovers> handovers_;
  std::unique_ptr<server::agents::ControlEndpoints> endpoints_;
  std::unique_ptr<server::agents::ControlServer> control_server_;
};

TEST_F(HandoverToolsTest, CreatedAndAcceptedThroughTheEndpoints) {
  auto created = CallTool(*server_, "create_handover", {{"session_id", source_}, {"handover_note", "carry on"}});
  ASSERT_FALSE(created.is_error) << created.text;
  const std::string token = created.body["handover_token"];
  EXPECT_EQ(token.size(), 44u);
  // The whole object is compared, so an unexpected key fails the test. The two times and the
  // context are copied from the answer itself, which means their values are not checked by this
  // comparison; two fields of the context are checked right after it.
  EXPECT_EQ(created.body, json({{"success", true},
                                {"handover_token", token},
                                {"source_session_id", source_},
                                {"created_at", created.body["created_at"]},
                                {"expires_at", created.body["expires_at"]},
                                {"context", created.body["context"]},
                                {"permissions_carried", false},
                                {"instructions",
                                 "To accept this handover, use the accept_handover tool with token: " + token +
                                     ". The new session starts with normal permission prompts (yolo mode and "
                                     "always-allow rules are not carried over by agents)."}}));
  // Branch and folder were not passed to the tool; they come from the stored source session.
  EXPECT_EQ(created.body["context"]["git_branch"], "feat/h");
  EXPECT_EQ(created.body["context"]["working_directory"], app_home_->str());

  auto accepted = CallTool(*server_, "accept_handover", {{"handover_token", token}, {"initial_prompt", "go on"}});
  ASSERT_FALSE(accepted.is_error) << accepted.text;
  const json& b = accepted.body;
  EXPECT_EQ(b["success"], true);
  // Accepting makes a session of its own and does not reopen the source.
  EXPECT_NE(b["session_id"], source_);
  EXPECT_TRUE(base::IsValidUUID(b["session_id"].get<std::string>())) << accepted.text;
  EXPECT_EQ(b["handover_applied"], true);
  // Nothing in this test gives the source session a message, so there is none to import.
  EXPECT_EQ(b["messages_imported"], 0);
  EXPECT_EQ(b["context_restored"]["working_directory"], app_home_->str());
  EXPECT_EQ(b["session_status"], "idle");
  EXPECT_TRUE(b.contains("parent_session_id")) << accepted.text;
  // The proposed prompt is kept as pending and starts nothing: the session stays idle until the
  // user sends it.
  EXPECT_EQ(b["started"], false);
  EXPECT_EQ(b["pending_prompt"], "go on");
  EXPECT_EQ(b["note"],
            "The new session was created idle. The proposed first prompt was NOT sent; it is shown in the new session "
            "for the user to review and send.");

  // The token is spent; the application's words reach the agent.
  auto again = CallTool(*server_, "accept_handover", {{"handover_token", token}});
  EXPECT_TRUE(again.is_error);
  EXPECT_EQ(again.text, R"({"error":"handover already consumed"})");
  // Both the token and the type of auto_start are wrong; the answer is about the token.
  auto bogus = CallTool(*server_, "accept_handover", {{"handover_token", "nope"}, {"auto_start", "yes"}});
  EXPECT_TRUE(bogus.is_error);
  EXPECT_TRUE(bogus.body.value("error", "").starts_with("handover not found")) << bogus.text;
}

TEST_F(HandoverToolsTest, NumbersOfAnyKindReachTheApplicationWhichCapsThem) {
  struct Case {
    json minutes;
    std::int64_t want_minutes;
  };
  // Fractions are cut, so 2.9 gives 2. A huge number is held at 1440 minutes, while a negative
  // number, a string or an object gives the default of 60.
  for (const Case& c : {Case{1e308, 1440}, Case{-1, 60}, Case{"90", 60}, Case{2.9, 2}, Case{json::object(), 60}}) {
    // No session_id is passed, so the caller's own session is exported. The message_limit of 1e308
    // rides along to show that a number far beyond any integer type does not make the call fail.
    auto a = CallTool(*server_, "create_handover", {{"expiration_minutes", c.minutes}, {"message_limit", 1e308}});
    ASSERT_FALSE(a.is_error) << a.text;
    auto created = base::ParseRFC3339(a.body["created_at"].get<std::string>());
    auto expires = base::ParseRFC3339(a.body["expires_at"].get<std::string>());
    ASSERT_TRUE(created.ok() && expires.ok()) << a.text;
    // Whole minutes, with the rest dropped: a span of 119 seconds gives 1 where 2 is wanted. The
    // tolerance of 1 below absorbs that.
    const std::int64_t minutes = (expires->Unix() - created->Unix()) / 60;
    EXPECT_NEAR(static_cast<double>(minutes), static_cast<double>(c.want_minutes), 1) << c.minutes.dump();
  }
}

TEST_F(HandoverToolsTest, AnotherSessionIsRefusedWithoutARequest) {
  // The peer would report success, so an error in the first call can come only from the tool
  // itself.
  testing::ScriptedPeer peer(200, R"({"handover_token":"t"})");
  Start("", std::make_unique<ControlClient>(source_, peer.url(), "t"));
  const std::string other = base::NewUUID();
  auto a = CallTool(*server_, "create_handover", {{"session_id", other}});
  EXPECT_TRUE(a.is_error);
  EXPECT_EQ(a.body["error"], "create_handover can only export your own session (" + source_ + "), not " + other);
  // Zero requests prove that the foreign id was turned down before anything was sent.
  EXPECT_EQ(peer.requests(), 0);
  // An empty id or one of another type is left to the application: the caller's session.
  EXPECT_FALSE(CallTool(*server_, "create_handover", {{"session_id", ""}}).is_error);
  EXPECT_FALSE(CallTool(*server_, "create_handover", {{"session_id", 5}}).is_error);
  // The two calls above each reached the peer once, which shows that they were passed on rather
  // than answered locally.
  EXPECT_EQ(peer.requests(), 2);
}

TEST_F(HandoverToolsTest, OutsideASessionBothToolsSaySo) {
  // Started without a control client, as for a tool server that no agent session launched.
  Start();
  struct Case {
    std::string tool;
    json args;
    std::string want;
  };
  // The token is checked before the session: a missing, empty or numeric token is reported first,
  // and only a usable one leads to the message about the session. Naming a stored session does not
  // help create_handover either.
  for (const Case& c : {Case{"accept_handover", json::object(), "handover_token is required"},
                        Case{"accept_handover", {{"handover_token", ""}}, "handover_token is required"},
                        Case{"accept_handover", {{"handover_token", 9}}, "handover_token is required"},
                        Case{"accept_handover", {{"handover_token", "t"}},
                             "accept_handover is only available inside an Rezaza agent session"},
                        Case{"create_handover", {{"session_id", source_}},
                             "create_handover is only available inside an Rezaza agent session"}}) {
    auto a = CallTool(*server_, c.tool, c.args);
    EXPECT_TRUE(a.is_error);
    EXPECT_EQ(a.body["error"], c.want) << c.tool << c.args.dump();
  }
}

}  // namespace
}  // namespace rezaza::mcp
