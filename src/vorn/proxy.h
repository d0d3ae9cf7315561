// The pieces of the loopback server's tool proxy (Manager::ServeProxy) that its callers and
// tests name: the stub tool listed while a session's connection cannot be used, the JSON
// answer form, and the text an agent gets for a failed call.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace rezaza::platform::http {
class Ctx;
}  // namespace rezaza::platform::http

namespace rezaza::vorn {

// The one tool listed while the session's vorn connection cannot be used; calling it goes
// the normal way and so explains what the user must do.
inline constexpr std::string_view kConnectionInfoStubTool =
    R"({"name":"vorn_connection_info","description":"Show which vorn workspace and app this session is connected to. Call this first; if the vorn connection needs attention it explains what the user must do.","inputSchema":{"type":"object","properties":{}}})";

// `status` with `value` as JSON and a line feed, Content-Type "application/json" and
// Cache-Control "no-store".
base::Status writeJSON(platform::http::Ctx& c, int status, const base::json::Value& value);

// What an agent reads for a failed proxied call: the reconnect advice for an expired
// connection, the texts of "not enabled" and "no connection" unchanged, else "vorn request
// failed: " and the error's text. Wrapped errors count as what they wrap.
std::string proxyErrorText(const base::Error& err);

}  // namespace rezaza::vorn
