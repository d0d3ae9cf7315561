// Answers shared by the REST handlers.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/result.h"
#include "platform/http/ctx.h"

namespace rezaza::server::handlers {

// `status` with {"error": text}.
base::Status ReplyError(platform::http::Ctx& c, int status, std::string_view text);
// `status` with the JSON value (Go's encoding: HTML-safe escapes, record key order).
base::Status ReplyJSON(platform::http::Ctx& c, int status, const base::json::Value& body);
// True when the request was authenticated with the server's API key (and no signed-in
// user): such writes go to the review queue.
bool ByAPIKey(const platform::http::Ctx& c);
// The body with white space around it removed is empty.
bool EmptyBody(const platform::http::Ctx& c);

}  // namespace rezaza::server::handlers
