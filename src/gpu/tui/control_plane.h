// What the GPU terminal UI asks of the control plane: the operations of gpu::Manager that
// its screens use, as an interface, so that tests can stand a fake in for it.
//
// Threading: every operation may run on any thread, side by side with the others (the UI
// runs them as commands on the framework's pool).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "gpu/types.h"

namespace rezaza::gpu {
class Manager;
}  // namespace rezaza::gpu

namespace rezaza::gpu::tui {

class ControlPlane {
 public:
  virtual ~ControlPlane() = default;
  virtual base::Result<std::vector<GPUSession>> ListSessions() = 0;
  // Each acts on the session given (by its id), not on whichever the control plane would
  // choose.
  virtual base::Status StopSession(const GPUSession& session) = 0;
  virtual base::Status ResumeSession(const GPUSession& session) = 0;
  virtual base::Status KillSession(const GPUSession& session) = 0;
  virtual base::Result<std::vector<NetworkVolume>> ListNetworkVolumes() = 0;
  virtual base::Result<std::vector<DataCenter>> ListDataCenters() = 0;
  virtual base::Result<std::vector<Template>> ListTemplates() = 0;
  // The public key line of the sidecar's own SSH key, made on first use (gpu/ssh_key.h).
  virtual base::Result<std::string> EnsureSSHKey() = 0;
  // Sizes of 0 and an empty volume id are left out of the request (gpu/manager.h).
  virtual base::Result<GPUSession> Launch(std::string_view tier, std::string_view template_id,
                                          std::string_view ssh_public_key, std::int64_t volume_gb,
                                          std::int64_t container_disk_gb, std::string_view network_volume_id) = 0;
  // Sends only the sizes above 0.
  virtual base::Status ResizePod(std::int64_t session_id, std::int64_t volume_gb, std::int64_t container_disk_gb) = 0;
  virtual base::Result<NetworkVolume> CreateNetworkVolume(std::string_view name, std::int64_t size_gb,
                                                          std::string_view data_center_id) = 0;
  virtual base::Status DeleteNetworkVolume(std::string_view volume_id) = 0;
};

// The real control plane, through `manager`.
std::shared_ptr<ControlPlane> ControlPlaneOf(std::shared_ptr<Manager> manager);

}  // namespace rezaza::gpu::tui
