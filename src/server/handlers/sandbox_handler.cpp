#include "server/handlers/sandbox_handler.h"

#include <optional>
#include <string>
#include <vector>

#include "base/json_codec.h"
#include "logging/logger.h"
#include "engine/sandbox_preferences.h"
#include "server/handlers/replies.h"
#include "server/principal/principal.h"

namespace rezaza::server::handlers {
namespace {

namespace http = platform::http;
namespace json = base::json;

struct UpdateSandboxRequest {
  static constexpr std::string_view kJsonTypeName = "handlers.UpdateSandboxRequest";
  std::optional<bool> DefaultEnabled;
  std::optional<std::vector<std::string>> AllowedDomains;
};

void DecodeJson(json::ObjectDecoder& d, UpdateSandboxRequest& r) {
  d.Field("default_enabled", r.DefaultEnabled).Field("allowed_domains", r.AllowedDomains);
}

base::Status replyPreferences(http::Ctx& c, const agents::SandboxPreferences& prefs) {
  json::Value body = json::Value::object();
  body["default_enabled"] = prefs.DefaultEnabled;
  body["allowed_domains"] = prefs.AllowedDomains;
  body["default_allowed_domains"] = agents::DefaultSandboxAllowedDomains();
  return ReplyJSON(c, 200, body);
}

}  // namespace

base::Status SandboxHandler::HandleGet(http::Ctx& c) { return replyPreferences(c, agents::LoadSandboxPreferences(repo_)); }

base::Status SandboxHandler::HandleUpdate(http::Ctx& c) {
  auto in = json::DecodeText<UpdateSandboxRequest>(c.Body());
  if (!in.ok()) return ReplyError(c, 400, "invalid request body");
  const agents::SandboxPreferences stored = agents::LoadSandboxPreferences(repo_);
  auto saved = agents::SaveSandboxPreferences(repo_, in->DefaultEnabled.value_or(stored.DefaultEnabled),
                                              in->AllowedDomains.value_or(stored.AllowedDomains));
  if (!saved.ok()) return ReplyError(c, 400, saved.error().message());
  logging::Info("🧱 Sandbox settings updated by {}: default={}, {} allowed domains",
                principal::Username(c).value_or(""), saved->DefaultEnabled, saved->AllowedDomains.size());
  return replyPreferences(c, *saved);
}

void RegisterSandbox(http::RouteGroup& api, SandboxHandler& handler) {
  api.Get("/agent/sandbox", [&handler](http::Ctx& c) { return handler.HandleGet(c); });
  api.Put("/agent/sandbox", principal::RequireUser("Changing sandbox settings"),
          [&handler](http::Ctx& c) { return handler.HandleUpdate(c); });
}

}  // namespace rezaza::server::handlers
