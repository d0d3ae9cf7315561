// The records of the questions an agent puts to the user (its "AskUserQuestion" tool and
// the approval questions of guarded tools): the question as the socket sends it, and the
// user's reply as it travels from a connection to the asking task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/time_value.h"

namespace rezaza::server::agents {

struct QuestionOption {
  std::string Label;
  std::string Description;
};

// One question, sent as "user_question" and kept while someone waits for its answer.
struct UserQuestionMessage {
  std::string SessionID;
  std::string QuestionID;  // a fresh random UUID per question
  std::string Question;
  std::string Header;
  std::vector<QuestionOption> Options;
  bool MultiSelect = false;
  std::int64_t QuestionIndex = 0;  // from 1
  std::int64_t QuestionTotal = 0;
  base::Time Timestamp;
  bool RequiresUser = false;  // only a signed-in user may answer
};

// The user's reply to one question: the chosen labels or typed text, or a dismissal.
struct UserQuestionAnswer {
  std::vector<std::string> Answers;
  bool Dismissed = false;
  // One slot through which the asking side tells the sender whether it took the answer
  // (false: the ask ended first and the answer reaches nobody); null when nobody waits.
  std::shared_ptr<base::Channel<bool>> Taken;
};

}  // namespace rezaza::server::agents
