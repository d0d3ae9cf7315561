#include "sdk/claude/types/messages.h"

namespace rezaza::sdk::claude::types {

bool TaskUpdatedMessage::IsTerminal() const {
  return Status == "completed" || Status == "failed" || Status == "killed" || Status == "stopped";
}

}  // namespace rezaza::sdk::claude::types
