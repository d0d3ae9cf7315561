// The window shell in memory, for logic tests: it records what the program asks of it and lets
// the test play the user (quit, second launch, dialog answers). Run blocks until Quit is agreed.
//
// Threads: safe from any thread; callbacks run without the fake's lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/shell/shell.h"

namespace rezaza::desktop::shell {

class FakeWindow : public Window {
 public:
  explicit FakeWindow(WindowOptions options) : options_(std::move(options)) {}
  void Navigate(std::string url) override;
  void Show() override { Record("show"); }
  void Hide() override { Record("hide"); }
  void Focus() override { Record("focus"); }
  void Restore() override { Record("restore"); }

  const WindowOptions& options() const { return options_; }
  // Every operation in order: "navigate <url>", "show", "hide", "focus", "restore".
  std::vector<std::string> Log() const;
  // Waits up to `timeout` for a navigation whose address starts with `prefix`; the address.
  std::string WaitForNavigation(std::string_view prefix, std::chrono::milliseconds timeout) const;

 private:
  void Record(std::string entry);

  const WindowOptions options_;
  mutable std::mutex mu_;  // Guards everything below.
  mutable std::condition_variable changed_;
  std::vector<std::string> log_;
};

class FakeTrayItem : public TrayItem {
 public:
  FakeTrayItem(std::string label, TrayItemKind kind, std::function<void()> on_click)
      : kind_(kind), on_click_(std::move(on_click)), label_(std::move(label)) {}
  void SetLabel(std::string label) override;
  void SetEnabled(bool enabled) override;
  void SetChecked(bool checked) override;

  TrayItemKind kind() const { return kind_; }
  std::string label() const;
  bool enabled() const;
  bool checked() const;
  // Plays the user's click (on the calling thread).
  void Click() const;

 private:
  const TrayItemKind kind_;
  const std::function<void()> on_click_;
  mutable std::mutex mu_;  // Guards everything below.
  std::string label_;
  bool enabled_ = true;
  bool checked_ = false;
};

class FakeTray : public Tray {
 public:
  explicit FakeTray(TrayOptions options) : options_(std::move(options)) {}
  TrayItem* AddItem(std::string label, TrayItemKind kind, std::function<void()> on_click) override;
  void AddSeparator() override;

  const TrayOptions& options() const { return options_; }
  // The menu in order: each item's label, "-" for a separator.
  std::vector<std::string> Labels() const;
  // The item whose label is (or, for a changing label, starts with) `label`; null when none.
  FakeTrayItem* Find(std::string_view label) const;

 private:
  const TrayOptions options_;
  mutable std::mutex mu_;                             // Guards everything below.
  std::vector<std::unique_ptr<FakeTrayItem>> items_;  // null for a separator
};

class FakeApp : public App {
 public:
  explicit FakeApp(AppOptions options);

  std::string StartURL() const override { return "shell://fake/"; }
  Window* NewWindow(WindowOptions options) override;
  base::Status Run() override;
  void Quit() override;
  void EmitEvent(std::string name, std::string json_data) override;
  void ShowMessage(const MessageDialog& dialog) override;
  base::Result<std::string> SelectFolder(const FolderDialog& dialog) override;
  base::Status OpenURL(std::string_view url) override;
  std::vector<Rect> Monitors() override;
  Tray* NewTray(TrayOptions options) override;
  void SetClipboardText(std::string text) override;

  const AppOptions& options() const { return options_; }
  // The asset-and-runtime handler the shell built, as its own origin serves it.
  const AssetHandler& handler() const { return handler_; }
  FakeWindow* window();
  // Hands `args` to the second-launch callback, as a second copy would.
  void SecondLaunch(std::vector<std::string> args);
  // Waits up to `timeout` for Run to be running.
  bool WaitRunning(std::chrono::milliseconds timeout);

  // Played by the test: the next SelectFolder answers, in order ("" cancels).
  void QueueFolderAnswer(base::Result<std::string> answer);
  std::vector<std::pair<std::string, std::string>> Events() const;
  std::vector<MessageDialog> Dialogs() const;
  std::vector<std::string> Opened() const;
  // The next OpenURL fails with `error`.
  void FailNextOpen(std::string error);
  void SetMonitors(std::vector<Rect> monitors);
  FakeTray* tray();
  std::string ClipboardText() const;

 private:
  const AppOptions options_;
  AssetHandler handler_;
  std::unique_ptr<FakeWindow> window_;

  mutable std::mutex mu_;  // Guards everything below.
  std::condition_variable changed_;
  bool running_ = false;
  bool quit_ = false;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<MessageDialog> dialogs_;
  std::vector<std::string> opened_;
  std::deque<base::Result<std::string>> folder_answers_;
  std::string open_error_;
  std::vector<Rect> monitors_;
  std::string clipboard_;
  std::unique_ptr<FakeTray> tray_;
};

class FakeNotifications : public Notifications {
 public:
  struct Sent {
    std::string id, title, body;
  };
  bool Available() override { return true; }
  base::Result<bool> Authorized() override;
  base::Result<bool> RequestAuthorization() override;
  base::Status Send(std::string_view id, std::string_view title, std::string_view body) override;

  // Fault switches.
  void SetAuthorized(bool authorized);
  void SetRequestAnswer(base::Result<bool> answer);
  std::vector<Sent> SentNotifications() const;

 private:
  mutable std::mutex mu_;  // Guards everything below.
  bool authorized_ = true;
  base::Result<bool> request_answer_ = true;
  std::vector<Sent> sent_;
};

}  // namespace rezaza::desktop::shell
