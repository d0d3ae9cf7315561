#include "base/context.h"

#include <thread>
#include <vector>

namespace rezaza::base {

Error ContextCanceledError() { return Error::OfKind(kContextCanceledKind, "context canceled"); }
Error DeadlineExceededError() {
  return Error::OfKind(kDeadlineExceededKind, "context deadline exceeded");
}
bool IsContextCanceled(const Error& err) { return HasKind(err, kContextCanceledKind); }
bool IsDeadlineExceeded(const Error& err) { return HasKind(err, kDeadlineExceededKind); }

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

Status Context::Err() const {
  std::lock_guard lock(mu_);
  if (!done_) return OkStatus();
  return err_;
}

Clock::time_point DeadlineAfter(Clock::duration timeout) {
  Clock::rep at = 0;
  if (__builtin_add_overflow(Clock::now().time_since_epoch().count(), timeout.count(), &at)) {
    return timeout > Clock::duration::zero() ? Clock::time_point::max() : Clock::time_point::min();
  }
  return Clock::time_point(Clock::duration(at));
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(DeadlineAfter(timeout)); }

bool Context::WaitUntil(Clock::time_point when) const {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, when, [&] { return done_; });
  return done_;
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
}

Context::CallbackId Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      if (!can_end_) return 0;
      CallbackId id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

std::size_t Context::CallbacksForTesting() const {
  std::lock_guard lock(mu_);
  return callbacks_.size();
}

void Context::RemoveCallback(CallbackId id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

void Context::End(const Error& err) {
  std::map<CallbackId, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (done_ || !can_end_) return;
    done_ = true;
    err_ = err;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

void CancelFunc::operator()() const {
  if (auto ctx = ctx_.lock()) ctx->End(ContextCanceledError());
}

namespace {

// One process-wide thread that ends contexts whose deadline passed.
class DeadlineTimer {
 public:
  // An entry of the queue: the deadline, made unique by a sequence number.
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  // Never destroyed: contexts made or waited on by other globals' destructors at exit
  // still get their deadline. Its thread is never joined; it ends with the process.
  static DeadlineTimer& Get() {
    static DeadlineTimer* const timer = new DeadlineTimer;
    return *timer;
  }

  Key Add(Clock::time_point when, std::weak_ptr<Context> ctx) {
    Key key;
    {
      std::lock_guard lock(mu_);
      key = {when, next_seq_++};
      queue_.emplace(key, std::move(ctx));
    }
    cv_.notify_one();
    return key;
  }

  // Drops an entry that has not fired yet (a context that ended otherwise), so that it
  // does not stay queued, holding the context's memory, until its deadline.
  void Remove(const Key& key) {
    std::lock_guard lock(mu_);
    queue_.erase(key);
  }

  std::size_t Pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  DeadlineTimer() : thread_([this] { Run(); }) {}

  [[noreturn]] void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first.first) {
        // A copy: the wait reads its deadline again after taking the lock back, when
        // Remove may have erased the entry.
        const Clock::time_point deadline = first->first.first;
        cv_.wait_until(lock, deadline);
        continue;
      }
      std::weak_ptr<Context> weak = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      if (auto ctx = weak.lock()) ctx->End(DeadlineExceededError());
      lock.lock();
    }
  }

  std::mutex mu_;  // Guards everything below.
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context>> queue_;
  std::uint64_t next_seq_ = 0;
  std::jthread thread_;  // Last.
};

class NeverEnding final : public Context {
 public:
  NeverEnding() { can_end_ = false; }
};

}  // namespace

class ContextFactory {
 public:
  static std::pair<ContextPtr, CancelFunc> Child(const ContextPtr& parent,
                                                 std::optional<Clock::time_point> deadline) {
    auto ctx = std::make_shared<Context>();
    ctx->deadline_ = parent ? parent->Deadline() : std::nullopt;
    if (deadline && (!ctx->deadline_ || *deadline < *ctx->deadline_)) ctx->deadline_ = deadline;

    if (parent) {
      std::weak_ptr<Context> weak = ctx;
      Context::CallbackId id = parent->OnDone([weak, parent_raw = parent.get()] {
        if (auto child = weak.lock()) {
          Status err = parent_raw->Err();
          child->End(err.has_value() ? ContextCanceledError() : err.error());
        }
      });
      if (id != 0) {
        ctx->parent_ = parent;
        ctx->parent_callback_ = id;
        // Once the child ends on its own, it no longer needs to hear from its parent.
        std::weak_ptr<Context> weak_parent = parent;
        ctx->OnDone([weak_parent, id] {
          if (auto p = weak_parent.lock()) p->RemoveCallback(id);
        });
      }
    }
    if (ctx->deadline_ && !ctx->Done()) {
      if (*ctx->deadline_ <= Clock::now()) {
        ctx->End(DeadlineExceededError());
      } else {
        DeadlineTimer::Key key = DeadlineTimer::Get().Add(*ctx->deadline_, ctx);
        ctx->deadline_key_ = key;
        ctx->OnDone([key] { DeadlineTimer::Get().Remove(key); });
      }
    }
    return {ctx, CancelFunc(ctx)};
  }
};

Context::~Context() {
  // Both removals are harmless when the context ended first and its callbacks did them.
  if (parent_callback_ != 0) parent_->RemoveCallback(parent_callback_);
  if (deadline_key_) DeadlineTimer::Get().Remove(*deadline_key_);
}

ContextPtr Background() {
  // Never destroyed, like the deadline timer: destructors of other globals may use it.
  static const ContextPtr* const root = new ContextPtr(std::make_shared<NeverEnding>());
  return *root;
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  return ContextFactory::Child(parent, std::nullopt);
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  return ContextFactory::Child(parent, deadline);
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return ContextFactory::Child(parent, DeadlineAfter(timeout));
}

std::size_t PendingDeadlinesForTesting() { return DeadlineTimer::Get().Pending(); }

}  // namespace rezaza::base
