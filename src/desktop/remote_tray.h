// The remote-access part of the tray menu: a switch that shows the tunnel's state and turns
// it on and off, "Copy public URL", and "Remote access settings…". Statuses of the tunnel
// reach the items through a queue of 16 and one status loop, the only code that changes the
// items after they were made; distinct failures and new public addresses are notified.
//
// What enters: statuses from the remote-access manager (through its subscription, on
// whatever task changed the tunnel), and the user's clicks on the items.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/result.h"
#include "base/task.h"
#include "remoteaccess/status.h"

namespace rezaza::remoteaccess {
class Manager;
}

namespace rezaza::desktop {

inline constexpr std::size_t kRemoteStatusQueue = 16;
// Clicks waiting while one switch or copy is being carried out; more are dropped.
inline constexpr std::size_t kRemoteClickQueue = 4;

inline constexpr std::string_view kRemoteLabelOff = "Remote access: Off";
inline constexpr std::string_view kRemoteLabelOn = "Remote access: On";
inline constexpr std::string_view kRemoteLabelConnecting = "Remote access: Connecting…";
inline constexpr std::string_view kRemoteLabelFailed = "Remote access: Failed (click to retry)";
inline constexpr std::string_view kCopyURLLabel = "Copy public URL";
inline constexpr std::string_view kRemoteSettingsLabel = "Remote access settings…";
inline constexpr std::string_view kRemoteSettingsPath = "/settings#access";

// What the tray uses of the remote-access manager. Implementations are safe from any thread;
// a subscriber is called outside the manager's locks and must not wait.
class RemoteAccess {
 public:
  virtual ~RemoteAccess() = default;
  virtual remoteaccess::Status Status() = 0;
  virtual std::string PublicURL() = 0;
  // Returns the function that ends the subscription.
  virtual std::function<void()> Subscribe(std::function<void(const remoteaccess::Status&)> callback) = 0;
  virtual base::Status Start() = 0;
  virtual base::Status Stop() = 0;
};

// The server's manager seen through RemoteAccess; `manager` must outlive the result.
std::shared_ptr<RemoteAccess> WrapManager(remoteaccess::Manager& manager);

// The three items as the shell draws them. Every setter is safe from any thread and hands
// the change to the shell's main thread without waiting.
class RemoteTrayItems {
 public:
  virtual ~RemoteTrayItems() = default;
  virtual void SetToggle(std::string_view label, bool checked, bool enabled) = 0;
  virtual void SetCopyEnabled(bool enabled) = 0;
};

struct RemoteTrayOptions {
  RemoteTrayItems* items = nullptr;  // must outlive the tray part
  std::function<void(std::string_view path)> open_path;
  std::function<void(std::string_view title, std::string_view body)> notify;
  // Puts text on the system clipboard.
  std::function<void(std::string_view text)> copy_text;
};

// Threads: every operation is safe from any thread. The clicks (OnToggle, OnCopy) return at
// once and are carried out in order on the part's own task, so the shell's main thread never
// waits on the manager. The lock guards the manager and the last status shown; it is never
// held while the manager, the shell or a callback runs.
class RemoteTray {
 public:
  // Draws the initial items ("Remote access: Off", unticked, both disabled) and starts the
  // status loop.
  explicit RemoteTray(RemoteTrayOptions options);
  // Close.
  ~RemoteTray();
  RemoteTray(const RemoteTray&) = delete;
  RemoteTray& operator=(const RemoteTray&) = delete;

  // Binds the part to `manager`: subscribes (a status that finds the queue full is dropped)
  // and queues the current status, waiting for room. None: the items stay disabled.
  void Attach(std::shared_ptr<RemoteAccess> manager);
  // The switch was clicked: stops a running tunnel, else starts it; a failed start refreshes
  // the status, notifies "Remote access needs setup" with the guard's sentence (or the error
  // text) and opens the remote-access settings.
  void OnToggle();
  // "Copy public URL" was clicked: puts the public address on the clipboard when there is one.
  void OnCopy();
  // "Remote access settings…" was clicked.
  void OnSettings();
  // The attached manager, or null.
  std::shared_ptr<RemoteAccess> manager() const;

  // Ends the subscription, drops queued statuses and clicks, and joins both tasks.
  // Idempotent.
  void Close();

 private:
  enum class Click { kToggle, kCopy };

  void StatusLoop();
  void Show(const remoteaccess::Status& s);
  void ClickLoop();
  void Toggle();
  void Copy();

  const RemoteTrayOptions options_;
  base::Channel<remoteaccess::Status> updates_{kRemoteStatusQueue};
  base::Channel<Click> clicks_{kRemoteClickQueue};

  mutable std::mutex mu_;  // Guards everything below.
  std::shared_ptr<RemoteAccess> mgr_;
  remoteaccess::Status last_;
  std::function<void()> unsubscribe_;
  bool closed_ = false;

  // Last: joined before anything they touch goes.
  base::Task clicker_;
  base::Task loop_;
};

// The switch's label for a tunnel state.
std::string_view RemoteToggleLabel(std::string_view state);

}  // namespace rezaza::desktop
