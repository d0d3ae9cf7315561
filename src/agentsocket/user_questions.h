// The questions an agent puts to the user through its "AskUserQuestion" tool: the parsing of
// the tool input and the socket form of a question. The asking and answering live on the
// agent front (AgentHandler, user_questions.cpp).
//
// Threads: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "engine/user_question_types.h"

namespace rezaza::server::agents {

// One question of the tool input.
struct ParsedQuestion {
  std::string Question;
  std::string Header;
  bool MultiSelect = false;
  std::vector<QuestionOption> Options;
};

// The questions of an "AskUserQuestion" input, in input order. The first fault ends the
// parsing: "invalid question format: missing 'questions' array", "invalid question format:
// question %d is not an object", "invalid question format: question %d has no text",
// "invalid question options: question %d has no options", "invalid question options:
// question %d has no valid options" (questions counted from 0).
base::Result<std::vector<ParsedQuestion>> parseAskUserQuestions(const base::json::Value& input);

// The "user_question" message of a question.
base::json::Value UserQuestionJSON(const UserQuestionMessage& question);

// Deny texts of an ask that ended without every answer.
inline constexpr std::string_view kQuestionDenySessionEnded = "Session ended";
inline constexpr std::string_view kQuestionDenyCancelled = "The question was cancelled before the user answered";
inline constexpr std::string_view kQuestionDenyDismissed =
    "The user dismissed this question without answering; it is no longer relevant. Do not ask it again. Continue "
    "without an answer if you can, otherwise stop and wait for the user's next message.";

// The reply to a non-user connection that answers an approval question.
inline constexpr std::string_view kApprovalNeedsUser =
    "only a signed-in user can answer this approval request; it is still waiting";

}  // namespace rezaza::server::agents
