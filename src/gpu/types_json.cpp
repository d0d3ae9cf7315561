#include "gpu/types_json.h"

namespace rezaza::gpu {

void DecodeJson(base::json::ObjectDecoder& d, LiveData& v) {
  d.Field("cost_per_hr", v.CostPerHr).Field("uptime_seconds", v.UptimeSeconds).Field("total_cost", v.TotalCost);
}

void DecodeJson(base::json::ObjectDecoder& d, GPUSession& v) {
  d.Field("id", v.ID)
      .Field("pod_id", v.PodID)
      .Field("template_name", v.TemplateName)
      .Field("tier", v.Tier)
      .Field("gpu_type", v.GPUType)
      .Field("volume_gb", v.VolumeGB)
      .Field("container_disk_gb", v.ContainerDiskGB)
      .Field("status", v.Status)
      .Field("ssh_host", v.SSHHost)
      .Field("ssh_port", v.SSHPort)
      .Field("error_message", v.ErrorMessage)
      .Field("started_at", v.StartedAt)
      .Field("stopped_at", v.StoppedAt)
      .Field("created_at", v.CreatedAt)
      .Field("live", v.Live);
}

void DecodeJson(base::json::ObjectDecoder& d, Template& v) {
  d.Field("id", v.ID).Field("name", v.Name).Field("imageName", v.ImageName);
}

void DecodeJson(base::json::ObjectDecoder& d, NetworkVolume& v) {
  d.Field("id", v.ID)
      .Field("name", v.Name)
      .Field("size_gb", v.SizeGB)
      .Field("data_center_id", v.DataCenterID)
      .Field("mounted_pod_id", v.MountedPodID);
}

void DecodeJson(base::json::ObjectDecoder& d, DataCenter& v) { d.Field("id", v.ID).Field("name", v.Name); }

void DecodeJson(base::json::ObjectDecoder& d, SessionList& v) { d.Field("sessions", v.sessions); }
void DecodeJson(base::json::ObjectDecoder& d, TemplateList& v) { d.Field("templates", v.templates); }
void DecodeJson(base::json::ObjectDecoder& d, VolumeList& v) { d.Field("volumes", v.volumes); }
void DecodeJson(base::json::ObjectDecoder& d, DataCenterList& v) { d.Field("data_centers", v.data_centers); }

}  // namespace rezaza::gpu
