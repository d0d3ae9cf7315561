// ContextSignal: the end of a context as a flag and a closed channel, so that a loop on the
// message road tests a flag and parks on channels only (base::Select), instead of
// registering with the context for every wait.
#pragma once

#include <atomic>
#include <memory>

#include "base/channel.h"
#include "base/context.h"

namespace rezaza::sdk::claude {

// Threading: ended() and wake() may be used from any thread; the signal must outlive the
// waits on wake().
class ContextSignal {
 public:
  explicit ContextSignal(const base::ContextPtr& ctx) : ctx_(ctx), state_(std::make_shared<State>()) {
    // The state outlives this object if someone keeps the context alive after us.
    id_ = ctx_->OnDone([state = state_] {
      state->ended.store(true, std::memory_order_release);
      state->wake.Close();
    });
  }
  ~ContextSignal() { ctx_->RemoveCallback(id_); }
  ContextSignal(const ContextSignal&) = delete;
  ContextSignal& operator=(const ContextSignal&) = delete;

  // True once the context has ended.
  bool ended() const { return state_->ended.load(std::memory_order_acquire); }
  // A channel that nothing is sent on and that is closed once the context has ended.
  base::Channel<char>& wake() const { return state_->wake; }

 private:
  struct State {
    std::atomic<bool> ended{false};
    base::Channel<char> wake{0};
  };

  base::ContextPtr ctx_;
  std::shared_ptr<State> state_;
  base::Context::CallbackId id_ = 0;
};

}  // namespace rezaza::sdk::claude
