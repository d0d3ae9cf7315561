// A message rebuilt from a stored assistant record carries the provider and model stored
// with it, so that a re-broadcast shows who wrote it then rather than the session's current
// model. The provenance rides on the message's shared pointer (its deleter), leaving the
// message itself as the driver's record.
#pragma once

#include <string>

#include "sdk/claude/types/messages.h"

namespace rezaza::server::agents {

struct RecoveredAssistant {
  std::string Provider;
  std::string Model;
  void operator()(const sdk::claude::types::Message* m) const { delete m; }
};

// A copy of the assistant message `m` (any other message unchanged) that carries
// `provider` and `model`.
sdk::claude::types::MessagePtr WrapRecoveredAssistant(const sdk::claude::types::MessagePtr& m, std::string provider,
                                                      std::string model);
// The stored provider and model of a message made by WrapRecoveredAssistant, else null.
inline const RecoveredAssistant* RecoveredAssistantOf(const sdk::claude::types::MessagePtr& m) {
  return std::get_deleter<RecoveredAssistant>(m);
}

}  // namespace rezaza::server::agents
