// Answers of the analytics and command-history routes. Internal to those handler files.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time_value.h"
#include "platform/http/ctx.h"

namespace rezaza::server::handlers::analytics_reply {

using Members = std::vector<std::pair<std::string, base::json::Value>>;

// An answer that is a map: its keys in ascending byte order, as Go writes a map.
base::json::Value Map(Members members);
base::Status Reply(platform::http::Ctx& c, int status, Members members);
// The current time as these answers write it.
std::string Now();

}  // namespace rezaza::server::handlers::analytics_reply
