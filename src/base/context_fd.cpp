#include "base/context_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace rezaza::base {

ContextFd::ContextFd(const ContextPtr& ctx) : ctx_(ctx) {
  if (!ctx_) return;
  if (ctx_->Done()) {
    fd_ = std::make_shared<UniqueFd>(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
    return;
  }
  auto fd = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  callback_ = ctx_->OnDone([fd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd->get(), &one, sizeof one);
  });
  // A context that can never end registers nothing; then there is nothing to watch.
  if (callback_ != 0 || ctx_->Done()) fd_ = std::move(fd);
}

ContextFd::~ContextFd() {
  if (ctx_) ctx_->RemoveCallback(callback_);
}

}  // namespace rezaza::base
