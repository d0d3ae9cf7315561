// The records the GPU control plane answers with. The client only reads them: every key is
// read from a JSON object, unknown keys are ignored, missing keys leave the field empty or
// zero, and null leaves an optional field absent (decoding in types_json.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_value.h"

namespace rezaza::gpu {

// Live figures of a running pod, present only while the control plane supplies them.
struct LiveData {
  static constexpr std::string_view kJsonTypeName = "gpu.LiveData";
  double CostPerHr = 0;             // "cost_per_hr", currency per hour
  std::int64_t UptimeSeconds = 0;   // "uptime_seconds"
  double TotalCost = 0;             // "total_cost"
};

// One GPU session. Session states this code acts on: "creating", "running", "stopped",
// "exited" and "error".
struct GPUSession {
  static constexpr std::string_view kJsonTypeName = "gpu.GPUSession";
  std::int64_t ID = 0;                          // "id": the key of every per-session path
  std::string PodID;                            // "pod_id": empty while no pod exists
  std::string TemplateName;                     // "template_name"
  std::string Tier;                             // "tier": "starter", "pro" or "beast"
  std::string GPUType;                          // "gpu_type"
  std::optional<std::int64_t> VolumeGB;         // "volume_gb"
  std::optional<std::int64_t> ContainerDiskGB;  // "container_disk_gb"
  std::string Status;                           // "status"
  std::string SSHHost;                          // "ssh_host": empty until the pod is reachable
  std::int64_t SSHPort = 0;                     // "ssh_port": 0 until the pod is reachable
  std::string ErrorMessage;                     // "error_message"
  std::optional<base::Time> StartedAt;          // "started_at" (RFC 3339)
  std::optional<base::Time> StoppedAt;          // "stopped_at"
  base::Time CreatedAt;                         // "created_at"
  std::optional<LiveData> Live;                 // "live"
};

// A pod template.
struct Template {
  static constexpr std::string_view kJsonTypeName = "gpu.Template";
  std::string ID;         // "id"
  std::string Name;       // "name"
  std::string ImageName;  // "imageName": the container image
};

struct NetworkVolume {
  static constexpr std::string_view kJsonTypeName = "gpu.NetworkVolume";
  std::string ID;            // "id"
  std::string Name;          // "name"
  std::int64_t SizeGB = 0;   // "size_gb"
  std::string DataCenterID;  // "data_center_id"
  std::string MountedPodID;  // "mounted_pod_id": empty when not mounted
};

struct DataCenter {
  static constexpr std::string_view kJsonTypeName = "gpu.DataCenter";
  std::string ID;    // "id", a region code such as "US-TX-3"
  std::string Name;  // "name"
};

// The list answers: each wraps its list under one key; a missing key is an empty list.
struct SessionList {
  static constexpr std::string_view kJsonTypeName = "gpu.sessionList";
  std::vector<GPUSession> sessions;
};
struct TemplateList {
  static constexpr std::string_view kJsonTypeName = "gpu.templateList";
  std::vector<Template> templates;
};
struct VolumeList {
  static constexpr std::string_view kJsonTypeName = "gpu.volumeList";
  std::vector<NetworkVolume> volumes;
};
struct DataCenterList {
  static constexpr std::string_view kJsonTypeName = "gpu.dataCenterList";
  std::vector<DataCenter> data_centers;
};

}  // namespace rezaza::gpu
