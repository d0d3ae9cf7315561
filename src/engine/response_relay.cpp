#include "engine/response_relay.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/rw_mutex.h"
#include "engine/agent_session.h"

namespace rezaza::server::agents {

namespace types = sdk::claude::types;

ResponseRelay::ResponseRelay(std::shared_ptr<Channel> channel, Step step, std::size_t queued)
    : channel_(std::move(channel)), step_(std::move(step)), queued_(queued) {}

ResponseRelay::Stepped ResponseRelay::runStep(std::span<const types::MessagePtr> messages) {
  struct Clear {
    ResponseRelay& relay;
    Stepped out;
    ~Clear() {
      std::lock_guard lock(relay.mu_);
      relay.running_ = false;
      if (out.ended) relay.ended_ = true;
      relay.idle_.notify_all();
    }
  } clear{*this, {}};
  clear.out = step_(messages);
  return clear.out;
}

std::size_t ResponseRelay::RunHere(std::span<const types::MessagePtr> messages) {
  if (messages.empty() || messages.size() > kMaxRunHere) return 0;
  {
    std::lock_guard lock(mu_);
    if (closed_ || ended_ || running_ || queued_ > 0) return 0;
    running_ = true;
  }
  const Stepped out = runStep(messages);
  if (out.ended) {
    // The streaming task waits on the channel for a value that will not come: a null one
    // wakes it to see the end.
    Sending();
    if (!channel_->TrySend(types::MessagePtr())) Unsent();
  }
  return out.taken;
}

void ResponseRelay::Sending() {
  std::lock_guard lock(mu_);
  ++queued_;
}

void ResponseRelay::Unsent() {
  std::lock_guard lock(mu_);
  if (queued_ > 0) --queued_;
}

void ResponseRelay::Serve(std::size_t batch) {
  std::vector<types::MessagePtr> taken;
  taken.reserve(batch);
  for (;;) {
    std::optional<types::MessagePtr> next = channel_->Receive();
    if (!next) break;  // closed and drained
    taken.clear();
    taken.push_back(std::move(*next));
    while (taken.size() < batch) {
      std::optional<types::MessagePtr> more = channel_->TryReceive();
      if (!more) break;
      taken.push_back(std::move(*more));
    }
    bool ended = false;
    {
      // A step run on another thread took messages handed over before these.
      std::unique_lock lock(mu_);
      idle_.wait(lock, [&] { return !running_; });
      ended = ended_;
      if (!ended) running_ = true;
    }
    if (!ended) ended = runStep(taken).ended;
    {
      std::lock_guard lock(mu_);
      queued_ -= std::min(queued_, taken.size());
    }
    if (ended) break;
  }
  std::unique_lock lock(mu_);
  closed_ = true;
  idle_.wait(lock, [&] { return !running_; });
}

bool ResponseRelay::ended() {
  std::lock_guard lock(mu_);
  return ended_;
}

namespace {

// Tries for the session's channel lock for a short while (kRelayLockTries, about a
// millisecond) instead of waiting for it: a hand-over holds it shared while it waits for
// room in the channel, which only the streaming task that asks makes by serving.
std::unique_lock<base::RWMutex> lockBriefly(base::RWMutex& mu) {
  std::unique_lock lock(mu, std::try_to_lock);
  for (int i = 1; i < kRelayLockTries && !lock.owns_lock(); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    (void)lock.try_lock();
  }
  return lock;
}

}  // namespace

std::shared_ptr<ResponseRelay> OfferRelay(AgentSession& session, std::shared_ptr<ResponseRelay::Channel> channel,
                                          ResponseRelay::Step step) {
  // Hand-overs happen under the shared lock: under the exclusive one the channel holds every
  // value sent before the relay, which the relay counts as queued. Without the lock the
  // relay serves its streaming task alone, and every message goes through the channel.
  auto lock = lockBriefly(session.resp_mu);
  const bool current =
      lock.owns_lock() && channel && session.response_chan == channel && !session.response_relay;
  const std::size_t queued = channel ? channel->Len() : 0;
  auto relay = std::make_shared<ResponseRelay>(std::move(channel), std::move(step), queued);
  if (current) session.response_relay = relay;
  return relay;
}

void WithdrawRelay(AgentSession& session, const std::shared_ptr<ResponseRelay>& relay) {
  // A relay left in place has served its end: it runs no step any more, and the next
  // prompt's channel replaces it.
  auto lock = lockBriefly(session.resp_mu);
  if (lock.owns_lock() && session.response_relay == relay) session.response_relay.reset();
}

std::size_t HandOverHere(AgentSession& session, const base::ContextPtr& run,
                         std::span<const types::MessagePtr> messages) {
  // A cancelled run's messages go the channel's way, which reports the cancellation.
  if (messages.empty() || run->Done()) return 0;
  std::shared_ptr<ResponseRelay> relay;
  {
    std::shared_lock lock(session.resp_mu);
    if (!session.response_relay || session.response_relay->channel() != session.response_chan) return 0;
    relay = session.response_relay;
  }
  // The step runs without the channel's lock: it takes other locks, and a swap of the
  // channel must not wait for it. A message run here just before a swap belongs to the
  // earlier prompt, as one sent on its channel would.
  return relay->RunHere(messages);
}

}  // namespace rezaza::server::agents
