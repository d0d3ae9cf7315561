// MessageRecycler: messages destroyed on the thread that made them.
//
// The stdout reader makes every message and a consumer on another thread usually drops
// it. A message adopted here keeps its type and its behaviour, but when its last
// reference goes it is handed back and destroyed at the owner's next DestroyReturned, so
// its memory returns to the owner's allocator cache.
//
// Threading: Adopt, DestroyReturned and Close run on the owning thread; the last reference
// to an adopted message may go on any thread. Once closed (or when too many wait), a
// message is destroyed where its last reference goes. The recycler lives as long as any
// adopted message does.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "sdk/claude/types/messages.h"

namespace rezaza::sdk::claude::transport {

class MessageRecycler : public std::enable_shared_from_this<MessageRecycler> {
 public:
  // Messages of larger lines are not adopted: their parse costs far more than their free.
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;
  // At most this many handed-back messages wait for DestroyReturned.
  static constexpr int kMaxWaiting = 32;

  static std::shared_ptr<MessageRecycler> New();
  ~MessageRecycler();
  MessageRecycler(const MessageRecycler&) = delete;
  MessageRecycler& operator=(const MessageRecycler&) = delete;

  // The same message (an equal pointer), whose last release hands it back here when it
  // came from a line of at most kMaxLineBytes; otherwise `message` itself.
  types::MessagePtr Adopt(types::MessagePtr message, std::size_t line_bytes);
  // Destroys the messages handed back so far (before Close).
  void DestroyReturned();
  // Destroys what was handed back; later releases destroy their message themselves.
  void Close();

 private:
  struct Slot {
    types::MessagePtr message;  // the only reference to the adopted message
    Slot* next = nullptr;
  };
  struct Release;

  MessageRecycler() = default;
  void HandBack(Slot* slot);
  void DestroyList(Slot* slot);

  Slot closed_;  // its address in returned_ marks the recycler closed
  // A stack of handed-back slots: pushed by any thread, taken whole by the owner.
  std::atomic<Slot*> returned_{nullptr};
  std::atomic<int> waiting_{0};
};

}  // namespace rezaza::sdk::claude::transport
