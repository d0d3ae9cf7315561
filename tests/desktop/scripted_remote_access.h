// A remote-access manager for the tray's tests whose statuses, start result and stop delay
// the test decides.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/remote_tray.h"

namespace rezaza::desktop::testing_desktop {

namespace ra = ::rezaza::remoteaccess;

inline ra::Status Of(std::string_view state, std::string url = "", std::string error = "", bool running = false) {
  ra::Status s;
  s.State = std::string(state);
  s.PublicURL = std::move(url);
  s.Error = std::move(error);
  s.Running = running;
  return s;
}

class ScriptedAccess final : public RemoteAccess {
 public:
  ra::Status Status() override {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string PublicURL() override {
    std::lock_guard lock(mu_);
    ++url_reads_;
    return status_.State == ra::kStatusConnected ? status_.PublicURL : "";
  }
  std::function<void()> Subscribe(std::function<void(const ra::Status&)> callback) override {
    std::lock_guard lock(mu_);
    const int id = next_++;
    subs_[id] = std::move(callback);
    return [this, id] {
      std::lock_guard unsub_lock(mu_);
      subs_.erase(id);
    };
  }
  base::Status Start() override {
    std::lock_guard lock(mu_);
    ++starts_;
    return start_result_;
  }
  base::Status Stop() override {
    std::unique_lock lock(mu_);
    ++stops_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_stop_; });
    return base::OkStatus();
  }

  // Sets the current status and tells the subscribers, as the manager does on a change.
  void Push(const ra::Status& s) {
    std::vector<std::function<void(const ra::Status&)>> subs;
    {
      std::lock_guard lock(mu_);
      status_ = s;
      for (auto& [id, cb] : subs_) subs.push_back(cb);
    }
    for (auto& cb : subs) cb(s);
  }
  void SetStatus(const ra::Status& s) {
    std::lock_guard lock(mu_);
    status_ = s;
  }
  void SetStartResult(base::Status st) {
    std::lock_guard lock(mu_);
    start_result_ = std::move(st);
  }
  void HoldStop(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_stop_ = hold;
    }
    cv_.notify_all();
  }
  bool WaitStopEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return stops_ > 0; });
  }
  int url_reads() {
    std::lock_guard lock(mu_);
    return url_reads_;
  }
  int starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }
  int subscribers() {
    std::lock_guard lock(mu_);
    return static_cast<int>(subs_.size());
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  ra::Status status_ = Of(ra::kStatusDisconnected);
  std::map<int, std::function<void(const ra::Status&)>> subs_;
  int next_ = 0;
  base::Status start_result_ = base::OkStatus();
  bool hold_stop_ = false;
  int starts_ = 0;
  int stops_ = 0;
  int url_reads_ = 0;
};

}  // namespace rezaza::desktop::testing_desktop
