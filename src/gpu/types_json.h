// Decoding of the control plane's records (Go's rules, base/json_codec.h). Only the
// serialization files include this header.
#pragma once

#include "base/json_codec.h"
#include "gpu/types.h"

namespace rezaza::gpu {

void DecodeJson(base::json::ObjectDecoder& d, LiveData& v);
void DecodeJson(base::json::ObjectDecoder& d, GPUSession& v);
void DecodeJson(base::json::ObjectDecoder& d, Template& v);
void DecodeJson(base::json::ObjectDecoder& d, NetworkVolume& v);
void DecodeJson(base::json::ObjectDecoder& d, DataCenter& v);
void DecodeJson(base::json::ObjectDecoder& d, SessionList& v);
void DecodeJson(base::json::ObjectDecoder& d, TemplateList& v);
void DecodeJson(base::json::ObjectDecoder& d, VolumeList& v);
void DecodeJson(base::json::ObjectDecoder& d, DataCenterList& v);

}  // namespace rezaza::gpu
