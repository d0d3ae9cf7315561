/*
 * Decides when work is over: whether a task's status is final, and whether a message closes the
 * turn.
 */
#include "sdk/claude/types/messages.h"

namespace rezaza::sdk::claude::types {

bool TaskUpdatedMessage::IsTerminal() const {
  return Status == "completed" || Status == "failed" || Status == "killed" || Status == "stopped";
}

bool EndsTurn(const Message& msg) {
  const std::string& type = msg.GetMessageType();
  // The type text alone does not prove the class, so the cast confirms it.
  if (type == "result") return dynamic_cast<const ResultMessage*>(&msg) != nullptr;
  return type == StreamErrorMessage::kStreamErrorType && dynamic_cast<const StreamErrorMessage*>(&msg) != nullptr;
}

}  // namespace rezaza::sdk::claude::types
