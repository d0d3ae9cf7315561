// Answers shared by the REST handlers.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

// A list of values, or null when it is empty (as the lists of several routes are written).
template <class T>
base::json::Value ListOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  base::json::Value out = base::json::Value::array();
  for (const T& item : items) out.push_back(base::json::Value(item));
  return out;
}

}  // namespace rezaza::server::handlers
