// The response channel between the session reader (or the Codex and direct-provider senders)
// and the prompt's streaming task.
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "base/time_value.h"
#include "engine/agent_session.h"
#include "logging/logger.h"
#include "engine/response_relay.h"
#include "engine/session_manager.h"

namespace rezaza::server::agents {

void SessionManager::swapResponseChan(AgentSession& session, std::size_t capacity) {
  auto fresh = std::make_shared<base::Channel<sdk::claude::types::MessagePtr>>(capacity);
  ResponseChan previous;
  {
    std::unique_lock lock(session.resp_mu);
    previous = std::exchange(session.response_chan, std::move(fresh));
    session.response_relay.reset();  // the previous channel's; it serves that one to its end
  }
  // Closing ends the previous prompt's streaming task once it has drained the channel.
  if (previous) previous->Close();
}

HandOver SessionManager::sendResponse(AgentSession& session, const sdk::claude::types::MessagePtr& message,
                                      const base::ContextPtr& run) {
  base::ContextPtr ctx = run;
  if (!ctx) {
    std::shared_lock lock(mu_);
    ctx = session.ctx;
  }
  // Sending happens only under the shared lock and closing only under the exclusive one, so
  // no message is ever put on a closed channel, and a swap waits for at most this hand-over.
  // An interruption ends the context before it swaps the channel, so a run's message whose
  // context is still alive here goes to that run's own channel, never to the next prompt's.
  std::shared_lock lock(session.resp_mu);
  const ResponseChan& ch = session.response_chan;
  if (!ch) return HandOver::kNoChannel;
  if (ctx->Done()) return HandOver::kCancelled;
  // The channel's streaming step may run on a handing-over thread: it is told of every
  // value on its way through the channel, so that no message run there passes one.
  ResponseRelay* relay =
      session.response_relay && session.response_relay->channel() == ch ? session.response_relay.get() : nullptr;
  if (relay) relay->Sending();
  if (ch->TrySend(message)) return HandOver::kDelivered;
  auto [wait, stop] = base::WithTimeout(ctx, reader_delays_.hand_over);
  base::Status sent = ch->Send(wait, message);
  stop();
  if (sent.ok()) return HandOver::kDelivered;
  if (relay) relay->Unsent();
  if (ctx->Done()) return HandOver::kCancelled;
  if (base::IsDeadlineExceeded(sent.error())) return HandOver::kTimedOut;
  return HandOver::kNoChannel;
}

void SessionManager::logDroppedResponse(const AgentSession& session, std::string_view item, HandOver outcome) {
  switch (outcome) {
    case HandOver::kTimedOut:
      logging::Warning("Session {}: {} dropped — response channel not drained within {}", session.ID, item,
                       fmt::format("{}s", kResponseHandOverTimeout.count()));
      break;
    case HandOver::kNoChannel:
      logging::Warning("Session {}: {} dropped — no response channel", session.ID, item);
      break;
    case HandOver::kDelivered:
    case HandOver::kCancelled:
      break;
  }
}

bool SessionManager::gitRefreshDue(const AgentSession& session) {
  const std::int64_t last = session.last_git_refresh.load();
  if (last == 0) return true;
  return base::Time::Now().UnixNano() - last > 2'999'999'999;
}

}  // namespace rezaza::server::agents
