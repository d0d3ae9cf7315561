/*
 * Grows a vector up to its limit, then overwrites in a circle from head_, so draining must start
 * there to give the entries in order of age.
 */
#include "agentsocket/replay_buffer.h"

#include <utility>

namespace rezaza::server::agents {

MessageBuffer::MessageBuffer(std::size_t max_size) : max_size_(max_size) {}

void MessageBuffer::Add(BufferedMessage message) {
  std::lock_guard lock(mu_);
  if (max_size_ == 0) return;
  if (messages_.size() < max_size_) {
    messages_.push_back(std::move(message));
    return;
  }
  // Full: overwrite the oldest entry in place rather than shifting 500 entries each time.
  messages_[head_] = std::move(message);
  head_ = (head_ + 1) % max_size_;
}

std::vector<BufferedMessage> MessageBuffer::DrainAll() {
  std::lock_guard lock(mu_);
  std::vector<BufferedMessage> out;
  out.reserve(messages_.size());
  // The modulus is the current size: until the buffer is full head_ stays 0. With three entries
  // and head_ at 1 the order is 1, 2, 0.
  for (std::size_t i = 0; i < messages_.size(); ++i) out.push_back(std::move(messages_[(head_ + i) % messages_.size()]));
  messages_.clear();
  head_ = 0;
  return out;
}

std::size_t MessageBuffer::Size() const {
  std::lock_guard lock(mu_);
  return messages_.size();
}

}  // namespace rezaza::server::agents
