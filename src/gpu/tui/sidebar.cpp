#include "gpu/tui/model.h"

#include <string>

#include "gpu/tui/styles.h"

namespace rezaza::gpu::tui {
namespace {

bool selectable(const sidebarItem& item) { return !item.isHeader && !item.isSep; }

sidebarItem entry(std::string label, std::string action) { return {.label = std::move(label), .action = std::move(action)}; }

// The entry that stands for the active screen (the resize screen has none).
std::string_view activeAction(screen s) {
  switch (s) {
    case screenDashboard: return "dashboard";
    case screenLaunch: return "launch";
    case screenVolumes: return "volumes";
    case screenResize: return "";
  }
  return "";
}

}  // namespace

void model::rebuildSidebar() {
  std::vector<sidebarItem> items = {entry("Dashboard", "dashboard"), entry("Volumes", "volumes"),
                                    entry("Launch New", "launch")};
  if (dashSession) {
    items.push_back({.isSep = true});
    items.push_back({.label = "Pod Actions", .isHeader = true});
    const std::string& status = dashSession->Status;
    if (status == "running") {
      items.push_back(entry("Stop", "stop"));
      items.push_back(entry("Resize Disk", "resize"));
      items.push_back(entry("Kill", "kill"));
    } else if (status == "stopped" || status == "exited") {
      items.push_back(entry("Resume", "resume"));
      items.push_back(entry("Kill", "kill"));
    } else if (status == "creating" || status == "error") {
      items.push_back(entry("Kill", "kill"));
    }
  }
  if (activeScreen == screenVolumes && !volumeCreateMode) {
    items.push_back({.isSep = true});
    items.push_back({.label = "Volume Actions", .isHeader = true});
    items.push_back(entry("Create New", "vol_create"));
    if (!volumes.empty()) {
      items.push_back(entry("Mount to Pod", "vol_mount"));
      items.push_back(entry("Delete", "vol_delete"));
    }
  }
  sidebarItems = std::move(items);
  const int n = static_cast<int>(sidebarItems.size());
  if (sidebarCursor >= n) sidebarCursor = n - 1;
  if (sidebarCursor < 0) sidebarCursor = 0;
  for (int i = sidebarCursor; i < n; ++i) {
    if (selectable(sidebarItems[static_cast<std::size_t>(i)])) {
      sidebarCursor = i;
      break;
    }
  }
}

Cmd model::updateSidebar(std::string_view key) {
  const int n = static_cast<int>(sidebarItems.size());
  if (key == "up" || key == "k") {
    for (int i = sidebarCursor - 1; i >= 0; --i) {
      if (selectable(sidebarItems[static_cast<std::size_t>(i)])) {
        sidebarCursor = i;
        break;
      }
    }
  } else if (key == "down" || key == "j") {
    for (int i = sidebarCursor + 1; i < n; ++i) {
      if (selectable(sidebarItems[static_cast<std::size_t>(i)])) {
        sidebarCursor = i;
        break;
      }
    }
  } else if (key == "enter" && sidebarCursor >= 0 && sidebarCursor < n) {
    std::string action = sidebarItems[static_cast<std::size_t>(sidebarCursor)].action;
    return executeSidebarAction(action);
  }
  return {};
}

void model::openLaunch() {
  activeScreen = screenLaunch;
  launchStep = 0;
  tierCursor = 0;
  session.reset();
  err.reset();
  sidebarFocus = false;
  rebuildSidebar();
}

Cmd model::executeSidebarAction(std::string_view action) {
  if (action == "dashboard") {
    activeScreen = screenDashboard;
    dashLoading = true;
    rebuildSidebar();
    // A new cycle: the tick of the one before, if it is still on its way, ends on arrival.
    ++refreshCycle;
    tickArmed = true;
    return Cmd::Batch(fetchStatus(), tickCmd());
  }
  if (action == "volumes") {
    activeScreen = screenVolumes;
    volumesLoading = true;
    volumeCreateMode = false;
    volumeDeleteConfirm = false;
    volumeCursor = 0;
    rebuildSidebar();
    return Cmd::Batch(loadVolumes(), loadDataCenters());
  }
  if (action == "launch") {
    openLaunch();
    return {};
  }
  if (action == "resize") {
    if (!dashSession) return {};
    activeScreen = screenResize;
    resizeCursor = 0;
    resizeInput.clear();
    resizeVolGB = 0;
    resizeDiskGB = 0;
    resizeError.clear();
    resizeConfirm = false;
    sidebarFocus = false;
    rebuildSidebar();
    return {};
  }
  if (action == "stop" || action == "resume") {
    if (!dashSession) return {};
    return doPodAction(std::string(action), *dashSession);
  }
  if (action == "kill") {
    // Killing ends the pod and deletes its data: it waits for a y/N answer about the
    // session shown now.
    if (!dashSession) return {};
    killConfirm = true;
    killTarget = dashSession;
    return {};
  }
  if (action == "vol_create") {
    volumeCreateMode = true;
    volumeCreateStep = 0;
    newVolumeName.clear();
    newVolumeSizeGB.clear();
    dcCursor = 0;
    sidebarFocus = false;
    rebuildSidebar();
    return {};
  }
  // Like the volume screen's own "m" and "d", these take only a free volume: a mounted one
  // belongs to its running pod, which a deletion would pull it from and a launch could not
  // attach it to.
  if (action == "vol_mount") {
    std::optional<NetworkVolume> volume = volumeAtCursor();
    if (!volume || !volume->MountedPodID.empty()) return {};
    mountVolume = std::move(volume);
    openLaunch();
    return {};
  }
  if (action == "vol_delete") {
    std::optional<NetworkVolume> volume = volumeAtCursor();
    if (!volume || !volume->MountedPodID.empty()) return {};
    volumeDeleteConfirm = true;
    sidebarFocus = false;
    return {};
  }
  return {};
}

rezaza::tui::Block renderSidebar(const model& m) {
  const std::string_view active = activeAction(m.activeScreen);
  Block items;
  for (std::size_t i = 0; i < m.sidebarItems.size(); ++i) {
    const sidebarItem& item = m.sidebarItems[i];
    if (item.isSep) {
      std::string line;
      for (int k = 0; k < sidebarWidth - 4; ++k) line += "─";
      items += sidebarSepStyle.Render(line);
    } else if (item.isHeader) {
      items += sidebarHeaderStyle.Render(item.label);
    } else if (m.sidebarFocus && static_cast<int>(i) == m.sidebarCursor) {
      items += sidebarSelectedStyle.Render("▸ " + item.label);
    } else if (!active.empty() && item.action == active) {
      items += Style().Bold().Foreground(kColorTitle).Padding(0, 1).Render("  " + item.label);
    } else {
      items += sidebarItemStyle.Render("  " + item.label);
    }
    items += "\n";
  }
  items += "\n";
  items += dimStyle.Render("  q quit");
  return (m.sidebarFocus ? sidebarFocusedStyle : sidebarStyle).Render(items);
}

}  // namespace rezaza::gpu::tui
