#include "desktop/shell/fake_shell.h"

#include <chrono>

#include "desktop/shell/runtime.h"

namespace rezaza::desktop::shell {

void FakeWindow::Navigate(std::string url) { Record("navigate " + url); }

void FakeWindow::Record(std::string entry) {
  std::lock_guard lock(mu_);
  log_.push_back(std::move(entry));
  changed_.notify_all();
}

std::vector<std::string> FakeWindow::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::string FakeWindow::WaitForNavigation(std::string_view prefix, std::chrono::milliseconds timeout) const {
  const std::string want = "navigate " + std::string(prefix);
  std::unique_lock lock(mu_);
  std::string found;
  changed_.wait_for(lock, timeout, [&] {
    for (const std::string& entry : log_) {
      if (entry.starts_with(want)) {
        found = entry.substr(std::string_view("navigate ").size());
        return true;
      }
    }
    return false;
  });
  return found;
}

FakeApp::FakeApp(AppOptions options) : options_(std::move(options)) {
  handler_ = NewRuntimeHandler(options_.services, options_.assets);
  if (options_.transport != nullptr) (void)options_.transport->ServeAssets(handler_);
}

Window* FakeApp::NewWindow(WindowOptions options) {
  window_ = std::make_unique<FakeWindow>(std::move(options));
  return window_.get();
}

FakeWindow* FakeApp::window() { return window_.get(); }

base::Status FakeApp::Run() {
  {
    std::unique_lock lock(mu_);
    running_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return quit_; });
    running_ = false;
  }
  if (options_.on_shutdown) options_.on_shutdown();
  return base::OkStatus();
}

bool FakeApp::WaitRunning(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return running_; });
}

void FakeApp::Quit() {
  if (options_.should_quit && !options_.should_quit()) return;
  std::lock_guard lock(mu_);
  quit_ = true;
  changed_.notify_all();
}

void FakeApp::SecondLaunch(std::vector<std::string> args) {
  if (options_.on_second_launch) options_.on_second_launch(std::move(args));
}

void FakeApp::EmitEvent(std::string name, std::string json_data) {
  std::lock_guard lock(mu_);
  events_.emplace_back(std::move(name), std::move(json_data));
}

void FakeApp::ShowMessage(const MessageDialog& dialog) {
  std::lock_guard lock(mu_);
  dialogs_.push_back(dialog);
}

base::Result<std::string> FakeApp::SelectFolder(const FolderDialog& dialog) {
  std::lock_guard lock(mu_);
  dialogs_.push_back({.title = dialog.title});
  if (folder_answers_.empty()) return std::string();
  base::Result<std::string> answer = std::move(folder_answers_.front());
  folder_answers_.pop_front();
  return answer;
}

base::Status FakeApp::OpenURL(std::string_view url) {
  std::lock_guard lock(mu_);
  if (!open_error_.empty()) return base::Error(std::exchange(open_error_, {}));
  opened_.emplace_back(url);
  return base::OkStatus();
}

void FakeApp::QueueFolderAnswer(base::Result<std::string> answer) {
  std::lock_guard lock(mu_);
  folder_answers_.push_back(std::move(answer));
}

std::vector<std::pair<std::string, std::string>> FakeApp::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<MessageDialog> FakeApp::Dialogs() const {
  std::lock_guard lock(mu_);
  return dialogs_;
}

std::vector<std::string> FakeApp::Opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

void FakeApp::FailNextOpen(std::string error) {
  std::lock_guard lock(mu_);
  open_error_ = std::move(error);
}

void FakeTrayItem::SetLabel(std::string label) {
  std::lock_guard lock(mu_);
  label_ = std::move(label);
}

void FakeTrayItem::SetEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  enabled_ = enabled;
}

void FakeTrayItem::SetChecked(bool checked) {
  std::lock_guard lock(mu_);
  checked_ = checked;
}

std::string FakeTrayItem::label() const {
  std::lock_guard lock(mu_);
  return label_;
}

bool FakeTrayItem::enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

bool FakeTrayItem::checked() const {
  std::lock_guard lock(mu_);
  return checked_;
}

void FakeTrayItem::Click() const {
  if (enabled() && on_click_) on_click_();
}

TrayItem* FakeTray::AddItem(std::string label, TrayItemKind kind, std::function<void()> on_click) {
  std::lock_guard lock(mu_);
  items_.push_back(std::make_unique<FakeTrayItem>(std::move(label), kind, std::move(on_click)));
  return items_.back().get();
}

void FakeTray::AddSeparator() {
  std::lock_guard lock(mu_);
  items_.push_back(nullptr);
}

std::vector<std::string> FakeTray::Labels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> labels;
  for (const auto& item : items_) labels.push_back(item ? item->label() : "-");
  return labels;
}

FakeTrayItem* FakeTray::Find(std::string_view label) const {
  std::lock_guard lock(mu_);
  for (const auto& item : items_) {
    if (item && item->label().starts_with(label)) return item.get();
  }
  return nullptr;
}

std::vector<Rect> FakeApp::Monitors() {
  std::lock_guard lock(mu_);
  return monitors_;
}

Tray* FakeApp::NewTray(TrayOptions options) {
  tray_ = std::make_unique<FakeTray>(std::move(options));
  return tray_.get();
}

FakeTray* FakeApp::tray() { return tray_.get(); }

void FakeApp::SetClipboardText(std::string text) {
  std::lock_guard lock(mu_);
  clipboard_ = std::move(text);
}

std::string FakeApp::ClipboardText() const {
  std::lock_guard lock(mu_);
  return clipboard_;
}

void FakeApp::SetMonitors(std::vector<Rect> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
}

base::Result<bool> FakeNotifications::Authorized() {
  std::lock_guard lock(mu_);
  return authorized_;
}

base::Result<bool> FakeNotifications::RequestAuthorization() {
  std::lock_guard lock(mu_);
  return request_answer_;
}

base::Status FakeNotifications::Send(std::string_view id, std::string_view title, std::string_view body) {
  std::lock_guard lock(mu_);
  sent_.push_back({std::string(id), std::string(title), std::string(body)});
  return base::OkStatus();
}

void FakeNotifications::SetAuthorized(bool authorized) {
  std::lock_guard lock(mu_);
  authorized_ = authorized;
}

void FakeNotifications::SetRequestAnswer(base::Result<bool> answer) {
  std::lock_guard lock(mu_);
  request_answer_ = std::move(answer);
}

std::vector<FakeNotifications::Sent> FakeNotifications::SentNotifications() const {
  std::lock_guard lock(mu_);
  return sent_;
}

}  // namespace rezaza::desktop::shell
