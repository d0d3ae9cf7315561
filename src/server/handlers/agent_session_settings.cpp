// The settings of a session that may change while it exists: view mode, avatar, automatic
// hand-off, model and provider, and the connectors its agent may use.
#include <fmt/format.h>

#include "base/json_codec.h"
#include "base/uuid.h"
#include "database/repository.h"
#include "logging/logger.h"
#include "server/handlers/agent_session_handler.h"
#include "server/handlers/replies.h"
#include "server/principal/principal.h"

namespace rezaza::server::handlers {
namespace {

namespace json = base::json;

constexpr std::string_view kCustomBaseURLAction = "Setting a custom base URL";

// The body as a JSON object, or nullopt.
std::optional<json::Value> bodyObject(const platform::http::Ctx& c) {
  auto v = json::Parse(c.Body());
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// A member that must be a string when present (and not null); false for another kind.
bool stringMember(const json::Value& body, const char* key, std::optional<std::string>& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool intMember(const json::Value& body, const char* key, std::optional<std::int64_t>& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

std::string trimBlanks(std::string_view s) {
  const auto a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string_view::npos) return "";
  return std::string(s.substr(a, s.find_last_not_of(" \t\r\n\v\f") - a + 1));
}

// The status of a refused model switch, from its text.
int modelSwitchStatus(std::string_view text) {
  if (text.starts_with("session not found")) return 404;
  if (text.find("is processing") != std::string_view::npos) return 409;
  if (text.starts_with("failed to persist")) return 500;
  return 400;
}

}  // namespace

base::Status AgentSessionHandler::HandleUpdateSessionViewMode(platform::http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto id = sessionRoute(c, replied);
  if (!id) return replied;
  auto body = bodyObject(c);
  std::optional<std::string> mode;
  if (!body || !stringMember(*body, "view_mode", mode)) return ReplyError(c, 400, "invalid request body");
  if (mode != "live" && mode != "zen") return ReplyError(c, 400, "view_mode must be 'live' or 'zen'");
  if (auto st = sessions_->SetSessionViewMode(*id, *mode); !st) return ReplyError(c, 404, st.error().message());
  json::Value out = json::Value::object();
  out["status"] = "success";
  out["view_mode"] = *mode;
  return ReplyJSON(c, 200, out);
}

base::Status AgentSessionHandler::HandleUpdateSessionAvatar(platform::http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto id = sessionRoute(c, replied);
  if (!id) return replied;
  auto body = bodyObject(c);
  std::optional<std::int64_t> avatar;
  if (!body || !intMember(*body, "avatar_id", avatar)) return ReplyError(c, 400, "invalid request body");
  if (auto st = sessions_->SetSessionAvatar(*id, avatar); !st) return ReplyError(c, 404, st.error().message());
  json::Value out = json::Value::object();
  out["status"] = "success";
  out["avatar_id"] = avatar ? json::Value(*avatar) : json::Value(nullptr);
  return ReplyJSON(c, 200, out);
}

base::Status AgentSessionHandler::HandleUpdateSessionOptions(platform::http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto id = sessionRoute(c, replied);
  if (!id) return replied;
  auto body = bodyObject(c);
  std::optional<std::int64_t> threshold;
  std::optional<std::string> prompt;
  if (!body || !intMember(*body, "auto_handoff_after_messages", threshold) ||
      !stringMember(*body, "auto_handoff_prompt", prompt)) {
    return ReplyError(c, 400, "invalid request body");
  }
  auto updated = sessions_->UpdateSessionOptions(*id, [&](agents::SessionOptions& o) {
    o.AutoHandoffAfterMessages = threshold;  // absent or null clears the threshold
    if (prompt) o.AutoHandoffPrompt = prompt;
  });
  if (!updated) {
    if (updated.error().message() == fmt::format("session not found: {}", *id)) {
      return ReplyError(c, 404, "session not found");
    }
    logging::Error("Failed to persist session options update: {}", updated.error().message());
    return ReplyError(c, 500, "failed to persist options");
  }
  logging::Info("🔄 Session {}: auto-handoff options updated (threshold: {})", *id,
                threshold ? std::to_string(*threshold) : std::string("<nil>"));
  json::Value out = json::Value::object();
  out["status"] = "success";
  out["session_id"] = *id;
  out["auto_handoff_after_messages"] = threshold ? json::Value(*threshold) : json::Value(nullptr);
  return ReplyJSON(c, 200, out);
}

base::Status AgentSessionHandler::HandleChangeSessionModel(platform::http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto id = sessionRoute(c, replied);
  if (!id) return replied;
  auto body = bodyObject(c);
  std::optional<std::string> provider, model, base_url;
  if (!body || !stringMember(*body, "provider", provider) || !stringMember(*body, "model", model) ||
      !stringMember(*body, "base_url", base_url)) {
    return ReplyError(c, 400, "invalid request body");
  }
  if (base_url && !trimBlanks(*base_url).empty()) {
    // A custom base URL sends the session's prompts and key elsewhere.
    auto [allowed, status] = principal::Check(c, kCustomBaseURLAction);
    if (!allowed) return status;
  }
  auto changed = change_model_ ? change_model_(*id, provider.value_or(""), model.value_or(""), base_url)
                               : sessions_->ChangeSessionModel(*id, provider.value_or(""), model.value_or(""), base_url);
  if (!changed) {
    const std::string text = changed.error().message();
    return ReplyError(c, modelSwitchStatus(text), text);
  }
  logging::Info("🔀 Session {}: model switched to {}/{} via REST (history={})", *id, changed->Provider, changed->Model,
                changed->HistoryMode);
  json::Value out = json::Value::object();
  out["status"] = "success";
  out["session_id"] = changed->SessionID;
  out["provider"] = changed->Provider;
  out["model"] = changed->Model;
  out["previous_provider"] = changed->PreviousProvider;
  out["previous_model"] = changed->PreviousModel;
  out["history_mode"] = changed->HistoryMode;
  out["message_id"] = changed->MessageID;
  out["sequence"] = changed->Sequence;
  out["message"] = changed->Message;
  return ReplyJSON(c, 200, out);
}

base::Status AgentSessionHandler::HandleGetSessionConnectors(platform::http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto id = sessionRoute(c, replied, /*needs_engine=*/false);
  if (!id) return replied;
  // The canonical id: the engine reads the connector rows under it.
  auto connectors = repo_->Connector.GetSessionConnectorsWithStatus(*id);
  if (!connectors) {
    return ReplyError(c, 500, fmt::format("failed to get session connectors: {}", connectors.error().message()));
  }
  auto slugs = repo_->Connector.GetSessionConnectorSlugs(*id);
  json::Value out = json::Value::object();
  out["session_id"] = *id;
  json::Value list = json::Value::array();
  for (const auto& s : *connectors) list.push_back(json::Value(s));
  out["connectors"] = std::move(list);
  out["enabled_slugs"] = slugs.ok() ? json::Value(*slugs) : json::Value::array();
  out["enabled_count"] = slugs.ok() ? slugs->size() : 0;
  return ReplyJSON(c, 200, out);
}

base::Status AgentSessionHandler::setConnector(platform::http::Ctx& c, bool enable) {
  auto id = base::ParseUUID(c.Param("id"));
  if (!id) return ReplyError(c, 400, "invalid session ID");
  const std::string slug(c.Param("slug"));
  if (slug.empty()) return ReplyError(c, 400, "connector slug is required");
  base::Status replied = base::OkStatus();
  if (!validateSessionOwnership(c, *id, replied)) return replied;
  if (enable) {
    if (auto def = repo_->Connector.GetConnectorDefinition(slug); !def) {
      return ReplyError(c, 404, fmt::format("connector not found: {}", slug));
    }
    if (auto conn = repo_->Connector.GetConnectionBySlug(slug); !conn || !conn->has_value()) {
      return ReplyError(c, 400, fmt::format("no active connection for connector: {} — configure it first in Connectors settings", slug));
    }
  }
  // The canonical id: a row under another spelling would never be read by the engine.
  auto st = enable ? repo_->Connector.EnableSessionConnector(*id, slug) : repo_->Connector.DisableSessionConnector(*id, slug);
  if (!st) {
    return ReplyError(c, 500, fmt::format("failed to {} connector: {}", enable ? "enable" : "disable", st.error().message()));
  }
  if (enable) {
    logging::Info("🔌 Connector {} enabled for session {} (hot-plug)", slug, *id);
  } else {
    logging::Info("🔌 Connector {} disabled for session {} (hot-unplug)", slug, *id);
  }
  if (slug == "vorn" && sessions_ != nullptr) (void)sessions_->MarkSessionToolsStale(*id);
  json::Value out = json::Value::object();
  out["status"] = "success";
  out["message"] = fmt::format("Connector {} {} for session", slug, enable ? "enabled" : "disabled");
  out["slug"] = slug;
  out["enabled"] = enable;
  return ReplyJSON(c, 200, out);
}

base::Status AgentSessionHandler::HandleEnableSessionConnector(platform::http::Ctx& c) { return setConnector(c, true); }
base::Status AgentSessionHandler::HandleDisableSessionConnector(platform::http::Ctx& c) { return setConnector(c, false); }

}  // namespace rezaza::server::handlers
