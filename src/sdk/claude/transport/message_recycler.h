// MessageRecycler: messages destroyed on the thread that made them.
//
// The stdout reader makes every message and a consumer on another thread usually drops
// it. A message adopted here keeps its type and its behaviour, but when its last
// reference goes it is handed back and destroyed at the owner's next DestroyReturned, so
// its memory returns to the owner's allocator cache.
//
// Threading: the recycler itself belongs to one thread (Adopt, DestroyReturned, Close and
// the destructor); the last reference to an adopted message may go on any thread, also
// after the recycler is gone. Once closed (or when too many wait), a message is destroyed
// where its last reference goes.
#pragma once

#include <cstddef>
#include <memory>

#include "sdk/claude/types/messages.h"

namespace rezaza::sdk::claude::transport {

class MessageRecycler {
 public:
  // Messages of larger lines are not adopted: their parse costs far more than their free.
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;
  // At most this many handed-back messages wait for DestroyReturned.
  static constexpr int kMaxWaiting = 32;

  MessageRecycler();
  // Closes.
  ~MessageRecycler();
  MessageRecycler(const MessageRecycler&) = delete;
  MessageRecycler& operator=(const MessageRecycler&) = delete;

  // The same message (an equal pointer), whose last release hands it back here when it
  // came from a line of at most kMaxLineBytes; otherwise `message` itself.
  types::MessagePtr Adopt(types::MessagePtr message, std::size_t line_bytes);
  // Destroys up to kDestroyedPerCall of the messages handed back so far (before Close).
  // Called once per message made, it frees memory at about the pace it is taken again.
  void DestroyReturned();
  static constexpr int kDestroyedPerCall = 2;
  // Destroys what was handed back; later releases destroy their message themselves.
  void Close();

 private:
  struct Slot;
  struct Returns;
  struct Release;

  std::shared_ptr<Returns> returns_;
  Slot* taken_ = nullptr;  // handed back and taken from returns_, not destroyed yet
};

}  // namespace rezaza::sdk::claude::transport
