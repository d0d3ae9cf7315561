// A prompt's streaming step, run by whichever thread finds the answer's stream idle: the
// streaming task for what reaches it through the response channel, or the thread handing
// messages over (the session reader) when nothing is queued and no step runs, so that a
// paced stream needs no wake-up of the streaming task per message. One thread runs the step
// at a time, and a message never passes one handed over before it: while anything sent
// through the channel is still unhandled, every message goes through the channel too.
//
// Threads: safe from any thread. The step runs without the relay's lock held; it must not
// wait on a peer (it may run on the thread that reads the agent CLI).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "base/channel.h"
#include "base/context.h"
#include "sdk/claude/types/messages.h"

namespace rezaza::server::agents {

class AgentSession;

class ResponseRelay {
 public:
  using Channel = base::Channel<sdk::claude::types::MessagePtr>;
  // What one run of the step did: how many of the messages it took (the rest are not its
  // to handle) and whether the stream ended with the last of them.
  struct Stepped {
    std::size_t taken = 0;
    bool ended = false;
  };
  using Step = std::function<Stepped(std::span<const sdk::claude::types::MessagePtr>)>;

  // A relay of `channel`, whose first `queued` values (those waiting there already) are
  // handled before any message is run elsewhere.
  ResponseRelay(std::shared_ptr<Channel> channel, Step step, std::size_t queued = 0);

  const std::shared_ptr<Channel>& channel() const { return channel_; }

  // The most messages run on a handing-over thread at once. A larger batch is a stream
  // faster than one thread serves: it goes to the streaming task, which works on it while
  // the reader reads on, and what follows goes through the channel behind it.
  static constexpr std::size_t kMaxRunHere = 4;

  // The handing-over side. Runs the step for `messages` on the calling thread when the
  // stream is idle and returns how many it took; 0 when it did not run (more than
  // kMaxRunHere messages, the stream ended or its streaming task left, a step runs
  // elsewhere, or sent messages wait): the caller then sends them through the channel,
  // announcing each with Sending (and Unsent when that send did not happen).
  std::size_t RunHere(std::span<const sdk::claude::types::MessagePtr> messages);
  void Sending();
  void Unsent();

  // The streaming task's side: runs the step for the values that come through the channel
  // (up to `batch` at once) until the step ends the stream or the channel closes and is
  // drained, then closes the relay, waiting for a step that runs on another thread. Values
  // that come after the stream's end are not handled.
  void Serve(std::size_t batch);
  // Whether the step ended the stream.
  bool ended();

 private:
  // Runs the step; running_ is set by the caller and cleared here however the step returns.
  Stepped runStep(std::span<const sdk::claude::types::MessagePtr> messages);

  const std::shared_ptr<Channel> channel_;
  const Step step_;

  std::mutex mu_;  // Guards everything below.
  std::condition_variable idle_;
  // Values sent (or being sent) through the channel that the streaming task has not
  // handled yet.
  std::size_t queued_ = 0;
  bool running_ = false;  // a thread runs the step
  bool ended_ = false;    // the step ended the stream
  bool closed_ = false;   // the streaming task left
};

// Tries for the session's channel lock when a relay is made or withdrawn (20 µs apart).
inline constexpr int kRelayLockTries = 50;

// A relay of `channel` running `step`, made the session's when `channel` is still its
// response channel and no other relay is; otherwise it serves its streaming task alone. It
// does not wait for a hand-over that waits for room in the channel (which only serving
// makes): after kRelayLockTries it serves alone too.
std::shared_ptr<ResponseRelay> OfferRelay(AgentSession& session, std::shared_ptr<ResponseRelay::Channel> channel,
                                          ResponseRelay::Step step);
// Takes `relay` from the session, when it is still the session's.
void WithdrawRelay(AgentSession& session, const std::shared_ptr<ResponseRelay>& relay);

// Runs the streaming step of `session`'s current response channel for `messages` on the
// calling thread when its relay is idle (see ResponseRelay::RunHere) and returns how many
// it took; 0 when the channel has no relay, the relay is busy, or `run` (the context the
// messages belong to) has ended: the caller then hands them over through the channel.
std::size_t HandOverHere(AgentSession& session, const base::ContextPtr& run,
                         std::span<const sdk::claude::types::MessagePtr> messages);

}  // namespace rezaza::server::agents
