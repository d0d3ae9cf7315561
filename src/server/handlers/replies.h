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

}  // namespace rezaza::server::handlers
