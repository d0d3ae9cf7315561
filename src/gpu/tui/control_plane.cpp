#include "gpu/tui/control_plane.h"

#include <utility>

#include "gpu/manager.h"
#include "gpu/ssh_key.h"

namespace rezaza::gpu::tui {
namespace {

class ManagerControlPlane final : public ControlPlane {
 public:
  explicit ManagerControlPlane(std::shared_ptr<Manager> manager) : manager_(std::move(manager)) {}

  base::Result<std::vector<GPUSession>> ListSessions() override { return manager_->ListSessions(); }
  base::Status StopSession(const GPUSession& session) override { return manager_->StopSession(session.ID); }
  base::Status ResumeSession(const GPUSession& session) override { return manager_->ResumeSession(session.ID); }
  base::Status KillSession(const GPUSession& session) override { return manager_->KillSession(session); }
  base::Result<std::vector<NetworkVolume>> ListNetworkVolumes() override { return manager_->ListNetworkVolumes(); }
  base::Result<std::vector<DataCenter>> ListDataCenters() override { return manager_->ListDataCenters(); }
  base::Result<std::vector<Template>> ListTemplates() override { return manager_->ListTemplates(); }
  base::Result<std::string> EnsureSSHKey() override { return gpu::EnsureSSHKey(manager_->SSHKeyPath()); }
  base::Result<GPUSession> Launch(std::string_view tier, std::string_view template_id, std::string_view ssh_public_key,
                                  std::int64_t volume_gb, std::int64_t container_disk_gb,
                                  std::string_view network_volume_id) override {
    return manager_->Launch(tier, template_id, ssh_public_key, volume_gb, container_disk_gb, network_volume_id);
  }
  base::Status ResizePod(std::int64_t session_id, std::int64_t volume_gb, std::int64_t container_disk_gb) override {
    return manager_->ResizePod(session_id, volume_gb, container_disk_gb);
  }
  base::Result<NetworkVolume> CreateNetworkVolume(std::string_view name, std::int64_t size_gb,
                                                  std::string_view data_center_id) override {
    return manager_->CreateNetworkVolume(name, size_gb, data_center_id);
  }
  base::Status DeleteNetworkVolume(std::string_view volume_id) override {
    return manager_->DeleteNetworkVolume(volume_id);
  }

 private:
  const std::shared_ptr<Manager> manager_;
};

}  // namespace

std::shared_ptr<ControlPlane> ControlPlaneOf(std::shared_ptr<Manager> manager) {
  return std::make_shared<ManagerControlPlane>(std::move(manager));
}

}  // namespace rezaza::gpu::tui
