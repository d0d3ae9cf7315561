// JSON bodies: the only file of the client that sees the full JSON header.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "platform/httpclient/client.h"

namespace rezaza::platform::httpclient {

void Request::SetJSON(const nlohmann::json& value) {
  // Go's encoding, so that raw members go out byte for byte.
  body = base::json::Dump(nlohmann::ordered_json(value));
  headers.Set("Content-Type", "application/json");
}

base::Result<nlohmann::json> DecodeJSON(const Response& response) {
  try {
    return nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::exception& e) {
    return base::Error(std::string("invalid JSON response: ") + e.what());
  }
}

}  // namespace rezaza::platform::httpclient
