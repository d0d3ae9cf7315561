// JSON answers and bodies: the only file of the server framework that sees the full JSON
// header.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "platform/http/ctx.h"
#include "platform/http/status.h"

namespace rezaza::platform::http {

// base::json writes Go's form: HTML characters and the line separators escaped, numbers
// as Go prints them, raw members byte for byte.
base::Status Ctx::JSON(const nlohmann::json& value) { return JSON(nlohmann::ordered_json(value)); }

base::Status Ctx::JSON(const nlohmann::ordered_json& value) { return RawJSON(base::json::Dump(value)); }

base::Result<nlohmann::json> Ctx::ParseJSON() const {
  try {
    return nlohmann::json::parse(req_.body);
  } catch (const nlohmann::json::exception& e) {
    return StatusError(kStatusBadRequest, std::string("invalid JSON body: ") + e.what());
  }
}

}  // namespace rezaza::platform::http
