// The response channel of a session: what the session's backend hands its messages to and
// its reader or streamers take them from. Kept apart from agent_session.h so that headers
// which only name the channel need not read the session's whole definition.
#pragma once

#include <cstddef>
#include <memory>

#include "sdk/claude/types/messages.h"

namespace rezaza::base {
template <class T>
class Channel;
}  // namespace rezaza::base

namespace rezaza::server::agents {

// Capacity of a session's response channel, the road of every streamed message: deep
// enough that a reader handing over a batch of queued messages seldom waits, so the
// streaming task is woken once per batch rather than once per message.
inline constexpr std::size_t kResponseQueueCapacity = 256;

using ResponseChan = std::shared_ptr<base::Channel<sdk::claude::types::MessagePtr>>;

}  // namespace rezaza::server::agents
