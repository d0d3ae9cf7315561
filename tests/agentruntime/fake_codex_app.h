// A scripted Codex app-server client: answers each method with a set result or error,
// records what was called, and hands out notifications the test pushes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentruntime/codex_app.h"

namespace rezaza::agentruntime::testing {

// One mutex guards all the state, since a test pushes events and reads the records while the code
// under test may be waiting on another thread.
class FakeCodexApp : public CodexApp {
 public:
  struct Sent {
    std::string kind;  // "call" or "notify"
    std::string method;
    std::string params;
  };

  base::Status Call(const base::ContextPtr&, std::string_view method, std::string_view params,
                    std::string* result) override {
    std::lock_guard lock(mu_);
    // Recorded before the reply is chosen, so failed calls show up in sent() too.
    sent_.push_back({"call", std::string(method), std::string(params)});
    // An error set for a method wins over a result set for the same method.
    if (auto it = errors_.find(std::string(method)); it != errors_.end()) return base::Error(it->second);
    // A method without a set result still succeeds, with the JSON text null. Callers that do not
    // want the reply may pass a null pointer.
    if (result) *result = results_.count(std::string(method)) ? results_[std::string(method)] : "null";
    return base::OkStatus();
  }
  base::Status Notify(std::string_view method, std::string_view params) override {
    std::lock_guard lock(mu_);
    sent_.push_back({"notify", std::string(method), std::string(params)});
    return base::OkStatus();
  }
  std::optional<AppNotification> NextEvent(const base::ContextPtr& ctx) override {
    // The end of `ctx` does not signal the condition variable, so the loop looks again every 5 ms.
    // Push, EndEvents and Close wake it at once.
    std::unique_lock lock(mu_);
    while (events_.empty() && !ended_ && !ctx->Done()) cv_.wait_for(lock, std::chrono::milliseconds(5));
    // Queued events outlast the end: after one Push and then EndEvents, the next call returns that
    // event and the one after it returns nothing.
    if (events_.empty()) return std::nullopt;
    AppNotification n = events_.front();
    events_.pop_front();
    return n;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Closing ends the event queue as well, so a NextEvent blocked on another thread returns.
    ended_ = true;
    cv_.notify_all();
  }

  void SetResult(const std::string& method, const std::string& json) {
    std::lock_guard lock(mu_);
    // The result stays for all later calls of the method until it is replaced.
    results_[method] = json;
  }
  void SetError(const std::string& method, const std::string& text) {
    std::lock_guard lock(mu_);
    errors_[method] = text;
  }
  void Push(const std::string& method, const std::string& params) {
    std::lock_guard lock(mu_);
    events_.push_back({method, params});
    cv_.notify_all();
  }
  // The server's notification queue ends, as when the app-server exits.
  void EndEvents() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  std::vector<Sent> sent() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so a test can look through it while further calls are
    // being recorded.
    return sent_;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> results_;
  std::map<std::string, std::string> errors_;
  std::deque<AppNotification> events_;
  std::vector<Sent> sent_;
  bool ended_ = false;
  bool closed_ = false;
};

// A client handed to the code under test that forwards to a FakeCodexApp the test keeps.
class ForwardingCodexApp : public CodexApp {
 public:
  // Destroying the wrapper does not close the fake. closed() therefore becomes true only when
  // Close was really called.
  explicit ForwardingCodexApp(std::shared_ptr<FakeCodexApp> app) : app_(std::move(app)) {}
  base::Status Call(const base::ContextPtr& ctx, std::string_view m, std::string_view p, std::string* r) override {
    return app_->Call(ctx, m, p, r);
  }
  base::Status Notify(std::string_view m, std::string_view p) override { return app_->Notify(m, p); }
  std::optional<AppNotification> NextEvent(const base::ContextPtr& ctx) override { return app_->NextEvent(ctx); }
  void Close() override { app_->Close(); }

 private:
  std::shared_ptr<FakeCodexApp> app_;
};

// The fake's `Sent` records compare by their three texts.
inline bool operator==(const FakeCodexApp::Sent& a, const FakeCodexApp::Sent& b) {
  // Lets gtest compare whole vectors of records. It stands in the namespace of FakeCodexApp, where
  // argument-dependent lookup finds it from other namespaces.
  return a.kind == b.kind && a.method == b.method && a.params == b.params;
}

}  // namespace rezaza::agentruntime::testing
