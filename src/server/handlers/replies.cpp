#include "server/handlers/replies.h"

#include <nlohmann/json.hpp>

namespace rezaza::server::handlers {

base::Status ReplyError(platform::http::Ctx& c, int status, std::string_view text) {
  base::json::Value body = base::json::Value::object();
  body["error"] = std::string(text);
  return ReplyJSON(c, status, body);
}

base::Status ReplyJSON(platform::http::Ctx& c, int status, const base::json::Value& body) {
  return c.Status(status).JSON(body);
}

}  // namespace rezaza::server::handlers
