#include "sdk/claude/transport/message_recycler.h"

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

struct MessageRecycler::Release {
  std::shared_ptr<MessageRecycler> to;
  Slot* slot;
  void operator()(const types::Message*) const { to->HandBack(slot); }
};

std::shared_ptr<MessageRecycler> MessageRecycler::New() {
  return std::shared_ptr<MessageRecycler>(new MessageRecycler());
}

MessageRecycler::~MessageRecycler() {
  Slot* rest = returned_.exchange(nullptr, std::memory_order_acquire);
  if (rest != &closed_) DestroyList(rest);
}

types::MessagePtr MessageRecycler::Adopt(types::MessagePtr message, std::size_t line_bytes) {
  if (!message || line_bytes > kMaxLineBytes) return message;
  auto* slot = new Slot{.message = std::move(message)};
  const types::Message* raw = slot->message.get();
  return types::MessagePtr(raw, Release{.to = shared_from_this(), .slot = slot});
}

void MessageRecycler::HandBack(Slot* slot) {
  // A consumer that drops many messages while the reader waits for input must not make
  // them wait with it.
  auto destroy_here = [&] {
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    delete slot;
  };
  if (waiting_.fetch_add(1, std::memory_order_relaxed) >= kMaxWaiting) return destroy_here();
  Slot* head = returned_.load(std::memory_order_relaxed);
  do {
    if (head == &closed_) return destroy_here();
    slot->next = head;
  } while (!returned_.compare_exchange_weak(head, slot, std::memory_order_release, std::memory_order_relaxed));
}

void MessageRecycler::DestroyReturned() {
  // Only the owner closes, so an open recycler stays open through this call.
  Slot* head = returned_.load(std::memory_order_relaxed);
  if (head == nullptr || head == &closed_) return;
  DestroyList(returned_.exchange(nullptr, std::memory_order_acquire));
}

void MessageRecycler::Close() {
  Slot* taken = returned_.exchange(&closed_, std::memory_order_acquire);
  if (taken != &closed_) DestroyList(taken);
}

void MessageRecycler::DestroyList(Slot* slot) {
  int n = 0;
  for (; slot != nullptr; ++n) delete std::exchange(slot, slot->next);
  waiting_.fetch_sub(n, std::memory_order_relaxed);
}

}  // namespace rezaza::sdk::claude::transport
