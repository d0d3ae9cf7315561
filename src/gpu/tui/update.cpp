#include "gpu/tui/model.h"

#include <chrono>
#include <utility>

namespace rezaza::gpu::tui {
namespace {

using rezaza::tui::KeyMsg;
using rezaza::tui::WindowSizeMsg;

bool isActive(const GPUSession& s) { return s.Status == "running" || s.Status == "creating"; }
bool isResumable(const GPUSession& s) { return s.Status == "stopped" || s.Status == "exited"; }

}  // namespace

int statusRank(std::string_view status) {
  if (status == "running") return 0;
  if (status == "creating") return 1;
  if (status == "stopped") return 2;
  if (status == "exited") return 3;
  if (status == "error") return 4;
  return 5;
}

statusRefreshMsg pickDashboardSession(base::Result<std::vector<GPUSession>> listed) {
  if (!listed) return statusRefreshMsg{.err = listed.error()};
  const std::vector<GPUSession>& sessions = *listed;
  if (sessions.empty()) return {};
  std::size_t best = 0;
  for (std::size_t i = 1; i < sessions.size(); ++i) {
    if (statusRank(sessions[i].Status) < statusRank(sessions[best].Status)) best = i;
  }
  return statusRefreshMsg{.session = sessions[best], .otherCount = static_cast<int>(sessions.size() - 1)};
}

// ---- commands ----

Cmd model::fetchStatus() const {
  return Cmd::Run([cp = manager] { return Msg(pickDashboardSession(cp->ListSessions())); });
}

Cmd model::doPodAction(std::string action, const GPUSession& target) const {
  return Cmd::Run([cp = manager, action = std::move(action), target] {
    base::Status st = base::OkStatus();
    if (action == "stop") {
      st = cp->StopSession(target);
    } else if (action == "kill") {
      st = cp->KillSession(target);
    } else if (action == "resume") {
      st = cp->ResumeSession(target);
    }
    podActionDoneMsg done{.action = action};
    if (!st) done.err = st.error();
    return Msg(std::move(done));
  });
}

Cmd model::loadVolumes() const {
  return Cmd::Run([cp = manager] {
    auto listed = cp->ListNetworkVolumes();
    if (!listed) return Msg(volumesLoadedMsg{.err = listed.error()});
    return Msg(volumesLoadedMsg{.volumes = std::move(*listed)});
  });
}

Cmd model::loadDataCenters() const {
  return Cmd::Run([cp = manager] {
    auto listed = cp->ListDataCenters();
    if (!listed) return Msg(dataCentersLoadedMsg{.err = listed.error()});
    return Msg(dataCentersLoadedMsg{.dataCenters = std::move(*listed)});
  });
}

Cmd model::tickCmd() const {
  return Cmd::After(std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshInterval),
                    [cycle = refreshCycle] { return Msg(tickMsg{cycle}); });
}

// ---- the loop ----

Cmd model::Init() { return fetchStatus(); }

Cmd model::Update(const Msg& msg) {
  if (const auto* key = msg.As<KeyMsg>()) return handleKey(key->key);
  if (const auto* size = msg.As<WindowSizeMsg>()) {
    width = size->width;
    height = size->height;
    return {};
  }
  if (const auto* tick = msg.As<tickMsg>()) {
    // A tick of an ended cycle ends there, so choosing "Dashboard" again never adds a
    // second cycle beside the running one.
    if (tick->cycle != refreshCycle) return {};
    tickArmed = false;
    return activeScreen == screenDashboard ? fetchStatus() : Cmd();
  }
  if (const auto* m = msg.As<statusRefreshMsg>()) {
    dashLoading = false;
    dashSession = m->session;
    dashError = m->err;
    dashOtherCount = m->otherCount;
    rebuildSidebar();
    if (activeScreen != screenDashboard || tickArmed) return {};
    tickArmed = true;
    return tickCmd();
  }
  if (const auto* m = msg.As<podActionDoneMsg>()) {
    if (m->err) {
      actionFailed = m->action;
      actionError = m->err;
    }
    dashLoading = true;
    return fetchStatus();
  }
  if (const auto* m = msg.As<launchDoneMsg>()) {
    if (m->err) {
      err = m->err;
      return {};
    }
    activeScreen = screenDashboard;
    sidebarFocus = true;
    dashLoading = true;
    session.reset();
    err.reset();
    launchStep = 0;
    rebuildSidebar();
    return fetchStatus();
  }
  if (const auto* m = msg.As<templatesLoadedMsg>()) {
    if (m->err) {
      err = m->err;
      return {};
    }
    templates = m->templates;
    launchStep = 1;
    templateCursor = 0;
    return {};
  }
  if (const auto* m = msg.As<volumesLoadedMsg>()) {
    volumesLoading = false;
    if (m->err) {
      volumesError = m->err;
      return {};
    }
    volumes = m->volumes;
    volumesError.reset();
    rebuildSidebar();
    return {};
  }
  if (const auto* m = msg.As<volumeCreatedMsg>()) {
    if (m->err) {
      volumesError = m->err;
      volumesLoading = false;
      return {};
    }
    volumeCreateMode = false;
    newVolumeName.clear();
    newVolumeSizeGB.clear();
    volumeCreateStep = 0;
    volumesLoading = true;
    rebuildSidebar();
    return loadVolumes();
  }
  if (const auto* m = msg.As<volumeDeletedMsg>()) {
    volumeDeleteConfirm = false;
    if (m->err) {
      volumesError = m->err;
      return {};
    }
    volumesLoading = true;
    rebuildSidebar();
    return loadVolumes();
  }
  if (const auto* m = msg.As<dataCentersLoadedMsg>()) {
    if (m->err) {
      volumesError = m->err;
    } else {
      dataCenters = m->dataCenters;
    }
    return {};
  }
  if (const auto* m = msg.As<resizeDoneMsg>()) {
    if (m->err) {
      resizeError = "Resize failed: " + m->err->message();
      resizeConfirm = false;
      return {};
    }
    resizeConfirm = false;
    activeScreen = screenDashboard;
    sidebarFocus = true;
    dashLoading = true;
    rebuildSidebar();
    return fetchStatus();
  }
  return {};
}

Cmd model::handleKey(std::string_view key) {
  actionError.reset();
  actionFailed.clear();
  if (key == "ctrl+c") return Cmd::Quit();
  // "q" is text while something is being typed; those handlers decide about it.
  const bool typing = (activeScreen == screenLaunch && launchStep == 2) || activeScreen == screenResize ||
                      (activeScreen == screenVolumes && volumeCreateMode);
  if (key == "q" && !typing) return Cmd::Quit();
  if (killConfirm) return updateKillConfirm(key);
  if (key == "tab") {
    sidebarFocus = !sidebarFocus;
    return {};
  }
  if (!sidebarFocus) {
    switch (activeScreen) {
      case screenLaunch: return updateLaunch(key);
      case screenVolumes: return updateVolumes(key);
      case screenResize: return updateResize(key);
      case screenDashboard: return {};
    }
    return {};
  }
  if (key == "up" || key == "down" || key == "k" || key == "j" || key == "enter") return updateSidebar(key);
  if (activeScreen == screenVolumes) {
    Cmd cmd = updateVolumes(key);
    if (volumeCreateMode || volumeDeleteConfirm) sidebarFocus = false;
    return cmd;
  }
  if (activeScreen == screenDashboard) {
    if (key == "n") return executeSidebarAction("launch");
    // Like the sidebar's entries, "s" and "r" act only where they apply to the session
    // shown.
    if (key == "s") return dashSession && isActive(*dashSession) ? executeSidebarAction("stop") : Cmd();
    if (key == "r") return dashSession && isResumable(*dashSession) ? executeSidebarAction("resume") : Cmd();
  }
  return updateSidebar(key);
}

Cmd model::updateKillConfirm(std::string_view key) {
  if (key == "y" || key == "Y") {
    killConfirm = false;
    std::optional<GPUSession> target = std::move(killTarget);
    killTarget.reset();
    return target ? doPodAction("kill", *target) : Cmd();
  }
  if (key == "n" || key == "N" || key == "esc") {
    killConfirm = false;
    killTarget.reset();
  }
  return {};
}

std::unique_ptr<model> NewModel(std::shared_ptr<ControlPlane> manager) {
  auto m = std::make_unique<model>();
  m->manager = std::move(manager);
  m->sidebarFocus = true;
  m->dashLoading = true;
  m->activeScreen = screenDashboard;
  m->nowMillis = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  m->rebuildSidebar();
  return m;
}

}  // namespace rezaza::gpu::tui
