// The rtk savings routes: whether the outside rtk tool is installed and its tracking
// database present, the tool's own gain report, and what it saved during one agent session
// (read from the tool's tracking database). Nothing here writes to the tool's files.
//
// Threads: the handler keeps no state of its own; any number of requests may run at once.
// Each session-savings request opens the tracking database for itself.
#pragma once

#include <chrono>

#include "base/result.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"

namespace rezaza::database {
class Repository;
}
namespace rezaza::server::agents {
class SessionManager;
}

namespace rezaza::server::handlers {

// How long one gain report may take before the tool is stopped.
inline constexpr std::chrono::seconds kRTKGainTimeout{10};

struct RTKOptions {
  agents::SessionManager* sessions = nullptr;  // null: the server has no agent layer
  database::Repository* repo = nullptr;        // for owners stored as a user id; may be null
  std::chrono::milliseconds gain_timeout = kRTKGainTimeout;
};

class RTKHandler {
 public:
  explicit RTKHandler(RTKOptions options) : options_(options) {}

  // Always 200: {installed, tracking_db, tracking_db_ok, tracking_db_size_bytes (when not 0)}.
  base::Status HandleGetStatus(platform::http::Ctx& c);
  // The tool's report, passed through. 503 without the tool, 400 for an unknown breakdown,
  // 502 when the tool fails (its error's text).
  base::Status HandleGetGain(platform::http::Ctx& c);
  // The totals and the 20 latest commands since the session began (from its worktree only,
  // when it has one). 400 for a missing or malformed id, 503 without an agent layer, 404 for
  // a session that is not live, 403 for a signed-in caller who does not own it, 502 when the
  // tracking database cannot be opened or read.
  base::Status HandleGetSessionStats(platform::http::Ctx& c);

 private:
  const RTKOptions options_;
};

// GET "/rtk/status", "/rtk/gain", "/rtk/session-stats". `handler` must outlive the router.
void RegisterRTK(platform::http::RouteGroup& api, RTKHandler& handler);

}  // namespace rezaza::server::handlers
