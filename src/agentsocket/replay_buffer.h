// The replay buffer of one session: the messages meant for the session's connections while
// none was attached, replayed once to the next connection that attaches. It keeps the
// newest kReplayBufferSize entries; a full buffer drops its oldest entry.
//
// Threads: safe from any thread; `mu_` guards the entries.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/time_value.h"
#include "sdk/claude/types/messages.h"

namespace rezaza::server::agents {

inline constexpr std::size_t kReplayBufferSize = 500;

enum class BufferedKind {
  kSDK,  // an agent CLI message still to be turned into agent_message
  kRaw,  // a message already built
};

struct BufferedMessage {
  sdk::claude::types::MessagePtr SDKMsg;   // kind kSDK
  std::string RawMsg;                      // kind kRaw: the encoded message
  BufferedKind Kind = BufferedKind::kRaw;
  std::vector<std::string> SenderUserID;   // kSDK: user id, then user name
  base::Time Timestamp;
};

class MessageBuffer {
 public:
  explicit MessageBuffer(std::size_t max_size = kReplayBufferSize);

  // Appends one entry, dropping the oldest when the buffer holds max_size already.
  void Add(BufferedMessage message);
  // Every entry, oldest first, leaving the buffer empty.
  std::vector<BufferedMessage> DrainAll();
  std::size_t Size() const;

 private:
  const std::size_t max_size_;
  mutable std::mutex mu_;  // Guards messages_ and head_.
  // A ring once full: head_ is the oldest entry's index.
  std::vector<BufferedMessage> messages_;
  std::size_t head_ = 0;
};

}  // namespace rezaza::server::agents
