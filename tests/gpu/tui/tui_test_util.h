// Shared by the GPU terminal UI tests: a fake control plane, session records, and the
// expected screens in tests/fixtures/gpu_tui_screens.
#pragma once

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "gpu/tui/control_plane.h"
#include "tui/block.h"

namespace rezaza::gpu::tui::testing {

// Answers from its fields and records every call. Commands run on the test's thread in
// the simulator, so no lock is needed.
class FakeControlPlane final : public ControlPlane {
 public:
  std::vector<GPUSession> sessions;
  // When set, it is returned in place of `sessions`; the call is still counted.
  std::optional<base::Error> list_error;
  // Shared by stop, resume, kill and ResizePod. The call is recorded before this is looked at, so
  // a test can check both the request and the failure.
  std::optional<base::Error> action_error;
  std::vector<NetworkVolume> volumes;
  std::vector<DataCenter> data_centers;

  std::vector<Template> templates;
  std::optional<base::Error> templates_error;
  std::optional<base::Error> key_error;
  std::optional<base::Error> launch_error;
  std::optional<base::Error> volume_action_error;  // of creating and deleting volumes

  // The counters go up before any error is returned, so a failed listing counts as well.
  int list_calls = 0;
  int volume_calls = 0;
  int data_center_calls = 0;
  int template_calls = 0;
  std::vector<std::string> actions;  // "stop 7", "kill 3", ...
  // "launch pro tpl-1 key=ssh-ed25519 AAAA vol=0 disk=40 netvol=vol-1", "resize 7 vol=80
  // disk=0", "create data 50 US-TX-3", "delete vol-1"
  std::vector<std::string> requests;

  base::Result<std::vector<GPUSession>> ListSessions() override {
    ++list_calls;
    if (list_error) return *list_error;
    return sessions;
  }
  base::Status StopSession(const GPUSession& s) override { return act("stop", s); }
  base::Status ResumeSession(const GPUSession& s) override { return act("resume", s); }
  base::Status KillSession(const GPUSession& s) override { return act("kill", s); }
  // Has no error field and hands back `volumes` as the test left it. Creating or deleting through
  // the fake does not change that list, so a test that needs the effect on a reload must edit
  // `volumes` itself.
  base::Result<std::vector<NetworkVolume>> ListNetworkVolumes() override {
    ++volume_calls;
    return volumes;
  }
  base::Result<std::vector<DataCenter>> ListDataCenters() override {
    ++data_center_calls;
    return data_centers;
  }
  base::Result<std::vector<Template>> ListTemplates() override {
    ++template_calls;
    if (templates_error) return *templates_error;
    return templates;
  }
  base::Result<std::string> EnsureSSHKey() override {
    if (key_error) return *key_error;
    return std::string("ssh-ed25519 AAAA");
  }
  // Records the request first, then fails or answers with a session of fixed ID 100 in state
  // "creating". That session is not added to `sessions`, so a later ListSessions does not show it.
  base::Result<GPUSession> Launch(std::string_view tier, std::string_view template_id, std::string_view key,
                                  std::int64_t volume_gb, std::int64_t disk_gb, std::string_view volume_id) override {
    requests.push_back(fmt::format("launch {} {} key={} vol={} disk={} netvol={}", tier, template_id, key, volume_gb,
                                   disk_gb, volume_id));
    if (launch_error) return *launch_error;
    GPUSession s;
    s.ID = 100;
    s.Status = "creating";
    s.Tier = std::string(tier);
    return s;
  }
  base::Status ResizePod(std::int64_t id, std::int64_t volume_gb, std::int64_t disk_gb) override {
    requests.push_back(fmt::format("resize {} vol={} disk={}", id, volume_gb, disk_gb));
    if (action_error) return *action_error;
    return base::OkStatus();
  }
  base::Result<NetworkVolume> CreateNetworkVolume(std::string_view name, std::int64_t size_gb,
                                                  std::string_view dc) override {
    requests.push_back(fmt::format("create {} {} {}", name, size_gb, dc));
    if (volume_action_error) return *volume_action_error;
    return NetworkVolume{
        .ID = "vol-new", .Name = std::string(name), .SizeGB = size_gb, .DataCenterID = std::string(dc)};
  }
  base::Status DeleteNetworkVolume(std::string_view id) override {
    requests.push_back(fmt::format("delete {}", id));
    if (volume_action_error) return *volume_action_error;
    return base::OkStatus();
  }

 private:
  // Common path of the three session actions: the verb and the session's ID become one entry, so
  // StopSession on session 7 records "stop 7", even when action_error then makes it fail.
  base::Status act(const char* what, const GPUSession& s) {
    actions.push_back(std::string(what) + " " + std::to_string(s.ID));
    if (action_error) return *action_error;
    return base::OkStatus();
  }
};

// Without a pod name the pod ID is derived from the session's: Session(7, "running") gets "pod-7".
inline GPUSession Session(std::int64_t id, std::string status, std::string pod = "") {
  GPUSession s;
  s.ID = id;
  s.Status = std::move(status);
  s.PodID = pod.empty() ? "pod-" + std::to_string(id) : std::move(pod);
  s.GPUType = "RTX 4090";
  s.Tier = "pro";
  return s;
}

// A running session with every field the dashboard shows.
inline GPUSession FullSession() {
  GPUSession s = Session(7, "running", "pod-abc123");
  s.TemplateName = "PyTorch 2.4";
  s.VolumeGB = 50;
  s.ContainerDiskGB = 20;
  s.SSHHost = "203.0.113.5";
  s.SSHPort = 22022;
  s.Live = LiveData{.CostPerHr = 0.69, .UptimeSeconds = 3661, .TotalCost = 0.7};
  return s;
}

// REZAZA_GPU_TUI_SCREENS must be defined as a string naming the fixture directory, without a
// closing slash, since one is added here.
inline std::string ScreenPath(const std::string& name) {
  return std::string(REZAZA_GPU_TUI_SCREENS) + "/" + name + ".txt";
}

// Compares the block's text (blanks at line ends removed) with the fixture file `name`.
// With REZAZA_UPDATE_SCREENS=1 the file is written instead.
inline void ExpectScreen(const std::string& name, const rezaza::tui::Block& block) {
  // The added newline makes the fixture end in a line break, and it is part of both the written
  // and the compared text.
  const std::string got = block.TrimmedText() + "\n";
  const std::string path = ScreenPath(name);
  // Only the exact value "1" switches to writing; "0", "true" or an empty value still compare.
  if (const char* update = std::getenv("REZAZA_UPDATE_SCREENS"); update != nullptr && std::string(update) == "1") {
    // Returns without comparing, so an updating run says nothing about whether the screen was
    // right.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // A fatal assertion leaves only this helper: the test is marked failed, but the caller goes on
  // with its next statement.
  ASSERT_TRUE(in) << "no screen fixture " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "screen " << name;
}

}  // namespace rezaza::gpu::tui::testing
