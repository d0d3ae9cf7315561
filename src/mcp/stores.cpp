#include "mcp/stores.h"

#include <utility>

namespace rezaza::mcp {

void StoreGate::Open(Stores stores) {
  {
    std::lock_guard lock(mu_);
    if (stores_ || error_) return;
    stores_ = stores;
  }
  cv_.notify_all();
}

void StoreGate::Fail(base::Error error) {
  {
    std::lock_guard lock(mu_);
    if (stores_ || error_) return;
    error_ = std::move(error);
  }
  cv_.notify_all();
}

base::Result<Stores> StoreGate::Wait(const base::ContextPtr& ctx) const {
  auto outcome = [this]() -> std::optional<base::Result<Stores>> {
    if (stores_) return base::Result<Stores>(*stores_);
    if (error_) return base::Result<Stores>(*error_);
    return std::nullopt;
  };
  {
    std::unique_lock lock(mu_);
    if (auto done = outcome()) return *done;
    if (!ctx) {
      cv_.wait(lock, [&] { return stores_ || error_; });
      return *outcome();
    }
  }
  // The context's end wakes the wait. The callback may run at once, on this thread, so it
  // is added and removed without the lock held; it takes the lock so that it cannot slip in
  // between the waiter's check and its wait.
  const auto id = ctx->OnDone([this] {
    std::lock_guard inner(mu_);
    cv_.notify_all();
  });
  std::optional<base::Result<Stores>> done;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stores_ || error_ || ctx->Done(); });
    done = outcome();
  }
  ctx->RemoveCallback(id);
  if (done) return *done;
  return ctx->Err().error();
}

}  // namespace rezaza::mcp
