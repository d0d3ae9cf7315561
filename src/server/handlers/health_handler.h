// The health routes: whether the server is up (the desktop start-up polls "/api/health"
// until it answers), which version it is, and how it is configured. "/api/health" and
// "/api/version" are let through by request authentication without credentials;
// "/api/system-info" is not. None of the three fails.
//
// Threads: read-only after construction; any number of requests at once.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "base/time_value.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"

namespace rezaza::analytics {
class ProcessDetector;
}
namespace rezaza::server::agents {
struct Config;
}

namespace rezaza::server::handlers {

struct HealthHandlerConfig {
  bool TLSEnabled = false;
  bool AuthEnabled = false;
};

struct HealthOptions {
  analytics::ProcessDetector* process_detector = nullptr;  // may be null: no counts
  HealthHandlerConfig config;
  const agents::Config* agent_config = nullptr;       // may be null: the agent keys hold empty values
  int port = 0;
  std::string claude_dir;
  bool quiet = false;
  bool verbose = false;
  bool agent_front = false;  // whether the agent WebSocket front exists ("enabled")
  // The clock; empty for the system clock. The start time is read from it at construction.
  std::function<base::Time()> clock;
};

class HealthHandler {
 public:
  explicit HealthHandler(HealthOptions options);

  // {"status": "ok", "time", "started_at", "uptime_seconds"}: whole seconds since the start.
  base::Status HandleHealth(platform::http::Ctx& c);
  // {"version", "name", "time"}.
  base::Status HandleGetVersion(platform::http::Ctx& c);
  // The server, agent, provider, process and system settings, the version and the time.
  base::Status HandleGetSystemInfo(platform::http::Ctx& c);

 private:
  base::Time now() const { return options_.clock(); }

  const HealthOptions options_;
  const base::Time started_at_;
};

// GET "/health", "/version", "/system-info". `handler` must outlive the router.
void RegisterHealth(platform::http::RouteGroup& api, HealthHandler& handler);

}  // namespace rezaza::server::handlers
