// Questions to the user: an agent's "AskUserQuestion" call is not run by the CLI itself but
// put to the user over the agent socket, one question at a time, and approved with the
// answers written into the tool's input.
//
// A question lives in the session's two question tables exactly while its ask waits. The
// ask ends with the first of: the user's answer or dismissal, the end of the session's
// context, the end of the ask's own context. On the plain-prompt road the ask's context is
// the waiting context of the permission request: when the permission callback gives up
// (its 60 s bound) the question is resolved "cancelled" at once, so no later answer is
// taken for a call the agent has already been told was denied.
#include "agentsocket/user_questions.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/executor.h"
#include "base/json_codec.h"
#include "base/select.h"
#include "base/uuid.h"
#include "logging/logger.h"
#include "agentsocket/agent_handler.h"
#include "engine/agent_session.h"
#include "policy/confirmation_marker.h"
#include "engine/session_engine.h"
#include "server/principal/principal.h"

namespace rezaza::server::agents {

namespace {

// How long an answer may wait for room in a question's slot, and for the asking side to
// say whether it took it; and how long a forwarder's result may wait for its request's slot.
constexpr auto kAnswerHandOffTimeout = std::chrono::seconds(3);
constexpr auto kForwarderResultTimeout = std::chrono::seconds(3);

using AnswerSlot = base::Channel<std::shared_ptr<const UserQuestionAnswer>>;

// The separator depends on the text so far, not on the position: {"A", "B"} gives "A, B", while
// {"", "A"} gives just "A" because the output is still empty at the second item.
std::string joinAnswers(const std::vector<std::string>& answers) {
  std::string out;
  for (const std::string& a : answers) {
    if (!out.empty()) out += ", ";
    out += a;
  }
  return out;
}

PermissionResponse denied(std::string_view text) {
  PermissionResponse r;
  r.DenyMessage = std::string(text);
  return r;
}

// Takes both table entries of a question out, if they are still there.
void forgetQuestion(AgentSession& session, const std::string& question_id) {
  // One lock covers both erasures, so no reader holding it finds a slot without its message.
  // Erasing an id that is already gone does nothing.
  std::lock_guard lock(session.question_mu);
  session.pending_questions.erase(question_id);
  session.pending_question_data.erase(question_id);
}

}  // namespace

base::Result<std::vector<ParsedQuestion>> parseAskUserQuestions(const base::json::Value& input) {
  const base::json::Value* questions = nullptr;
  if (input.is_object()) {
    auto it = input.find("questions");
    // An input that is no object, a missing key, a value of another type and an empty array all
    // leave the pointer null and share one error.
    if (it != input.end() && it->is_array() && !it->empty()) questions = &*it;
  }
  if (questions == nullptr) return base::Error("invalid question format: missing 'questions' array");
  std::vector<ParsedQuestion> out;
  std::size_t index = 0;
  for (const base::json::Value& q : *questions) {
    if (!q.is_object()) return base::Errorf("invalid question format: question {} is not an object", index);
    ParsedQuestion p;
    // A field of the wrong type is treated as absent: the header stays empty and multiSelect stays
    // false. Only the question text is required, so a number there is reported as no text.
    if (auto it = q.find("question"); it != q.end() && it->is_string()) p.Question = it->get<std::string>();
    if (auto it = q.find("header"); it != q.end() && it->is_string()) p.Header = it->get<std::string>();
    if (auto it = q.find("multiSelect"); it != q.end() && it->is_boolean()) p.MultiSelect = it->get<bool>();
    if (p.Question.empty()) return base::Errorf("invalid question format: question {} has no text", index);
    auto options = q.find("options");
    if (options == q.end() || !options->is_array() || options->empty()) {
      return base::Errorf("invalid question options: question {} has no options", index);
    }
    for (const base::json::Value& o : *options) {
      // Entries that are not objects are skipped instead of failing the question: ["a", {"label":
      // "Yes"}] keeps one option, while ["a", "b"] keeps none and fails below. An object without a
      // label still counts, with empty text.
      if (!o.is_object()) continue;
      QuestionOption option;
      if (auto it = o.find("label"); it != o.end() && it->is_string()) option.Label = it->get<std::string>();
      if (auto it = o.find("description"); it != o.end() && it->is_string()) {
        option.Description = it->get<std::string>();
      }
      p.Options.push_back(std::move(option));
    }
    if (p.Options.empty()) return base::Errorf("invalid question options: question {} has no valid options", index);
    out.push_back(std::move(p));
    ++index;
  }
  return out;
}

base::json::Value UserQuestionJSON(const UserQuestionMessage& q) {
  base::json::Value v = base::json::Value::object();
  v["type"] = "user_question";
  v["session_id"] = q.SessionID;
  v["question_id"] = q.QuestionID;
  v["question"] = q.Question;
  v["header"] = q.Header;
  base::json::Value options = base::json::Value::array();
  for (const QuestionOption& o : q.Options) {
    base::json::Value option = base::json::Value::object();
    option["label"] = o.Label;
    option["description"] = o.Description;
    options.push_back(std::move(option));
  }
  v["options"] = std::move(options);
  v["multi_select"] = q.MultiSelect;
  v["question_index"] = q.QuestionIndex;
  v["question_total"] = q.QuestionTotal;
  base::to_json(v["timestamp"], q.Timestamp);
  // The key is present only when true; an ordinary question carries no requires_user at all.
  if (q.RequiresUser) v["requires_user"] = true;
  return v;
}

std::vector<UserQuestionMessage> AgentSession::pendingQuestionMessages() {
  std::vector<UserQuestionMessage> out;
  {
    std::lock_guard lock(question_mu);
    for (const auto& [id, message] : pending_question_data) out.push_back(message);
  }
  // The table is not ordered by time, so the copies are sorted oldest first, after the lock is
  // released. Questions with equal timestamps keep the order in which the table gave them.
  std::stable_sort(out.begin(), out.end(), [](const UserQuestionMessage& a, const UserQuestionMessage& b) {
    return a.Timestamp < b.Timestamp;
  });
  return out;
}

// Locks question_mu itself, so the caller must not hold it. An unknown question gives false, the
// same as one that anybody may answer.
bool AgentSession::questionRequiresUser(const std::string& question_id) {
  std::lock_guard lock(question_mu);
  auto it = pending_question_data.find(question_id);
  return it != pending_question_data.end() && it->second.RequiresUser;
}

// Buffers only when the session has no connection at all. With connections present, a failed write
// is logged and the message is not kept for replay.
void AgentHandler::sendToSessionOrBuffer(const std::string& session_id, const base::json::Value& value) {
  const std::vector<AgentConnPtr> conns = SessionConnections(session_id);
  if (conns.empty()) {
    logging::Warning("⏳ No WebSocket connections, buffering raw message for session {}", session_id);
    bufferRawMessage(session_id, value);
    return;
  }
  for (const AgentConnPtr& conn : conns) {
    if (auto st = safeWriteJSON(*conn, value); !st) logging::Error("Failed to broadcast to connection: {}", st.error());
  }
}

// Using the same road as the question itself matters when nobody is connected: both land in one
// buffer in order, so a client that attaches later sees the question and then its end.
void AgentHandler::broadcastQuestionResolved(const std::string& question_id, std::string_view reason,
                                             const std::string& session_id) {
  base::json::Value v = base::json::Value::object();
  v["type"] = "user_question_resolved";
  v["session_id"] = session_id;
  v["question_id"] = question_id;
  v["reason"] = reason;
  sendToSessionOrBuffer(session_id, v);
}

// Goes to the refused connection alone; the question stays open for the others.
void AgentHandler::sendUserRequiredError(AgentConn& conn, std::string_view text) {
  base::json::Value v = base::json::Value::object();
  v["type"] = "error";
  v["code"] = "user_required";
  v["message"] = text;
  if (auto st = safeWriteJSON(conn, v); !st) logging::Error("Failed to send user_required error: {}", st.error());
}

// Blocks the calling thread until every question is answered or one of them ends the ask, which is
// why handleAskUserQuestion runs it on the blocking pool. A single dismissal or cancellation
// denies the whole call, and answers already given to earlier questions are dropped.
PermissionResponse AgentHandler::askUserQuestions(const base::ContextPtr& ctx,
                                                  const std::shared_ptr<AgentSession>& session,
                                                  const sdk::claude::types::JsonValue& input) {
  // A missing input is parsed as an empty object, so it is denied with the error for a missing
  // questions array.
  const base::json::Value tool_input = input.has_value() ? input.get() : base::json::Value::object();
  auto parsed = parseAskUserQuestions(tool_input);
  if (!parsed) {
    logging::Warning("AskUserQuestion: {}", parsed.error().message());
    return denied(parsed.error().message());
  }
  const std::string session_id = session->GetID();
  const base::ContextPtr session_ctx = sessionContext(*session);
  const std::int64_t total = static_cast<std::int64_t>(parsed->size());
  // Read once from the ask's context, so all questions of one call carry the same requirement.
  const bool requires_user = HasConfirmationMarker(ctx);
  std::map<std::string, std::string> answers;

  for (std::int64_t i = 0; i < total; ++i) {
    ParsedQuestion& q = (*parsed)[static_cast<std::size_t>(i)];
    UserQuestionMessage message{.SessionID = session_id,
                                .QuestionID = base::NewUUID(),
                                .Question = q.Question,
                                .Header = std::move(q.Header),
                                .Options = std::move(q.Options),
                                .MultiSelect = q.MultiSelect,
                                .QuestionIndex = i + 1,
                                .QuestionTotal = total,
                                .Timestamp = base::Time::Now(),
                                .RequiresUser = requires_user};
    // Copied now because the message is moved into the table below, while the id is needed until
    // the question is resolved.
    const std::string question_id = message.QuestionID;
    // Room for one reply: the first sender fills it and decides the question, and a second one
    // finds it full.
    auto slot = std::make_shared<AnswerSlot>(1);
    const base::json::Value frame = UserQuestionJSON(message);
    {
      // Registered before the frame goes out, since a client may answer before the send returns.
      // Without the entry that answer would be told "expired" while the ask went on waiting.
      std::lock_guard lock(session->question_mu);
      session->pending_questions[question_id] = slot;
      session->pending_question_data[question_id] = std::move(message);
    }
    logging::Info("❓ Asking question {}/{} for session {} (question {})", i + 1, total, session_id, question_id);
    sendToSessionOrBuffer(session_id, frame);

    std::optional<std::shared_ptr<const UserQuestionAnswer>> reply;
    // Wakes on the first of a reply, the end of the session or the end of the ask. Without a
    // context for the ask, only the first two can end the wait.
    base::Select select;
    select.Receive(*slot, reply);
    select.Done(session_ctx);
    if (ctx) select.Done(ctx);
    (void)select.Wait();
    // Done before the outcome is judged: from here no new sender can find the slot, and only one
    // that fetched it earlier can still put a reply in.
    forgetQuestion(*session, question_id);

    // An answer is taken only while someone still waits for the call; whoever sent it
    // hears which way it went before it is acknowledged.
    const bool session_ended = session_ctx->Done();
    // A session end takes precedence when both contexts are done, which also selects the deny
    // text. The contexts are checked afresh instead of asking which case woke the wait, so a reply
    // that coincides with the end is refused.
    const bool ask_ended = !session_ended && ctx && ctx->Done();
    const std::shared_ptr<const UserQuestionAnswer> answer = reply ? *reply : nullptr;
    if (answer == nullptr) {
      // Nothing got in before the slot was taken out of the table; a late sender finds the
      // question gone and hears "expired".
      if (auto late = slot->TryReceive(); late && *late && (*late)->Taken) (void)(*late)->Taken->TrySend(false);
    }
    // A dismissal carries no Taken channel, hence the check. The channel has room for the one
    // verdict it gets, so this does not wait for the sender.
    if (answer && answer->Taken) (void)answer->Taken->TrySend(!session_ended && !ask_ended);
    if (session_ended || ask_ended || answer == nullptr) {
      broadcastQuestionResolved(question_id, "cancelled", session_id);
      logging::Info("🚫 Question {} of session {} cancelled", question_id, session_id);
      return denied(session_ended ? kQuestionDenySessionEnded : kQuestionDenyCancelled);
    }
    // Returning here leaves the remaining questions unasked: dismissing question 1 of 3 means that
    // 2 and 3 are never sent.
    if (answer->Dismissed) {
      broadcastQuestionResolved(question_id, "dismissed", session_id);
      return denied(kQuestionDenyDismissed);
    }
    broadcastQuestionResolved(question_id, "answered", session_id);
    // The text is both the key and the reason why the message above took a copy of q.Question
    // while the header and options were moved. A repeated question text overwrites the earlier
    // answer.
    answers[q.Question] = joinAnswers(answer->Answers);
  }

  // Starts from the original input so its other fields survive, and replaces any "answers" already
  // there. Picking Red and Blue for "Colour?" adds {"Colour?": "Red, Blue"}.
  base::json::Value updated = tool_input.is_object() ? tool_input : base::json::Value::object();
  base::json::Value answer_map = base::json::Value::object();
  for (const auto& [question, text] : answers) answer_map[question] = text;
  updated["answers"] = std::move(answer_map);
  PermissionResponse approved;
  approved.Approved = true;
  approved.UpdatedInput = sdk::claude::types::JsonValue(std::move(updated));
  return approved;
}

void AgentHandler::handleAskUserQuestion(const std::shared_ptr<AgentSession>& session,
                                         const std::shared_ptr<PermissionRequest>& request) {
  // Counted before posting so the ask is never running uncounted. Done is called once on either
  // path: at the end of the task, or below when the pool refuses it.
  asks_.Add();
  const bool posted = base::BlockingExecutor().Post([this, session, request] {
    PermissionResponse result = askUserQuestions(request->Waiting, session, request->Input);
    // The bounded wait keeps a requester that no longer reads its channel from holding this pool
    // thread for good.
    if (request->ResponseChan && !request->ResponseChan->SendFor(std::move(result), kForwarderResultTimeout).ok()) {
      logging::Error("❌ Timeout sending AskUserQuestion response");
    }
    asks_.Done();
  });
  if (!posted) {
    // The process is shutting down: nobody can answer any more.
    if (request->ResponseChan) (void)request->ResponseChan->TrySend(denied(kQuestionDenySessionEnded));
    asks_.Done();
  }
}

// Returns an error for a malformed message or an unknown session. Once the session is found,
// answerUserQuestion reports the outcome through socket messages instead.
base::Status AgentHandler::handleFiberUserQuestionResponse(const AgentConnPtr& conn, const base::json::Value& message) {
  auto session_id = message.find("session_id");
  auto question_id = message.find("question_id");
  auto answers = message.find("answers");
  // This only logs; the check below refuses the same message with an error.
  if (answers != message.end() && !answers->is_array()) {
    logging::Warning("Invalid answers format in user_question_response");
  }
  if (session_id == message.end() || !session_id->is_string() || !base::IsValidUUID(session_id->get<std::string>()) ||
      question_id == message.end() || !question_id->is_string() || answers == message.end() || !answers->is_array()) {
    return base::Error("invalid message format");
  }
  std::vector<std::string> texts;
  for (const base::json::Value& a : *answers) {
    // Items that are not strings are skipped: [1, "A"] becomes {"A"}. An empty list is passed on
    // and later joins to an empty answer.
    if (a.is_string()) texts.push_back(a.get<std::string>());
  }
  auto session = engine_.GetSession(session_id->get<std::string>());
  if (!session) {
    logging::Warning("Session not found for question response: {}", session.error());
    return std::move(session).error();
  }
  return answerUserQuestion(question_id->get<std::string>(), std::move(texts), conn, *session);
}

// Returns OK also when the answer is expired, refused or beaten by another reply. The first two
// are told to the client by a message, the last is only logged.
base::Status AgentHandler::answerUserQuestion(const std::string& question_id, std::vector<std::string> answers,
                                              const AgentConnPtr& conn, const std::shared_ptr<AgentSession>& session) {
  const std::string session_id = session->GetID();
  std::shared_ptr<AnswerSlot> slot;
  {
    // Only the shared slot pointer is taken under the lock. The waits below must run without
    // question_mu, because the asking side needs it to forget the question before it can give its
    // verdict.
    std::lock_guard lock(session->question_mu);
    if (auto it = session->pending_questions.find(question_id); it != session->pending_questions.end()) {
      slot = it->second;
    }
  }
  if (!slot) {
    logging::Warning("Question {} not found or already answered (session {})", question_id, session_id);
    broadcastQuestionResolved(question_id, "expired", session_id);
    return base::OkStatus();
  }
  // Checked before anything enters the slot, so a refused answer does not use up the question. It
  // applies only to questions marked as requiring a user, and only while principal enforcement is
  // on.
  if (session->questionRequiresUser(question_id) && principal::Enforced() &&
      !principal::AllowedConnUser(GetConnectionUser(*conn))) {
    logging::Warning("🛑 Answer to approval request {} (session {}) rejected: the connection is not a signed-in user",
                     question_id, session_id);
    sendUserRequiredError(*conn, kApprovalNeedsUser);
    return base::OkStatus();
  }
  auto answer = std::make_shared<UserQuestionAnswer>();
  answer->Answers = std::move(answers);
  answer->Taken = std::make_shared<base::Channel<bool>>(1);
  // Kept apart because the answer itself is moved into the slot, while this side still has to read
  // the verdict.
  auto taken = answer->Taken;
  if (!slot->SendFor(std::shared_ptr<const UserQuestionAnswer>(std::move(answer)), kAnswerHandOffTimeout).ok()) {
    // Another reply filled the slot first; that one decides the question.
    logging::Warning("Timeout delivering answer to question {}", question_id);
    return base::OkStatus();
  }
  // Filling the slot does not prove the ask used the answer, so a second wait follows. With 3 s
  // for each, one answer can hold this thread for about 6 s.
  auto accepted = taken->ReceiveFor(kAnswerHandOffTimeout);
  if (!accepted.ok() || !*accepted) {
    // The ask ended before it could take the answer: the call was already answered
    // without it, so nothing is acknowledged and every view drops the question.
    logging::Warning("Answer to question {} (session {}) arrived after the question ended", question_id, session_id);
    broadcastQuestionResolved(question_id, "expired", session_id);
    return base::OkStatus();
  }
  // Sent only to the connection that answered; the session's views learn of it from the "answered"
  // broadcast.
  base::json::Value ack = base::json::Value::object();
  ack["type"] = "user_question_acknowledged";
  ack["session_id"] = session_id;
  ack["question_id"] = question_id;
  if (auto st = safeWriteJSON(*conn, ack); !st) logging::Error("Failed to send question acknowledgment: {}", st.error());
  return base::OkStatus();
}

base::Status AgentHandler::handleFiberUserQuestionDismiss(const AgentConnPtr& conn, const base::json::Value& message) {
  auto session_id = message.find("session_id");
  auto question_id = message.find("question_id");
  // An empty question id is already malformed here, whereas the answer handler passes it on to the
  // table lookup.
  if (session_id == message.end() || !session_id->is_string() || !base::IsValidUUID(session_id->get<std::string>()) ||
      question_id == message.end() || !question_id->is_string() || question_id->get_ref<const std::string&>().empty()) {
    return base::Error("invalid message format");
  }
  dismissUserQuestion(question_id->get<std::string>(), conn, session_id->get<std::string>());
  return base::OkStatus();
}

void AgentHandler::dismissUserQuestion(const std::string& question_id, const AgentConnPtr& conn,
                                       const std::string& session_id) {
  auto session = engine_.GetSession(session_id);
  std::shared_ptr<AnswerSlot> slot;
  // An unknown session leaves the slot null, so it ends as "expired" just like an unknown
  // question.
  if (session) {
    std::lock_guard lock((*session)->question_mu);
    if (auto it = (*session)->pending_questions.find(question_id); it != (*session)->pending_questions.end()) {
      slot = it->second;
    }
  }
  if (!slot) {
    broadcastQuestionResolved(question_id, "expired", session_id);
    return;
  }
  // A slot was found only through the session, so the session can be dereferenced here. The
  // refusal comes before the slot is touched and leaves the question waiting.
  if ((*session)->questionRequiresUser(question_id) && principal::Enforced() &&
      !principal::AllowedConnUser(GetConnectionUser(*conn))) {
    logging::Warning(
        "🛑 Dismissal of approval request {} (session {}) rejected: the connection is not a signed-in user",
        question_id, session_id);
    sendUserRequiredError(*conn, kApprovalNeedsUser);
    return;
  }
  // No Taken channel is set, since this side does not wait for a verdict. If the dismissal is
  // taken, the asking side broadcasts "dismissed" and denies the call.
  auto dismissal = std::make_shared<UserQuestionAnswer>();
  dismissal->Dismissed = true;
  // A full slot means an answer got there first; the dismissal then changes nothing.
  (void)slot->TrySend(std::shared_ptr<const UserQuestionAnswer>(std::move(dismissal)));
}

}  // namespace rezaza::server::agents
