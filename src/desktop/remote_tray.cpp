#include "desktop/remote_tray.h"

#include <utility>

#include "remoteaccess/manager.h"

namespace rezaza::desktop {

namespace {

namespace ra = remoteaccess;

class ManagerAccess final : public RemoteAccess {
 public:
  explicit ManagerAccess(ra::Manager& manager) : manager_(manager) {}
  ra::Status Status() override { return manager_.Status(); }
  std::string PublicURL() override { return manager_.PublicURL(); }
  std::function<void()> Subscribe(std::function<void(const ra::Status&)> callback) override {
    return manager_.Subscribe(std::move(callback));
  }
  base::Status Start() override { return manager_.Start(); }
  base::Status Stop() override { return manager_.Stop(); }

 private:
  ra::Manager& manager_;
};

}  // namespace

std::shared_ptr<RemoteAccess> WrapManager(remoteaccess::Manager& manager) {
  return std::make_shared<ManagerAccess>(manager);
}

std::string_view RemoteToggleLabel(std::string_view state) {
  if (state == ra::kStatusError) return kRemoteLabelFailed;
  if (state == ra::kStatusConnected) return kRemoteLabelOn;
  if (state == ra::kStatusConnecting) return kRemoteLabelConnecting;
  return kRemoteLabelOff;
}

RemoteTray::RemoteTray(RemoteTrayOptions options) : options_(std::move(options)) {
  options_.items->SetToggle(kRemoteLabelOff, /*checked=*/false, /*enabled=*/false);
  options_.items->SetCopyEnabled(false);
  loop_ = base::Task([this] { StatusLoop(); });
  clicker_ = base::Task([this] { ClickLoop(); });
}

RemoteTray::~RemoteTray() { Close(); }

void RemoteTray::Close() {
  std::function<void()> unsubscribe;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    unsubscribe = std::move(unsubscribe_);
  }
  // The subscription ends first, so that no callback offers a status to a closed queue
  // after the part is gone.
  if (unsubscribe) unsubscribe();
  updates_.Close();
  clicks_.Close();
  loop_.Join();
  clicker_.Join();
}

void RemoteTray::Attach(std::shared_ptr<RemoteAccess> manager) {
  if (!manager) return;
  std::function<void()> previous;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    mgr_ = manager;
    previous = std::move(unsubscribe_);
  }
  if (previous) previous();
  // The manager calls this on the task that changed the tunnel: it must never wait, so a
  // full queue drops the status and the next change brings the items up to date.
  auto unsubscribe = manager->Subscribe([this](const ra::Status& s) { (void)updates_.TrySend(s); });
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    if (!closed) unsubscribe_ = unsubscribe;
  }
  if (closed) {
    unsubscribe();
    return;
  }
  (void)updates_.Send(manager->Status());
}

std::shared_ptr<RemoteAccess> RemoteTray::manager() const {
  std::lock_guard lock(mu_);
  return mgr_;
}

void RemoteTray::OnToggle() { (void)clicks_.TrySend(Click::kToggle); }
void RemoteTray::OnCopy() { (void)clicks_.TrySend(Click::kCopy); }
void RemoteTray::OnSettings() { options_.open_path(kRemoteSettingsPath); }

void RemoteTray::StatusLoop() {
  while (auto s = updates_.Receive()) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
    }
    Show(*s);
  }
}

void RemoteTray::Show(const ra::Status& s) {
  ra::Status previous;
  {
    std::lock_guard lock(mu_);
    previous = std::move(last_);
    last_ = s;
  }
  const bool ticked = s.Running || s.State == ra::kStatusConnected || s.State == ra::kStatusConnecting;
  options_.items->SetToggle(RemoteToggleLabel(s.State), ticked, /*enabled=*/true);
  options_.items->SetCopyEnabled(s.State == ra::kStatusConnected && !s.PublicURL.empty());
  if (s.State == ra::kStatusConnected) {
    if (s.PublicURL != previous.PublicURL) options_.notify("Remote access is on", s.PublicURL);
  } else if (s.State == ra::kStatusError) {
    if (previous.State != ra::kStatusError || previous.Error != s.Error) {
      options_.notify("Remote access failed", s.Error);
    }
  }
}

// Clicks come on the shell's main thread; Stop alone may wait 10 s for the tunnel task, so
// the manager is called here instead, one click at a time.
void RemoteTray::ClickLoop() {
  while (auto click = clicks_.Receive()) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
    }
    if (*click == Click::kToggle) {
      Toggle();
    } else {
      Copy();
    }
  }
}

void RemoteTray::Toggle() {
  std::shared_ptr<RemoteAccess> mgr = manager();
  if (!mgr) return;
  if (mgr->Status().Running) {
    // The change reaches the items through the subscription.
    (void)mgr->Stop();
    return;
  }
  base::Status started = mgr->Start();
  if (started) return;
  (void)updates_.Send(mgr->Status());
  std::string message = started.error().message();
  if (const ra::GuardError* guard = ra::AsGuardError(started.error())) message = guard->Msg;
  options_.notify("Remote access needs setup", message);
  options_.open_path(kRemoteSettingsPath);
}

void RemoteTray::Copy() {
  std::shared_ptr<RemoteAccess> mgr = manager();
  if (!mgr) return;
  const std::string url = mgr->PublicURL();
  if (!url.empty()) options_.copy_text(url);
}

}  // namespace rezaza::desktop
