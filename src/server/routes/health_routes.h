// The health group of the "/api" group: whether the server is up, its version, and how it is
// configured. The desktop start-up polls "/api/health" until it answers.
#pragma once

#include "base/result.h"
#include "platform/http/router.h"

namespace rezaza::server::routes {

// Each operation answers one request; safe from any number of requests at once.
class HealthHandler {
 public:
  virtual ~HealthHandler() = default;
  virtual base::Status HandleHealth(platform::http::Ctx& c) = 0;
  virtual base::Status HandleGetVersion(platform::http::Ctx& c) = 0;
  virtual base::Status HandleGetSystemInfo(platform::http::Ctx& c) = 0;
};

// GET "/health", "/version", "/system-info". `handler` must outlive the router.
void RegisterHealth(platform::http::RouteGroup& api, HealthHandler& handler);

}  // namespace rezaza::server::routes
