/*
 * Answers the health routes by building a JSON body for each request from values fixed at
 * construction plus the clock, and hands it to the context to send. The construction time is the
 * zero point for the uptime, so the handler has to be built when the server starts, not on first
 * use. The handlers change no member, so they need no lock. ordered_json keeps keys in the order
 * they are assigned, which is therefore their order in the reply.
 */
#include "server/assembly/server_health.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/time_text.h"
#include "buildinfo/version.h"
#include "platform/http/ctx.h"

namespace rezaza::server {

namespace http = platform::http;

BasicHealthHandler::BasicHealthHandler(HealthHandlerConfig config, int port, std::string claude_dir, bool quiet,
                                       bool verbose)
    : config_(config),
      port_(port),
      claude_dir_(std::move(claude_dir)),
      quiet_(quiet),
      verbose_(verbose),
      started_at_(base::Time::Now()) {}

base::Status BasicHealthHandler::HandleHealth(http::Ctx& c) {
  // One reading serves both time and uptime_seconds, so the two agree within a reply.
  const base::Time now = base::Time::Now();
  // The cast drops the fraction: 59.9 seconds of uptime is reported as 59.
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(started_at_));
  nlohmann::ordered_json body;
  body["status"] = "ok";
  body["time"] = base::FormatRFC3339Nano(now);
  body["started_at"] = base::FormatRFC3339Nano(started_at_);
  body["uptime_seconds"] = uptime.count();
  return c.JSON(body);
}

base::Status BasicHealthHandler::HandleGetVersion(http::Ctx& c) {
  nlohmann::ordered_json body;
  body["version"] = buildinfo::kVersion;
  body["name"] = buildinfo::kName;
  body["time"] = base::FormatRFC3339Nano(base::Time::Now());
  return c.JSON(body);
}

base::Status BasicHealthHandler::HandleGetSystemInfo(http::Ctx& c) {
  char host[256] = {};
  // The buffer starts zeroed and its last byte is kept out of the call, so a name cut off at 255
  // bytes still ends in a zero. A failure gives an empty hostname.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::error_code ec;
  // The error_code form does not throw: if the working directory has been removed, cwd is empty
  // and the request still succeeds.
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) cwd.clear();

  nlohmann::ordered_json body;
  body["server"] = {{"port", port_},       {"tls", config_.TLSEnabled}, {"auth", config_.AuthEnabled},
                    {"quiet", quiet_},      {"verbose", verbose_},       {"claude_dir", claude_dir_}};
  // No agent layer yet: its keys hold their empty values.
  body["agent"] = {{"enabled", false},        {"model", ""},           {"max_sessions", 0},
                   {"session_retention", 0},  {"cleanup_enabled", false}, {"cleanup_interval", 0}};
  body["provider"] = {{"default_provider", "anthropic"}, {"available_models", nlohmann::ordered_json::array()}};
  body["process"] = {{"claude_processes", 0}, {"total_sessions", 0}};
  body["system"] = {{"hostname", host},
                    {"cwd", cwd},
                    {"memory", {{"Alloc", 0}, {"TotalAlloc", 0}, {"Sys", 0}, {"NumGC", 0}}}};
  body["version"] = {{"version", buildinfo::kVersion}, {"name", buildinfo::kName}};
  body["timestamp"] = base::FormatRFC3339Nano(base::Time::Now());
  return c.JSON(body);
}

}  // namespace rezaza::server
