#include "sdk/claude/transport/message_recycler.h"

#include <atomic>
#include <utility>

namespace rezaza::sdk::claude::transport {

// glibc's allocator returns memory freed on one thread to the arena of the thread that
// allocated it, under that arena's lock, and the reader takes the same lock for its own
// allocations whenever its per-thread cache is empty, which it always is when every free
// happens elsewhere. At hundreds of thousands of messages a second the two threads then
// meet on that lock at nearly every message, and each meeting puts one of them to sleep in
// the kernel: parsing on one thread and dropping on another took 4-6 microseconds per
// message instead of 1.3-1.5 (bench/sdk/claude, "parts"). Freed on the reader, the memory
// goes to the reader's own cache and comes back from it without any lock.

struct MessageRecycler::Slot {
  types::MessagePtr message;  // the only reference to the adopted message
  // Keeps the list alive while the message is out. Taken and dropped on the owner's thread
  // (unless the message is destroyed where it is released), so that a release touches no
  // reference count that the owner's thread touches too.
  std::shared_ptr<Returns> returns;
  Slot* next = nullptr;
};

// The handed-back messages: a stack pushed by any thread and taken whole by the owner.
struct MessageRecycler::Returns {
  Slot closed;  // its address in `head` marks the list closed
  std::atomic<Slot*> head{nullptr};
  std::atomic<int> waiting{0};

  void HandBack(Slot* slot) {
    auto destroy_here = [&] {
      waiting.fetch_sub(1, std::memory_order_relaxed);
      delete slot;  // may drop the last reference to this list: nothing may follow
    };
    // A consumer that drops many messages while the reader waits for input must not make
    // them wait with it.
    if (waiting.fetch_add(1, std::memory_order_relaxed) >= kMaxWaiting) return destroy_here();
    Slot* top = head.load(std::memory_order_relaxed);
    do {
      if (top == &closed) return destroy_here();
      slot->next = top;
    } while (!head.compare_exchange_weak(top, slot, std::memory_order_release, std::memory_order_relaxed));
  }

  void DestroyList(Slot* slot) {
    int n = 0;
    for (; slot != nullptr; ++n) delete std::exchange(slot, slot->next);
    waiting.fetch_sub(n, std::memory_order_relaxed);
  }
};

struct MessageRecycler::Release {
  Slot* slot;
  void operator()(const types::Message*) const { slot->returns->HandBack(slot); }
};

MessageRecycler::MessageRecycler() : returns_(std::make_shared<Returns>()) {}

MessageRecycler::~MessageRecycler() { Close(); }

types::MessagePtr MessageRecycler::Adopt(types::MessagePtr message, std::size_t line_bytes) {
  if (!message || line_bytes > kMaxLineBytes) return message;
  auto* slot = new Slot{.message = std::move(message), .returns = returns_};
  const types::Message* raw = slot->message.get();
  return types::MessagePtr(raw, Release{.slot = slot});
}

void MessageRecycler::DestroyReturned() {
  // A few at a time: the per-thread cache of the allocator keeps only a handful of blocks
  // of each size, and what does not fit takes the allocator's slow path twice, into its
  // bins now and out of them for the next message.
  if (taken_ == nullptr) {
    // Only the owner closes, so an open list stays open through this call.
    Slot* top = returns_->head.load(std::memory_order_relaxed);
    if (top == nullptr || top == &returns_->closed) return;
    taken_ = returns_->head.exchange(nullptr, std::memory_order_acquire);
  }
  int n = 0;
  for (; taken_ != nullptr && n < kDestroyedPerCall; ++n) delete std::exchange(taken_, taken_->next);
  returns_->waiting.fetch_sub(n, std::memory_order_relaxed);
}

void MessageRecycler::Close() {
  returns_->DestroyList(std::exchange(taken_, nullptr));
  Slot* rest = returns_->head.exchange(&returns_->closed, std::memory_order_acquire);
  if (rest != &returns_->closed) returns_->DestroyList(rest);
}

}  // namespace rezaza::sdk::claude::transport
