#include "desktop/desktop_service.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "base/go_format.h"
#include "base/text.h"
#include "base/try.h"
#include "platform/http/url.h"
#include "updater/updater.h"

namespace rezaza::desktop {

namespace {

constexpr std::string_view kUpdatesDisabled = "updates are disabled";

std::string EncodeInfo(const updater::UpdateInfo& info) {
  base::json::Value j;
  to_json(j, info);
  return j.dump();
}

base::Result<std::string> StringArg(const nlohmann::json& args, std::size_t i, std::string_view method) {
  if (!args.is_array() || args.size() <= i || !args[i].is_string()) {
    return base::Errorf("{}: argument {} must be a string", method, i + 1);
  }
  return args[i].get<std::string>();
}

}  // namespace

std::string_view CutUTF8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  // A continuation byte at the cut means the character before it would be split: cut at its
  // first byte instead.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

updater::UpdateInfo DesktopService::UpdateState() const {
  if (updater_ == nullptr) return updater::UpdateInfo{};
  return updater_->State();
}

std::pair<updater::UpdateInfo, base::Status> DesktopService::CheckForUpdates() const {
  if (updater_ == nullptr) return {updater::UpdateInfo{}, base::Error(std::string(kUpdatesDisabled))};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kUpdateCheckLimit);
  updater::Updater::CheckOutcome outcome = updater_->Check(ctx);
  cancel();
  return {std::move(outcome.state), std::move(outcome.error)};
}

base::Status DesktopService::InstallUpdate() const {
  if (updater_ == nullptr) return base::Error(std::string(kUpdatesDisabled));
  return updater_->Install(base::Background(), [this] {
    if (shell::App* app = app_.load()) app->Quit();
  });
}

base::Result<std::string> DesktopService::SelectFolder() const {
  shell::App* app = app_.load();
  if (app == nullptr) return base::Error("the desktop window is not ready");
  return app->SelectFolder({.title = "Select Project Folder", .can_create_folders = true});
}

base::Status DesktopService::OpenExternal(std::string_view raw) const {
  const std::string_view text = base::TrimSpace(raw);
  auto parsed = platform::http::ParseURL(text);
  if (!parsed) return base::Wrap(parsed.error(), "invalid URL");
  const std::string scheme = base::AsciiLower(parsed->scheme);
  if (scheme == "http" || scheme == "https") {
    if (parsed->host.empty()) return base::Error("invalid URL: missing host");
  } else if (scheme != "mailto") {
    return base::Errorf("refusing to open {} URLs", base::Quote(scheme));
  }
  // The address as the handler will read it: the scheme in lower case, the rest as written.
  const std::string normal = scheme + std::string(text.substr(parsed->scheme.size()));
  shell::App* app = app_.load();
  if (app == nullptr) return base::Error("the desktop window is not ready");
  return app->OpenURL(normal);
}

base::Status DesktopService::Notify(std::string_view title, std::string_view body) const {
  if (notifications_ == nullptr || !notifications_->Available()) return base::Error("notifications unavailable");
  auto authorized = notifications_->Authorized();
  if (!authorized || !*authorized) {
    auto granted = notifications_->RequestAuthorization();
    if (!granted) return base::Errorf("notifications not authorized: {}", granted.error().message());
    if (!*granted) return base::Error("notifications not authorized: <nil>");
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return notifications_->Send(fmt::format("rezaza-{}", now.count()), CutUTF8(title, kNotifyTitleBytes),
                              CutUTF8(body, kNotifyBodyBytes));
}

shell::BoundService DesktopService::Bound() const {
  shell::BoundService s{.name = std::string(kDesktopServiceName)};
  s.methods.emplace_back(
      "UpdateState", [this](const nlohmann::json&) -> base::Result<std::string> { return EncodeInfo(UpdateState()); });
  s.methods.emplace_back("CheckForUpdates", [this](const nlohmann::json&) -> base::Result<std::string> {
    auto [info, error] = CheckForUpdates();
    if (!error) return error.error();
    return EncodeInfo(info);
  });
  s.methods.emplace_back("InstallUpdate", [this](const nlohmann::json&) -> base::Result<std::string> {
    RZ_TRY(InstallUpdate());
    return std::string();
  });
  s.methods.emplace_back("SelectFolder", [this](const nlohmann::json&) -> base::Result<std::string> {
    std::string path = RZ_TRY(SelectFolder());
    return nlohmann::json(path).dump();
  });
  s.methods.emplace_back("OpenExternal", [this](const nlohmann::json& args) -> base::Result<std::string> {
    std::string url = RZ_TRY(StringArg(args, 0, "OpenExternal"));
    RZ_TRY(OpenExternal(url));
    return std::string();
  });
  s.methods.emplace_back("Notify", [this](const nlohmann::json& args) -> base::Result<std::string> {
    std::string title = RZ_TRY(StringArg(args, 0, "Notify"));
    std::string body = RZ_TRY(StringArg(args, 1, "Notify"));
    RZ_TRY(Notify(title, body));
    return std::string();
  });
  return s;
}

shell::BoundService BoundNotifications(shell::Notifications* n) {
  shell::BoundService s{.name = std::string(kNotificationServiceName)};
  auto unavailable = [n]() -> base::Status {
    if (n == nullptr || !n->Available()) return base::Error("notifications unavailable");
    return base::OkStatus();
  };
  s.methods.emplace_back("IsAvailable", [n](const nlohmann::json&) -> base::Result<std::string> {
    return std::string(n != nullptr && n->Available() ? "true" : "false");
  });
  s.methods.emplace_back("IsAuthorized", [n, unavailable](const nlohmann::json&) -> base::Result<std::string> {
    RZ_TRY(unavailable());
    bool ok = RZ_TRY(n->Authorized());
    return std::string(ok ? "true" : "false");
  });
  s.methods.emplace_back("RequestAuthorization", [n, unavailable](const nlohmann::json&) -> base::Result<std::string> {
    RZ_TRY(unavailable());
    bool ok = RZ_TRY(n->RequestAuthorization());
    return std::string(ok ? "true" : "false");
  });
  s.methods.emplace_back("Send", [n, unavailable](const nlohmann::json& args) -> base::Result<std::string> {
    RZ_TRY(unavailable());
    std::string id = RZ_TRY(StringArg(args, 0, "Send"));
    std::string title = RZ_TRY(StringArg(args, 1, "Send"));
    std::string body = RZ_TRY(StringArg(args, 2, "Send"));
    RZ_TRY(n->Send(id, CutUTF8(title, kNotifyTitleBytes), CutUTF8(body, kNotifyBodyBytes)));
    return std::string();
  });
  return s;
}

void CheckForUpdatesInteractive(shell::App& app, shell::Window* window, updater::Updater& updater) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kUpdateCheckLimit);
  updater::Updater::CheckOutcome outcome = updater.Check(ctx);
  cancel();
  if (!outcome.error) {
    app.ShowMessage({.style = shell::DialogStyle::kWarning,
                     .title = "Update check failed",
                     .message = outcome.error.error().message()});
    return;
  }
  const updater::UpdateInfo& info = outcome.state;
  if (info.update_available) {
    if (window != nullptr) {
      window->Show();
      window->Focus();
    }
    app.EmitEvent("rezaza:update-show", EncodeInfo(info));
    return;
  }
  if (!info.blocked.empty()) {
    app.ShowMessage({.style = shell::DialogStyle::kInfo, .title = "Update available", .message = info.blocked + "."});
    return;
  }
  app.ShowMessage({.style = shell::DialogStyle::kInfo,
                   .title = "You're up to date",
                   .message = fmt::format("Rezaza {} is the latest version.", info.current_version)});
}

}  // namespace rezaza::desktop
