// The health routes' handler of the assembled server: whether it is up, its version and how
// it is configured.
#pragma once

#include <string>

#include "base/time_value.h"
#include "server/routes/health_routes.h"

namespace rezaza::server {

struct HealthHandlerConfig {
  bool TLSEnabled = false;
  bool AuthEnabled = false;
};

// Read-only after construction; any number of requests at once.
class BasicHealthHandler final : public routes::HealthHandler {
 public:
  BasicHealthHandler(HealthHandlerConfig config, int port, std::string claude_dir, bool quiet, bool verbose);

  // {"status": "ok", "time", "started_at", "uptime_seconds"}.
  base::Status HandleHealth(platform::http::Ctx& c) override;
  // {"version", "name", "time"}.
  base::Status HandleGetVersion(platform::http::Ctx& c) override;
  // The server's settings; no agent layer and no process detector yet.
  base::Status HandleGetSystemInfo(platform::http::Ctx& c) override;

 private:
  const HealthHandlerConfig config_;
  const int port_;
  const std::string claude_dir_;
  const bool quiet_;
  const bool verbose_;
  const base::Time started_at_;
};

}  // namespace rezaza::server
