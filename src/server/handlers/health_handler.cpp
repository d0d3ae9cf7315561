#include "server/handlers/health_handler.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "analytics/process_detector.h"
#include "base/json_codec.h"
#include "buildinfo/version.h"
#include "engine/session_records.h"
#include "server/handlers/replies.h"

namespace rezaza::server::handlers {
namespace {

namespace http = platform::http;
namespace json = base::json;

HealthOptions withClock(HealthOptions options) {
  if (!options.clock) options.clock = [] { return base::Time::Now(); };
  return options;
}

json::Value versionObject() {
  return json::Value{{"version", buildinfo::kVersion}, {"name", buildinfo::kName}};
}

}  // namespace

HealthHandler::HealthHandler(HealthOptions options)
    : options_(withClock(std::move(options))), started_at_(options_.clock()) {}

base::Status HealthHandler::HandleHealth(http::Ctx& c) {
  const base::Time t = now();
  json::Value body = json::Value::object();
  json::Put(body, "status", "ok");
  json::Put(body, "time", t);
  json::Put(body, "started_at", started_at_);
  json::Put(body, "uptime_seconds", std::chrono::duration_cast<std::chrono::seconds>(t.Sub(started_at_)).count());
  return ReplyJSON(c, 200, body);
}

base::Status HealthHandler::HandleGetVersion(http::Ctx& c) {
  json::Value body = versionObject();
  json::Put(body, "time", now());
  return ReplyJSON(c, 200, body);
}

base::Status HealthHandler::HandleGetSystemInfo(http::Ctx& c) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) cwd.clear();

  const agents::Config none;
  const agents::Config& agent = options_.agent_config != nullptr ? *options_.agent_config : none;
  std::int64_t claude_processes = 0;
  if (options_.process_detector != nullptr) {
    if (auto stats = options_.process_detector->GetProcessStats(); stats) claude_processes = stats->Total;
  }

  json::Value body = json::Value::object();
  body["server"] = json::Value{{"port", options_.port},
                               {"tls", options_.config.TLSEnabled},
                               {"auth", options_.config.AuthEnabled},
                               {"quiet", options_.quiet},
                               {"verbose", options_.verbose},
                               {"claude_dir", options_.claude_dir}};
  body["agent"] = json::Value{{"enabled", options_.agent_front},
                              {"model", agent.Model},
                              {"max_sessions", agent.MaxConcurrentSessions},
                              {"session_retention", agent.SessionRetentionDays},
                              {"cleanup_enabled", agent.CleanupEnabled},
                              {"cleanup_interval", agent.CleanupIntervalHours}};
  body["provider"] = json::Value{{"default_provider", "anthropic"}, {"available_models", json::Value::array()}};
  body["process"] = json::Value{{"claude_processes", claude_processes}, {"total_sessions", claude_processes}};
  body["system"] = json::Value{{"hostname", host},
                               {"cwd", cwd},
                               {"memory", {{"Alloc", 0}, {"TotalAlloc", 0}, {"Sys", 0}, {"NumGC", 0}}}};
  body["version"] = versionObject();
  json::Put(body, "timestamp", now());
  return ReplyJSON(c, 200, body);
}

void RegisterHealth(http::RouteGroup& api, HealthHandler& h) {
  api.Get("/health", [&h](http::Ctx& c) { return h.HandleHealth(c); });
  api.Get("/version", [&h](http::Ctx& c) { return h.HandleGetVersion(c); });
  api.Get("/system-info", [&h](http::Ctx& c) { return h.HandleGetSystemInfo(c); });
}

}  // namespace rezaza::server::handlers
