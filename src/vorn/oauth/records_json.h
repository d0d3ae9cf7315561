// The JSON readers and writer of the wire records (records_json.cpp).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "vorn/oauth/records.h"

namespace rezaza::base::json {
class ObjectDecoder;
}  // namespace rezaza::base::json

namespace rezaza::vorn::oauth {

void DecodeJson(base::json::ObjectDecoder& d, ProtectedResourceMetadata& m);
void DecodeJson(base::json::ObjectDecoder& d, ServerMetadata& m);
void DecodeJson(base::json::ObjectDecoder& d, RegistrationResponse& r);
void DecodeJson(base::json::ObjectDecoder& d, Token& t);
void to_json(base::json::Value& j, const RegistrationRequest& r);

}  // namespace rezaza::vorn::oauth
