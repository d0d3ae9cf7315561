// ContextFd: a descriptor that becomes readable (poll POLLIN) once a context has ended, so
// that a poll loop can watch a context next to its pipes. Not thread-safe itself; the
// context may end on any thread.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/unique_fd.h"

namespace rezaza::base {

class ContextFd {
 public:
  // With a null context, or one that can never end, fd() is -1.
  explicit ContextFd(const ContextPtr& ctx);
  ~ContextFd();
  ContextFd(const ContextFd&) = delete;
  ContextFd& operator=(const ContextFd&) = delete;

  int fd() const { return fd_ ? fd_->get() : -1; }
  // False when the context can end but no descriptor could be made (descriptors ran
  // out); the caller then has to look at ctx->Done() now and then.
  bool ok() const { return !fd_ || fd_->valid(); }

 private:
  ContextPtr ctx_;
  // Shared with the context's callback, which may still run after RemoveCallback returns,
  // so the descriptor outlives every write to it.
  std::shared_ptr<UniqueFd> fd_;
  Context::CallbackId callback_ = 0;
};

}  // namespace rezaza::base
