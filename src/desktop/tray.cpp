#include "desktop/tray.h"

#include <string>
#include <utility>

#include "assets/assets.h"
#include "desktop/desktop_service.h"

namespace rezaza::desktop {

// The remote-access items as the shell's tray items.
class DesktopTray::Items final : public RemoteTrayItems {
 public:
  void SetToggle(std::string_view label, bool checked, bool enabled) override {
    toggle->SetLabel(std::string(label));
    toggle->SetChecked(checked);
    toggle->SetEnabled(enabled);
  }
  void SetCopyEnabled(bool enabled) override { copy->SetEnabled(enabled); }

  shell::TrayItem* toggle = nullptr;
  shell::TrayItem* copy = nullptr;
};

DesktopTray::~DesktopTray() { Close(); }

void DesktopTray::Close() {
  if (remote_) remote_->Close();
  checks_.Close();
}

std::unique_ptr<DesktopTray> SetupTray(TrayDeps deps) {
  auto tray = std::unique_ptr<DesktopTray>(new DesktopTray());
  tray->deps_ = std::move(deps);
  DesktopTray* t = tray.get();
  const TrayDeps& d = t->deps_;

  shell::TrayOptions options{.tooltip = std::string(kTrayTooltip)};
  if (auto png = assets::Lookup(kTrayIconAsset)) options.icon_png = std::string(*png);
  shell::Tray* menu = d.app->NewTray(std::move(options));
  using shell::TrayItemKind;
  menu->AddItem("Show Rezaza", TrayItemKind::kPlain, [t] {
    t->deps_.window->Show();
    t->deps_.window->Focus();
  });
  menu->AddSeparator();
  menu->AddItem("Agents", TrayItemKind::kPlain, [t] { t->deps_.open_path("/agents"); });
  menu->AddItem("Skills Manager", TrayItemKind::kPlain, [t] { t->deps_.open_path("/skills"); });
  menu->AddSeparator();

  // The remote-access items are made before their part exists; their clicks reach it once
  // it does (the part is made right below, before the main loop delivers any click).
  t->items_ = std::make_unique<DesktopTray::Items>();
  t->items_->toggle = menu->AddItem(std::string(kRemoteLabelOff), TrayItemKind::kCheck, [t] {
    if (t->remote_) t->remote_->OnToggle();
  });
  t->items_->copy = menu->AddItem(std::string(kCopyURLLabel), TrayItemKind::kPlain, [t] {
    if (t->remote_) t->remote_->OnCopy();
  });
  menu->AddItem(std::string(kRemoteSettingsLabel), TrayItemKind::kPlain, [t] {
    if (t->remote_) t->remote_->OnSettings();
  });
  menu->AddSeparator();
  if (d.updater != nullptr) {
    menu->AddItem(std::string(kCheckForUpdatesLabel), TrayItemKind::kPlain, [t] {
      // The check waits for the network and a dialog: never on the main thread.
      t->checks_.Spawn([t](const base::ContextPtr&) {
        CheckForUpdatesInteractive(*t->deps_.app, t->deps_.window, *t->deps_.updater);
      });
    });
    menu->AddSeparator();
  }
  menu->AddItem("Quit Rezaza", TrayItemKind::kPlain, [t] { t->deps_.app->Quit(); });

  t->remote_ = std::make_unique<RemoteTray>(RemoteTrayOptions{
      .items = t->items_.get(),
      .open_path = d.open_path,
      .notify = d.notify,
      .copy_text = [app = d.app](std::string_view text) { app->SetClipboardText(std::string(text)); },
  });
  return tray;
}

}  // namespace rezaza::desktop
