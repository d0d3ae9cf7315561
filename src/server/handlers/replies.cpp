/*
 * Builds the JSON answers and the small request checks that handlers share, with error texts sent
 * through the general JSON reply.
 */
#include "server/handlers/replies.h"

#include <nlohmann/json.hpp>

#include "server/principal/principal.h"

namespace rezaza::server::handlers {

base::Status ReplyError(platform::http::Ctx& c, int status, std::string_view text) {
  base::json::Value body = base::json::Value::object();
  body["error"] = std::string(text);
  return ReplyJSON(c, status, body);
}

base::Status ReplyJSON(platform::http::Ctx& c, int status, const base::json::Value& body) {
  return c.Status(status).JSON(body);
}

bool ByAPIKey(const platform::http::Ctx& c) { return principal::From(c).kind == principal::Kind::kAPIKey; }

bool EmptyBody(const platform::http::Ctx& c) {
  // Only these four characters count as white space; a body of no bytes is empty too.
  return c.Body().find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace rezaza::server::handlers
