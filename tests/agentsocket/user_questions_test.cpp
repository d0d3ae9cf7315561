// Questions to the user: one question at a time, the resolutions, approval questions that
// only a signed-in user may answer, questions kept for a connection that comes later, and
// the ask of a permission request whose callback stopped waiting.
#include "agentsocket/user_questions.h"

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_socket_support.h"
#include "agentsocket/agent_handler.h"
#include "engine/agent_session.h"
#include "policy/confirmation_marker.h"
#include "engine/session_manager.h"
#include "server/principal/principal.h"
#include "engine/session_test_support.h"
#include "testing/status_matchers.h"

namespace rezaza::server::agents {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace types = sdk::claude::types;

// Drives AgentHandler with recording connections in place of sockets. In the first fixture an ask
// runs on a task of its own and blocks until its questions are resolved, while the test thread
// polls the recorded frames, replies with the question_id it found there, and then takes the
// PermissionResponse from the future. The second fixture goes through the permission callbacks of
// a session manager, so the result is an allow or deny of the SDK. Both threads use the session's
// pending questions, which question_mu guards. Faulty input needs no second thread, because it is
// denied before a question goes out.
constexpr std::string_view kQuestionSession = "6f1c2b9e-7d1a-4c55-9a0e-3b2d8f4e5a61";

// Builds one entry of the questions array. Each option's description is derived from its label,
// "red" giving "about red", so a test can predict the options of the sent frame.
json Question(std::string text, std::vector<std::string> labels, bool multi = false) {
  json options = json::array();
  for (auto& l : labels) options.push_back({{"label", l}, {"description", "about " + l}});
  return {{"question", std::move(text)}, {"header", "H"}, {"multiSelect", multi}, {"options", options}};
}

// Extra carries further keys of the tool input, placed beside the questions; a "questions" key in
// it would be overwritten.
types::JsonValue Input(json questions, json extra = json::object()) {
  extra["questions"] = std::move(questions);
  return types::JsonValue(std::move(extra));
}

// The frames of a connection, decoded, with a wait for one of a given type.
std::vector<json> QuestionFrames(const testing::RecordingConn& conn) {
  std::vector<json> out;
  for (const std::string& f : conn.frames()) out.push_back(json::parse(f));
  return out;
}
// Keeps the order in which the frames were sent, so a position in the result is the nth frame of
// that type. A frame without a type compares unequal and is left out.
std::vector<json> OfType(const testing::RecordingConn& conn, std::string_view type) {
  std::vector<json> out;
  for (json& f : QuestionFrames(conn)) {
    if (f["type"] == type) out.push_back(std::move(f));
  }
  return out;
}
// Polls up to 500 times with 10 ms between, so about five seconds. The index nth starts at 0 and
// counts frames of this type alone. On a timeout it records a failure and returns a null value,
// and the test runs on from there.
json WaitFor(const testing::RecordingConn& conn, std::string_view type, std::size_t nth = 0) {
  for (int i = 0; i < 500; ++i) {
    auto frames = OfType(conn, type);
    if (frames.size() > nth) return frames[nth];
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no " << type << " #" << nth;
  return json();
}

class UserQuestionsTest : public ::testing::Test {
 protected:
  // The connection is tracked before a test can ask, so questions go out at once. A test about a
  // missing connection has to untrack it first.
  void SetUp() override {
    session_ = engine_.Add(std::string(kQuestionSession));
    handler_ = std::make_unique<AgentHandler>(Config{}, engine_);
    handler_->trackSessionConnection(conn_, std::string(kQuestionSession));
  }
  // Enforcement is set through a free function and not on the fixture, so a test that turned it on
  // would otherwise leave it on for the tests after it.
  void TearDown() override { principal::SetEnforced(false); }

  // Runs an ask on a task of its own.
  std::future<PermissionResponse> Ask(types::JsonValue input, base::ContextPtr ctx = nullptr) {
    // The async policy is required: a deferred task would start at result.get(), and the wait for
    // the question frame before it would time out. The future's destructor also joins the task, so
    // a test that leaves its question unresolved can hang there.
    return std::async(std::launch::async, [this, input = std::move(input), ctx] {
      return handler_->askUserQuestions(ctx, session_, input);
    });
  }
  // Replies from the given connection, or from the fixture's own when none is given. Of the
  // question, the question_id is the one field read, so a hand-made object with just that key
  // works too.
  base::Status Answer(const json& question, std::vector<std::string> answers,
                      const std::shared_ptr<testing::RecordingConn>& from = nullptr) {
    return handler_->handleFiberUserQuestionResponse(
        from ? from : conn_,
        {{"type", "user_question_response"}, {"session_id", kQuestionSession}, {"question_id", question["question_id"]},
         {"answers", answers}});
  }
  base::Status Dismiss(const json& question) {
    return handler_->handleFiberUserQuestionDismiss(
        conn_, {{"type", "user_question_dismiss"}, {"session_id", kQuestionSession}, {"question_id", question["question_id"]}});
  }
  // Lists the reasons in sending order, so a test can compare the whole history of the fixture's
  // connection; frames sent to other connections are not seen.
  std::vector<std::string> Resolutions() {
    std::vector<std::string> out;
    for (const json& f : OfType(*conn_, "user_question_resolved")) out.push_back(f["reason"]);
    return out;
  }
  // The two containers must hold the same number of entries whenever question_mu is free, so a
  // change has to update both under one lock.
  std::size_t Pending() {
    std::lock_guard lock(session_->question_mu);
    EXPECT_EQ(session_->pending_questions.size(), session_->pending_question_data.size());
    return session_->pending_questions.size();
  }

  // The handler is built over this engine and declared after it, so it is destroyed first.
  testing::FakeEngine engine_;
  std::shared_ptr<AgentSession> session_;
  std::shared_ptr<testing::RecordingConn> conn_ = std::make_shared<testing::RecordingConn>();
  std::unique_ptr<AgentHandler> handler_;
};

TEST_F(UserQuestionsTest, AsksOneQuestionAtATimeAndWritesTheAnswersIntoTheInput) {
  // The input already has an "answers" key holding a string. The collected answers must replace
  // it, while the unrelated "keep" key has to come through unchanged.
  auto result = Ask(Input({Question("Colour?", {"red", "blue"}), Question("Sizes?", {"S", "M", "L"}, true),
                           Question("Name?", {"any"})},
                          {{"keep", 1}, {"answers", "stale"}}));
  const json first = WaitFor(*conn_, "user_question");
  // Absence cannot be waited for, so this pause gives a second question sent too early the time to
  // show up in the frames.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(OfType(*conn_, "user_question").size(), 1u);  // the second waits for the first
  EXPECT_EQ(first["question_index"], 1);
  EXPECT_EQ(first["question_total"], 3);
  EXPECT_EQ(first["options"], (json{{{"label", "red"}, {"description", "about red"}},
                                    {{"label", "blue"}, {"description", "about blue"}}}));
  // An ordinary question leaves the key out altogether; it is not sent as false.
  EXPECT_FALSE(first.contains("requires_user"));
  EXPECT_EQ(first["question_id"].get<std::string>().size(), 36u);
  RZ_ASSERT_OK(Answer(first, {"red"}));
  EXPECT_EQ(WaitFor(*conn_, "user_question_acknowledged"),
            (json{{"type", "user_question_acknowledged"}, {"session_id", kQuestionSession}, {"question_id", first["question_id"]}}));

  const json second = WaitFor(*conn_, "user_question", 1);
  EXPECT_EQ(second["question_index"], 2);
  EXPECT_EQ(second["multi_select"], true);
  RZ_ASSERT_OK(Answer(second, {"S", "L"}));
  const json third = WaitFor(*conn_, "user_question", 2);
  RZ_ASSERT_OK(Answer(third, {"Ada"}));

  // Waits for the ask to return, so the resolutions and the pending count checked below are final.
  // The response must stay in scope, as updated refers into it.
  const PermissionResponse r = result.get();
  ASSERT_TRUE(r.Approved) << r.DenyMessage;
  const json& updated = r.UpdatedInput.get();
  EXPECT_EQ(updated["keep"], 1);
  // Answers are keyed by the question's text, and several choices become one string: "S" and "L"
  // are written as "S, L".
  EXPECT_EQ(updated["answers"], (json{{"Colour?", "red"}, {"Sizes?", "S, L"}, {"Name?", "Ada"}}));
  EXPECT_EQ(Resolutions(), (std::vector<std::string>{"answered", "answered", "answered"}));
  EXPECT_EQ(Pending(), 0u);
}

// One dismissal ends the whole ask. The first question was answered, but the call is still denied,
// and the third is not sent, which leaves two question frames.
TEST_F(UserQuestionsTest, DismissalDeniesTheCallAndLaterQuestionsAreNeverSent) {
  auto result = Ask(Input({Question("One?", {"a"}), Question("Two?", {"b"}), Question("Three?", {"c"})}));
  RZ_ASSERT_OK(Answer(WaitFor(*conn_, "user_question"), {"a"}));
  RZ_ASSERT_OK(Dismiss(WaitFor(*conn_, "user_question", 1)));
  const PermissionResponse r = result.get();
  EXPECT_FALSE(r.Approved);
  EXPECT_EQ(r.DenyMessage, kQuestionDenyDismissed);
  EXPECT_EQ(OfType(*conn_, "user_question").size(), 2u);
  EXPECT_EQ(Resolutions(), (std::vector<std::string>{"answered", "dismissed"}));
  EXPECT_EQ(Pending(), 0u);
}

// An unknown question_id is not a failure: the handler returns OK and sends a resolution of
// "expired", without an acknowledgement. A message of the wrong shape returns an error status
// instead.
TEST_F(UserQuestionsTest, RepliesToAQuestionThatIsNotPendingAreExpired) {
  const json unknown = {{"question_id", "no-such-question"}};
  RZ_ASSERT_OK(Answer(unknown, {"x"}));
  RZ_ASSERT_OK(Dismiss(unknown));
  EXPECT_TRUE(OfType(*conn_, "user_question_acknowledged").empty());
  EXPECT_EQ(Resolutions(), (std::vector<std::string>{"expired", "expired"}));

  // Malformed replies fail the request.
  struct Case {
    json message;
  };
  // Each case breaks one thing: a session id that is no UUID, answers given as a string and not as
  // an array, and a missing question_id.
  for (const Case& c : {Case{{{"session_id", "not-a-uuid"}, {"question_id", "q"}, {"answers", json::array()}}},
                        Case{{{"session_id", kQuestionSession}, {"question_id", "q"}, {"answers", "red"}}},
                        Case{{{"session_id", kQuestionSession}, {"answers", json::array()}}}}) {
    auto st = handler_->handleFiberUserQuestionResponse(conn_, c.message);
    ASSERT_FALSE(st.ok()) << c.message.dump();
    EXPECT_EQ(st.error().message(), "invalid message format");
  }
  // An empty question_id counts as malformed and not as an unknown question, so it gives an error
  // and no "expired" frame.
  auto st = handler_->handleFiberUserQuestionDismiss(conn_, {{"session_id", kQuestionSession}, {"question_id", ""}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "invalid message format");
}

TEST_F(UserQuestionsTest, EndOfTheAskOrOfTheSessionCancelsTheQuestion) {
  struct Case {
    bool end_session;
    std::string_view deny;
  };
  // Both rounds share one session, so the round that cancels the session comes last. The
  // resolution is "cancelled" in both; the deny message is what tells the two causes apart.
  for (const Case& c : {Case{false, kQuestionDenyCancelled}, Case{true, kQuestionDenySessionEnded}}) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Frames pile up on the shared connection. The count is 0 in the first round and 1 in the
    // second, and used as the index it picks the question of the current round.
    const std::size_t before = OfType(*conn_, "user_question").size();
    auto result = Ask(Input({Question("Wait?", {"y"}), Question("Never sent?", {"n"})}), ctx);
    const json q = WaitFor(*conn_, "user_question", before);
    if (c.end_session) {
      session_->cancel();
    } else {
      cancel();
    }
    const PermissionResponse r = result.get();
    EXPECT_FALSE(r.Approved);
    EXPECT_EQ(r.DenyMessage, c.deny);
    EXPECT_EQ(Resolutions().back(), "cancelled");
    // One new frame per round shows that "Never sent?" did not follow after the cancellation.
    EXPECT_EQ(OfType(*conn_, "user_question").size(), before + 1);
    EXPECT_EQ(Pending(), 0u);
    // A late answer finds nothing to answer.
    RZ_ASSERT_OK(Answer(q, {"y"}));
    EXPECT_EQ(Resolutions().back(), "expired");
    EXPECT_TRUE(OfType(*conn_, "user_question_acknowledged").empty());
  }
}

TEST_F(UserQuestionsTest, ApprovalQuestionsWaitForASignedInUser) {
  principal::SetEnforced(true);
  auto api_key_conn = std::make_shared<testing::RecordingConn>();
  // The approval question of a guarded tool comes with a marked context.
  auto [ask_ctx, cancel] = base::WithCancel(base::Background());
  // The mark has to be on the context before the ask starts, because the ask runs on another
  // thread and the question it sends must already carry requires_user.
  MarkConfirmation(ask_ctx);
  auto result = Ask(Input({Question("Run the guarded tool?", {"Approve", "Deny"})}), ask_ctx);
  const json q = WaitFor(*conn_, "user_question");
  EXPECT_EQ(q["requires_user"], true);
  EXPECT_TRUE(session_->questionRequiresUser(q["question_id"]));
  EXPECT_FALSE(session_->questionRequiresUser("unknown"));

  // Neither connection has a user yet. Both replies return OK, since the refusal travels as an
  // error frame to the connection that replied.
  RZ_ASSERT_OK(Answer(q, {"Approve"}, api_key_conn));
  RZ_ASSERT_OK(handler_->handleFiberUserQuestionDismiss(
      api_key_conn, {{"session_id", kQuestionSession}, {"question_id", q["question_id"]}}));
  const json refusal = {{"type", "error"}, {"code", "user_required"}, {"message", kApprovalNeedsUser}};
  EXPECT_EQ(QuestionFrames(*api_key_conn), (std::vector<json>{refusal, refusal}));
  // The refused answer and the refused dismissal leave the question pending, so a signed-in user
  // can still decide it.
  EXPECT_EQ(Pending(), 1u);

  handler_->SetConnectionUserForTesting(*conn_, "alice");
  RZ_ASSERT_OK(Answer(q, {"Approve"}));
  const PermissionResponse r = result.get();
  // Cancelling comes after the result is in; done earlier, it could end the ask with a denial
  // before the answer was used.
  cancel();
  ASSERT_TRUE(r.Approved);
  EXPECT_EQ(r.UpdatedInput.get()["answers"]["Run the guarded tool?"], "Approve");
}

TEST_F(UserQuestionsTest, QuestionsAskedWithoutAConnectionWaitForTheNextOne) {
  // Undoes the tracking from SetUp, so the ask finds no connection to send its question to.
  handler_->untrackSessionConnection(*conn_, std::string(kQuestionSession));
  auto result = Ask(Input({Question("Anyone there?", {"yes"})}));
  // With no connection there is no frame to wait for, so the session's own list is polled. If the
  // limit of about five seconds passes, the size check below fails.
  for (int i = 0; i < 500 && Pending() == 0; ++i) std::this_thread::sleep_for(10ms);
  const std::vector<UserQuestionMessage> pending = session_->pendingQuestionMessages();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Question, "Anyone there?");
  EXPECT_EQ(pending[0].QuestionIndex, 1);

  auto later = std::make_shared<testing::RecordingConn>();
  handler_->trackSessionConnection(later, std::string(kQuestionSession));  // replays the buffer
  const json q = WaitFor(*later, "user_question");
  EXPECT_EQ(q["question_id"], pending[0].QuestionID);
  EXPECT_EQ(q, UserQuestionJSON(pending[0]));  // the re-sent form is the sent form
  RZ_ASSERT_OK(Answer(q, {"yes"}, later));
  EXPECT_TRUE(result.get().Approved);
}

TEST(ParseAskUserQuestionsTest, Faults) {
  struct Case {
    json input;
    std::string error;
  };
  const json good = Question("Q?", {"a"});
  // The messages count questions from 0, so in {good, 5} the number is "question 1", whereas the
  // question_index sent to a connection starts at 1. A missing options key gives "no options";
  // options without a single object give "no valid options".
  for (const Case& c : {
           Case{json::object(), "invalid question format: missing 'questions' array"},
           Case{{{"questions", json::array()}}, "invalid question format: missing 'questions' array"},
           Case{{{"questions", "text"}}, "invalid question format: missing 'questions' array"},
           Case{{{"questions", {good, 5}}}, "invalid question format: question 1 is not an object"},
           Case{{{"questions", {{{"question", ""}, {"options", {{{"label", "a"}}}}}}}},
                "invalid question format: question 0 has no text"},
           Case{{{"questions", {{{"question", "Q?"}}}}}, "invalid question options: question 0 has no options"},
           Case{{{"questions", {{{"question", "Q?"}, {"options", {"a", "b"}}}}}},
                "invalid question options: question 0 has no valid options"},
       }) {
    auto parsed = parseAskUserQuestions(c.input);
    ASSERT_FALSE(parsed.ok()) << c.input.dump();
    EXPECT_EQ(parsed.error().message(), c.error) << c.input.dump();
  }
  // Options that are not objects are skipped; an empty label is kept.
  auto parsed = parseAskUserQuestions({{"questions", {{{"question", "Q?"}, {"options", {"x", {{"label", ""}}}}}}}});
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ((*parsed)[0].Options.size(), 1u);
  EXPECT_EQ((*parsed)[0].Options[0].Label, "");
}

TEST(ParseAskUserQuestionsTest, AFaultyInputDeniesWithoutAsking) {
  testing::FakeEngine engine;
  auto session = engine.Add(std::string(kQuestionSession));
  AgentHandler handler(Config{}, engine);
  auto conn = std::make_shared<testing::RecordingConn>();
  handler.trackSessionConnection(conn, std::string(kQuestionSession));
  // Called on the test thread itself, which works because the ask returns without waiting. The
  // parser's message becomes the deny message unchanged, and no frame of any type is sent.
  const PermissionResponse r = handler.askUserQuestions(nullptr, session, types::JsonValue(json{{"questions", 1}}));
  EXPECT_FALSE(r.Approved);
  EXPECT_EQ(r.DenyMessage, "invalid question format: missing 'questions' array");
  EXPECT_TRUE(conn->frames().empty());
}

// The real permission callbacks of the session manager, through the assembled front.
class QuestionPermissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto manager = NewSessionManagerForTesting(Config{}, nullptr);
    // The answer bound of 300 ms lets the timeout test end quickly. A test that answers its
    // question has to be faster than the bounds that apply to it.
    manager->SetPermissionTimeoutsForTesting({.queue = 2000ms, .answer = 300ms});
    Session record;
    record.ID = std::string(kQuestionSession);
    record.Status = "idle";
    // The session must be added before the manager is moved into the handler below, as the local
    // pointer is null after that.
    session_ = SessionManagerTestAccess::AddLive(*manager, std::move(record));
    session_->SetWebSocketConnected(true);
    handler_ = NewAgentHandlerOver(Config{}, std::move(manager), std::nullopt);
    handler_->trackSessionConnection(conn_, std::string(kQuestionSession));
  }
  SessionManager& manager() { return *handler_->GetSessionManager(); }

  std::shared_ptr<AgentSession> session_;
  std::shared_ptr<testing::RecordingConn> conn_ = std::make_shared<testing::RecordingConn>();
  std::unique_ptr<AgentHandler> handler_;
};

TEST_F(QuestionPermissionTest, StructuredPromptCallbackAsksThroughTheFront) {
  auto callback = manager().createPermissionCallback(session_, std::string(kQuestionSession));
  // The lambda refers to callback by reference. As result is declared later, it is destroyed first
  // and joins the task while callback still exists.
  auto result = std::async(std::launch::async, [&] {
    return callback(base::Background(), "AskUserQuestion", Input({Question("Go?", {"yes", "no"})}), {});
  });
  // The question arrives although the test takes nothing from permission_req_chan, which is how
  // this callback differs from the prompt callback tested next.
  const json q = WaitFor(*conn_, "user_question");
  RZ_ASSERT_OK(handler_->handleFiberUserQuestionResponse(
      conn_, {{"session_id", kQuestionSession}, {"question_id", q["question_id"]}, {"answers", {"yes"}}}));
  auto r = result.get();
  ASSERT_TRUE(r.ok());
  const auto* allow = std::get_if<types::PermissionResultAllow>(&*r);
  ASSERT_NE(allow, nullptr);
  EXPECT_EQ(allow->UpdatedInput.get()["answers"], (json{{"Go?", "yes"}}));
}

TEST_F(QuestionPermissionTest, AnAnswerAfterThePromptCallbackGaveUpIsRefusedNotAcknowledged) {
  auto callback = manager().createPromptPermissionCallback(session_, std::string(kQuestionSession));
  auto result = std::async(std::launch::async, [&] {
    return callback(base::Background(), "AskUserQuestion", Input({Question("Still there?", {"yes"})}), {});
  });
  // The test stands in for the session's permission forwarder.
  auto request = session_->permission_req_chan->ReceiveFor(5s);
  ASSERT_TRUE(request.ok());
  // Hands the request taken from the channel to the front, which asks the question. From here the
  // ask and the waiting callback are separate, so the callback can give up while the question is
  // still open.
  handler_->handleAskUserQuestion(session_, *request);
  const json q = WaitFor(*conn_, "user_question");

  // Nobody answers, so the 300 ms bound set in SetUp runs out and the callback returns a denial of
  // its own.
  auto r = result.get();  // the callback's answer bound passes first
  ASSERT_TRUE(r.ok());
  const auto* deny = std::get_if<types::PermissionResultDeny>(&*r);
  ASSERT_NE(deny, nullptr);
  EXPECT_EQ(deny->Message, kDenyAnswerTimeout);

  // The cancellation may reach the connection a little after the callback has returned, so it is
  // waited for and not checked at once.
  const json resolved = WaitFor(*conn_, "user_question_resolved");
  EXPECT_EQ(resolved["question_id"], q["question_id"]);
  EXPECT_EQ(resolved["reason"], "cancelled");
  EXPECT_TRUE(session_->pendingQuestionMessages().empty());

  RZ_ASSERT_OK(handler_->handleFiberUserQuestionResponse(
      conn_, {{"session_id", kQuestionSession}, {"question_id", q["question_id"]}, {"answers", {"yes"}}}));
  // Index 1 is the second resolution: the first one was "cancelled", and the late answer adds
  // "expired".
  EXPECT_EQ(WaitFor(*conn_, "user_question_resolved", 1)["reason"], "expired");
  EXPECT_TRUE(OfType(*conn_, "user_question_acknowledged").empty());
}

}  // namespace
}  // namespace rezaza::server::agents
