// What the wizard and the resize screen send: the model over the real Manager, pointed at
// the control-plane stand-in, with the request bodies read where they arrive.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gpu/manager.h"
#include "gpu/tui/control_plane.h"
#include "gpu/tui/model.h"
#include "gpu_control_plane_standin.h"
#include "testing/temp_dir.h"
#include "tui/simulator.h"

namespace rezaza::gpu::tui {
namespace {

using fixtures::GpuControlPlaneStandIn;
using nlohmann::json;

class RequestsTest : public ::testing::Test {
 protected:
  void Start() {
    manager_ = std::make_shared<Manager>(cp_.base_url(), std::string(GpuControlPlaneStandIn::kSandbox),
                                         std::string(GpuControlPlaneStandIn::kToken),
                                         (home_.path() / ".ssh" / "rezaza_gpu_ed25519").string());
    m_ = NewModel(ControlPlaneOf(manager_));
    m_->nowMillis = [] { return std::int64_t{0}; };
    sim_ = std::make_unique<rezaza::tui::Simulator>(*m_);
    sim_->Start();
  }
  void Press(std::initializer_list<std::string_view> keys) {
    for (std::string_view k : keys) sim_->Press(k);
  }
  // The bodies of the requests to `method` `target`, in order.
  std::vector<json> Bodies(const std::string& method, const std::string& target) {
    std::vector<json> out;
    for (const auto& r : cp_.Requests()) {
      if (r.method == method && r.target == target) out.push_back(json::parse(r.body, nullptr, false));
    }
    return out;
  }

  rezaza::testing::TempDir home_;
  GpuControlPlaneStandIn cp_;
  std::shared_ptr<Manager> manager_;
  std::unique_ptr<model> m_;
  std::unique_ptr<rezaza::tui::Simulator> sim_;
};

TEST_F(RequestsTest, ALaunchSendsOnlyWhatWasTypedOrMounted) {
  Start();
  Press({"down", "down", "enter", "enter", "enter", "down", "down", "enter"});  // starter, nothing typed
  std::vector<json> launches = Bodies("POST", "/api/gpu/launch/");
  ASSERT_EQ(launches.size(), 1u);
  const json plain = launches[0];
  EXPECT_EQ(plain.value("tier", ""), "starter");
  EXPECT_EQ(plain.value("template_id", ""), "tpl-1");
  EXPECT_TRUE(plain.value("ssh_public_key", "").starts_with("ssh-ed25519 ")) << plain.dump();
  for (const char* key : {"volume_gb", "container_disk_gb", "network_volume_id"}) {
    EXPECT_FALSE(plain.contains(key)) << key << " in " << plain.dump();
  }
  EXPECT_EQ(m_->activeScreen, screenDashboard);

  // A mounted 75 GB volume with "pro": the volume goes by its id, and no size is sent.
  cp_.Override("GET", "/api/gpu/network-volumes/?sandbox_id=sb-7",
               {.body = R"({"volumes":[{"id":"vol-75","name":"datasets","size_gb":75,"data_center_id":"EU-RO-1"}]})"});
  Press({"up", "enter", "tab", "m"});  // Volumes, then "m" on its one volume
  ASSERT_EQ(m_->activeScreen, screenLaunch);
  Press({"down", "enter", "enter", "down", "enter"});
  launches = Bodies("POST", "/api/gpu/launch/");
  ASSERT_EQ(launches.size(), 2u);
  const json& mounted = launches[1];
  EXPECT_EQ(mounted.value("tier", ""), "pro");
  EXPECT_EQ(mounted.value("network_volume_id", ""), "vol-75");
  EXPECT_FALSE(mounted.contains("volume_gb")) << mounted.dump();
  EXPECT_FALSE(mounted.contains("container_disk_gb")) << mounted.dump();
  // The same key both times, made once in the test's home.
  EXPECT_EQ(mounted.value("ssh_public_key", ""), plain.value("ssh_public_key", "-"));
}

TEST_F(RequestsTest, ResizeBodies) {
  struct Case {
    std::string name;
    std::vector<std::string_view> keys;  // on the resize screen
    json want;
  };
  for (const Case& c : {
           Case{"volume 50 to 80", {"8", "0", "down", "down", "enter"}, json{{"volume_gb", 80}}},
           Case{"disk 20 to 30, confirmed",
                {"down", "3", "0", "down", "enter", "enter"},
                json{{"container_disk_gb", 30}}},
           Case{"disk unchanged, volume 50 to 60",
                {"6", "0", "down", "2", "0", "down", "enter"},
                json{{"container_disk_gb", 20}, {"volume_gb", 60}}},
       }) {
    SCOPED_TRACE(c.name);
    cp_.ClearRequests();
    cp_.SetSessions({R"({"id":7,"pod_id":"pod-7","status":"running","volume_gb":50,"container_disk_gb":20})"});
    Start();
    Press({"down", "down", "down", "down", "enter"});  // Resize Disk
    ASSERT_EQ(m_->activeScreen, screenResize);
    for (std::string_view k : c.keys) sim_->Press(k);
    std::vector<json> bodies = Bodies("POST", "/api/gpu/sessions/7/resize/");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], c.want);
    EXPECT_EQ(m_->activeScreen, screenDashboard);
  }
  // A refused check sends nothing.
  cp_.ClearRequests();
  Start();
  Press({"down", "down", "down", "down", "enter", "4", "0", "down", "down", "enter"});
  EXPECT_EQ(m_->resizeError, "Volume must be ≥ 50 GB");
  EXPECT_TRUE(Bodies("POST", "/api/gpu/sessions/7/resize/").empty());
}

}  // namespace
}  // namespace rezaza::gpu::tui
