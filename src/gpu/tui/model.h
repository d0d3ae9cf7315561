// The GPU terminal UI: its state (`model`), its messages, the top-level event handling, the
// sidebar and the dashboard. The screen is the logo and a divider on top, the sidebar of
// navigation entries and pod actions on the left and the active screen on the right.
//
// What enters: keys and window sizes from the framework (tui/program.h), and the messages
// of the commands below, which run on the framework's pool and read nothing of the state
// but the control plane (and the values they were made with). Only the UI loop reads or
// changes the state.
//
// The dashboard shows one session of the sandbox (the best by status rank) and refreshes
// every 5 s while it is active, in one cycle at a time: a tick carries the number of its
// cycle, and a tick of an ended cycle ends there. Stop, Resume and Kill act on the session
// shown, by its id; Kill asks for a y/N confirmation first. A failed action's error stays on
// the screen until the next key.
//
// The other screens keep their fields here, and their keys and panels are members too:
// the launch wizard (launch.cpp: tier, template, storage, launching; the sizes it sends are
// only those typed, and a mounted network volume goes by its id), the resize screen
// (resize.cpp: sizes only grow, up to kMaxDiskGB; a container change asks first) and the
// network-volume screens (volumes.cpp: the list grouped by data centre, the create form,
// the delete question; only a free volume is deleted or mounted).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gpu/tiers.h"
#include "gpu/tui/control_plane.h"
#include "gpu/types.h"
#include "tui/loop.h"

namespace rezaza::gpu::tui {

using Cmd = rezaza::tui::Cmd;
using Msg = rezaza::tui::Msg;

inline constexpr std::chrono::seconds kRefreshInterval{5};
// A launch error longer than this many bytes is refilled into lines of at most this length.
inline constexpr std::size_t kErrorLineBytes = 60;
// The largest size, in GB, that the wizard and the resize screen take from typed digits.
inline constexpr std::int64_t kMaxDiskGB = 10000;
// An image name longer than this many bytes is cut to kImageNameCutBytes and "...".
inline constexpr std::size_t kImageNameBytes = 40;
inline constexpr std::size_t kImageNameCutBytes = 37;
// The create form shows at most this many data centres at a time.
inline constexpr int kDataCenterWindow = 8;

enum screen : int { screenDashboard = 0, screenLaunch = 1, screenVolumes = 2, screenResize = 3 };

// A sidebar entry. A separator has an empty label and action; headers and separators are
// never selectable.
struct sidebarItem {
  std::string label;
  std::string action;
  bool isHeader = false;
  bool isSep = false;
};

// ---- messages ----

struct tickMsg {
  std::uint64_t cycle = 0;  // the refresh cycle that armed it
};
struct statusRefreshMsg {
  std::optional<GPUSession> session;
  int otherCount = 0;
  std::optional<base::Error> err;
};
struct launchDoneMsg {
  std::optional<GPUSession> session;
  std::optional<base::Error> err;
};
struct podActionDoneMsg {
  std::string action;
  std::optional<base::Error> err;
};
struct templatesLoadedMsg {
  std::vector<Template> templates;
  std::optional<base::Error> err;
};
struct volumesLoadedMsg {
  std::vector<NetworkVolume> volumes;
  std::optional<base::Error> err;
};
struct volumeCreatedMsg {
  std::optional<NetworkVolume> volume;
  std::optional<base::Error> err;
};
struct volumeDeletedMsg {
  std::optional<base::Error> err;
};
struct dataCentersLoadedMsg {
  std::vector<DataCenter> dataCenters;
  std::optional<base::Error> err;
};
struct resizeDoneMsg {
  std::optional<base::Error> err;
};

// The rank of a status when the dashboard picks its session (lower is preferred).
int statusRank(std::string_view status);
// The dashboard's pick from a listing: the first session of the best rank, and how many
// others there are; a failed listing gives its error.
statusRefreshMsg pickDashboardSession(base::Result<std::vector<GPUSession>> listed);

// "%d sec" below a minute, "%d min" below an hour, else "%dh %dm".
std::string formatUptime(std::int64_t seconds);

struct model final : rezaza::tui::Model {
  std::shared_ptr<ControlPlane> manager;
  screen activeScreen = screenDashboard;
  bool sidebarFocus = false;
  int sidebarCursor = 0;
  std::vector<sidebarItem> sidebarItems;
  // The launch wizard; step 2 is its storage step.
  int launchStep = 0;
  int tierCursor = 0;
  TierInfo selectedTier{};  // no Label until a tier is chosen
  std::vector<Template> templates;
  int templateCursor = 0;
  Template selectedTempl;
  std::int64_t volumeGB = 0;
  std::int64_t containerDiskGB = 0;
  std::string storageInput;
  int storageCursor = 0;
  std::optional<NetworkVolume> mountVolume;
  // The step "esc" returns to from the launch error view: the one whose command failed.
  int launchRetryStep = 0;
  // The volume screens.
  std::vector<NetworkVolume> volumes;
  int volumeCursor = 0;
  bool volumesLoading = false;
  std::optional<base::Error> volumesError;
  bool volumeCreateMode = false;
  int volumeCreateStep = 0;
  std::string newVolumeName;
  std::string newVolumeSizeGB;
  std::vector<DataCenter> dataCenters;
  int dcCursor = 0;
  bool volumeDeleteConfirm = false;
  // The dashboard.
  bool dashLoading = false;
  std::optional<GPUSession> dashSession;
  std::optional<base::Error> dashError;
  int dashOtherCount = 0;
  // The resize screen.
  int resizeCursor = 0;
  std::string resizeInput;
  std::int64_t resizeVolGB = 0;
  std::int64_t resizeDiskGB = 0;
  std::string resizeError;
  bool resizeConfirm = false;
  // A launch's result and failure (while set, the launch screen shows the error view).
  std::optional<GPUSession> session;
  std::optional<base::Error> err;
  int width = 0;
  int height = 0;

  // The refresh cycle: its number, and whether its tick is on the way.
  std::uint64_t refreshCycle = 0;
  bool tickArmed = false;
  // The kill confirmation and the session it is about.
  bool killConfirm = false;
  std::optional<GPUSession> killTarget;
  // The last failed pod action, shown until the next key.
  std::string actionFailed;
  std::optional<base::Error> actionError;
  // Milliseconds since the Unix epoch, for the spinner.
  std::function<std::int64_t()> nowMillis;

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  rezaza::tui::Block View() override;

  void rebuildSidebar();
  Cmd updateSidebar(std::string_view key);
  Cmd executeSidebarAction(std::string_view action);

  // Commands.
  Cmd fetchStatus() const;
  Cmd doPodAction(std::string action, const GPUSession& target) const;
  Cmd loadVolumes() const;
  Cmd loadDataCenters() const;
  Cmd tickCmd() const;

  // The volume under volumeCursor in the volume screen's display order (VolumeGroups), or
  // none (no volumes, or a cursor outside the list).
  std::optional<NetworkVolume> volumeAtCursor() const;

  rezaza::tui::Block viewDashboard() const;
  rezaza::tui::Block viewLaunchError() const;
  rezaza::tui::Block viewKillConfirm() const;

  // The launch wizard (launch.cpp).
  Cmd updateLaunch(std::string_view key);
  Cmd updateStorage(std::string_view key);
  Cmd loadTemplates() const;
  // EnsureSSHKey ("SSH key error: <cause>" without a request), then Launch with the sizes
  // typed; a mounted volume goes by its id, without a volume size.
  Cmd launchPod() const;
  rezaza::tui::Block viewLaunchPanel() const;
  rezaza::tui::Block viewSelectTier() const;
  rezaza::tui::Block viewSelectTemplate() const;
  rezaza::tui::Block viewConfigStorage() const;
  rezaza::tui::Block viewLaunching() const;

  // The resize screen (resize.cpp).
  Cmd updateResize(std::string_view key);
  void applyResizeInput();
  // "Volume must be ≥ %d GB", "Disk must be ≥ %d GB", "No changes to apply", or empty.
  std::string validateResize() const;
  Cmd doResize() const;
  rezaza::tui::Block viewResize() const;

  // The network-volume screens (volumes.cpp).
  Cmd updateVolumes(std::string_view key);
  Cmd updateCreateVolume(std::string_view key);
  Cmd validateAndCreate();
  Cmd createVolume(std::string name, std::string size_text, std::string data_center_id) const;
  Cmd deleteVolume() const;
  rezaza::tui::Block viewVolumes() const;
  rezaza::tui::Block viewCreateVolume() const;
  rezaza::tui::Block viewDeleteConfirm() const;

 private:
  // The wizard at its tier step with the content focused; the mounted volume stays.
  void openLaunch();
  Cmd handleKey(std::string_view key);
  Cmd updateKillConfirm(std::string_view key);
};

// One data centre's volumes in the volume screen's display order: grouped by
// DataCenterID ("Unknown" for an empty one), the groups in byte order of their key, the
// list's own order inside a group. The pointers point into `volumes`.
struct VolumeGroup {
  std::string key;
  std::vector<const NetworkVolume*> members;
};
std::vector<VolumeGroup> VolumeGroups(const std::vector<NetworkVolume>& volumes);

// The sidebar block of `m`.
rezaza::tui::Block renderSidebar(const model& m);

// The start state: the dashboard with the sidebar focused and the loading line.
std::unique_ptr<model> NewModel(std::shared_ptr<ControlPlane> manager);

}  // namespace rezaza::gpu::tui
