// The vorn connector's overview, authorization and disconnect routes and their registration
// (the session routes are in vorn_sessions.cpp).
#include "server/handlers/vorn_handler.h"

#include <charconv>
#include <string>
#include <utility>

#include "base/json_codec.h"
#include "base/text.h"
#include "base/time_text.h"
#include "database/repository.h"
#include "database/vorn_repository.h"
#include "logging/logger.h"
#include "platform/http/url.h"
#include "server/handlers/connector_mask.h"
#include "server/handlers/replies.h"
#include "server/principal/principal.h"
#include "vorn/callback_page.h"
#include "vorn/flow.h"
#include "vorn/loopback.h"
#include "vorn/manager.h"

namespace rezaza::server::handlers {
namespace http = platform::http;
namespace json = base::json;

namespace {

struct vornStartBody {
  static constexpr std::string_view kJsonTypeName = "handlers.vornStartBody";
  std::string host;
  std::int64_t reconnect_id = 0;
  std::string redirect_mode;
  std::string return_to;
};
void DecodeJson(json::ObjectDecoder& d, vornStartBody& b) {
  d.Field("host", b.host)
      .Field("reconnect_id", b.reconnect_id)
      .Field("redirect_mode", b.redirect_mode)
      .Field("return_to", b.return_to);
}

// A base-10 signed 64-bit number, as strconv.ParseInt reads it (an optional sign, digits).
std::optional<std::int64_t> parseID(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool isScopeSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r'; }

// The stored scope text split at white space, without empty entries.
json::Value scopeList(std::string_view scopes) {
  json::Value out = json::Value::array();
  std::size_t i = 0;
  while (i < scopes.size()) {
    while (i < scopes.size() && isScopeSpace(scopes[i])) ++i;
    std::size_t j = i;
    while (j < scopes.size() && !isScopeSpace(scopes[j])) ++j;
    if (j > i) out.push_back(std::string(scopes.substr(i, j - i)));
    i = j;
  }
  return out;
}

}  // namespace

json::Value connectionJSON(const database::VornConnection& conn) {
  std::string tools_url = conn.Host;
  if (tools_url.ends_with('/')) tools_url.pop_back();
  tools_url += "/api-tokens";
  json::Value j = json::Value::object();
  j["id"] = conn.ID;
  j["host"] = conn.Host;
  j["workspace_name"] = conn.WorkspaceName;
  j["app_subdomain"] = conn.AppSubdomain;
  j["app_name"] = conn.AppName;
  j["status"] = conn.Status;
  j["status_message"] = conn.StatusMessage;
  j["scopes"] = scopeList(conn.Scopes);
  j["last_used_at"] = conn.LastUsedAt.IsZero() ? json::Value(nullptr) : json::Value(base::FormatRFC3339(conn.LastUsedAt));
  j["created_at"] = base::FormatRFC3339(conn.CreatedAt);
  j["connected_tools_url"] = std::move(tools_url);
  return j;
}

VornHandler::VornHandler(vorn::Manager& m, database::Repository& repo, connectors::ConnectorKey key)
    : m_(m), repo_(repo), key_(std::move(key)) {}

void VornHandler::SetLoopbackCallback(std::function<std::string()> loopback_callback) {
  loopback_callback_ = std::move(loopback_callback);
}
void VornHandler::SetAuthorizeSession(std::function<bool(http::Ctx&, std::string_view)> authorize) {
  authorize_session_ = std::move(authorize);
}
void VornHandler::SetToolsChanged(std::function<void(const std::string&)> tools_changed) {
  tools_changed_ = std::move(tools_changed);
}

bool VornHandler::browserIsLocal(const http::Ctx& c) { return vorn::IsLoopbackRequest(c.RemoteAddr(), c.request().headers); }

bool VornHandler::isLoopbackHostname(std::string_view host) {
  return host == "localhost" || vorn::IsLoopbackAddr(host) || host.starts_with("localhost:") || host.starts_with("127.");
}

std::string VornHandler::safeReturnTo(std::string_view target, std::string_view origin) {
  const std::string fallback = std::string(origin) + "/connectors";
  if (target.empty() || target.size() > kMaxReturnToBytes) return fallback;
  auto u = http::ParseURL(target);
  if (!u.ok()) return fallback;
  const std::string scheme = base::AsciiLower(u->scheme);
  if (scheme == "rezaza" && u->host == "connectors" && !u->has_user_info && u->path.empty()) {
    return "rezaza://connectors";
  }
  if (u->host.empty() || u->has_user_info || scheme + "://" + u->host != origin) return fallback;
  std::string out = scheme + "://" + u->host + u->raw_path;
  if (!u->raw_query.empty()) out += "?" + u->raw_query;
  if (!u->fragment.empty()) out += "#" + u->fragment;
  return out;
}

void VornHandler::legacyInto(json::Value& legacy) {
  auto row = repo_.Connector.GetConnectionBySlug(database::kVornConnectorSlug);
  if (!row.ok() || !row->has_value()) return;
  const database::UserConnection& conn = **row;
  if (!conn.APIKey || conn.APIKey->empty()) return;
  legacy["configured"] = true;
  if (auto plain = key_.Decrypt(*conn.APIKey); plain.ok() && !plain->empty()) {
    legacy["api_key_masked"] = MaskStoredKey(*plain);
  }
  if (conn.ExtraConfig && !conn.ExtraConfig->empty()) {
    auto extra = key_.Decrypt(*conn.ExtraConfig);
    auto doc = extra.ok() ? json::Parse(*extra) : base::Result<json::Value>(extra.error());
    if (doc.ok() && doc->is_object()) {
      auto domain = doc->find("domain");
      if (domain != doc->end() && domain->is_string()) legacy["domain"] = domain->get<std::string>();
    }
  }
}

base::Status VornHandler::HandleOverview(http::Ctx& c) {
  auto conns = repo_.Vorn.ListVornConnections();
  if (!conns.ok()) return ReplyError(c, 500, "failed to list vorn connections");
  json::Value list = json::Value::array();
  for (const database::VornConnection& conn : *conns) list.push_back(connectionJSON(conn));
  json::Value legacy = json::Value::object();
  legacy["configured"] = false;
  legacyInto(legacy);
  json::Value hosts = json::Value::array();
  for (const vorn::Host& h : vorn::Hosts()) hosts.push_back(h);
  json::Value body = json::Value::object();
  body["hosts"] = std::move(hosts);
  body["connections"] = std::move(list);
  body["legacy"] = std::move(legacy);
  body["browser_is_local"] = browserIsLocal(c);
  return ReplyJSON(c, 200, body);
}

base::Status VornHandler::HandleStart(http::Ctx& c) {
  auto body = json::DecodeText<vornStartBody>(c.Body());
  if (!body.ok()) return ReplyError(c, 400, "invalid request body");
  const std::string host = c.Host();
  const std::string origin = c.Protocol() + "://" + host;
  const std::string return_to = safeReturnTo(body->return_to, origin);
  std::string mode = body->redirect_mode;
  if (mode.empty() || mode == "auto") mode = browserIsLocal(c) || isLoopbackHostname(host) ? "loopback" : "public";

  std::string redirect_uri, redirect_key;
  if (mode == "public") {
    redirect_uri = origin + std::string(vorn::kCallbackPath);
    if (c.Protocol() != "https") {
      json::Value e = json::Value::object();
      e["error"] = "Rezaza is reached over plain http at " + origin +
                   ", and vorn only accepts loopback or allowlisted https callbacks.";
      e["error_code"] = "invalid_redirect_uri";
      e["hint"] =
          "Open Rezaza over https, or — if your browser runs on the same machine as Rezaza — choose \"My browser runs "
          "on the same machine as Rezaza\".";
      return ReplyJSON(c, 400, e);
    }
    redirect_key = redirect_uri;
  } else if (mode == "loopback") {
    redirect_uri = loopback_callback_ ? loopback_callback_() : std::string();
    if (redirect_uri.empty()) {
      json::Value e = json::Value::object();
      e["error"] = "Rezaza's loopback OAuth callback is not running";
      e["error_code"] = "loopback_unavailable";
      return ReplyJSON(c, 503, e);
    }
    redirect_key = "loopback";
  } else {
    return ReplyError(c, 400, "redirect_mode must be auto, loopback or public");
  }

  auto started = m_.StartAuthorization(c.Context(), body->host, redirect_uri, redirect_key, body->reconnect_id,
                                       return_to);
  if (started.ok()) {
    json::Value ok = *started;
    return ReplyJSON(c, 200, ok);
  }
  if (const vorn::StartError* se = vorn::AsStartError(started.error())) {
    json::Value e = *se;
    const bool upstream = se->error_code == "discovery_failed" || se->error_code == "registration_failed";
    return ReplyJSON(c, upstream ? 502 : 400, e);
  }
  logging::Warning("vorn oauth start failed: {}", started.error().message());
  return ReplyError(c, 500, started.error().message());
}

base::Status VornHandler::HandleStatus(http::Ctx& c) {
  json::Value body = m_.FlowStatus(c.Query("state"));
  return ReplyJSON(c, 200, body);
}

base::Status VornHandler::HandleCallback(http::Ctx& c) {
  const vorn::FlowStatus outcome = m_.CompleteAuthorization(c.Context(), c.Query("state"), c.Query("code"),
                                                            c.Query("error"), c.Query("error_description"));
  (void)vorn::RenderCallbackPage(c, outcome);
  return base::OkStatus();
}

base::Status VornHandler::HandleDisconnect(http::Ctx& c) {
  const std::optional<std::int64_t> id = parseID(c.Param("id"));
  if (!id) return ReplyError(c, 400, "invalid connection id");
  auto revoked = m_.Disconnect(c.Context(), *id);
  if (!revoked.ok()) {
    if (database::IsVornConnectionNotFound(revoked.error())) return ReplyError(c, 404, "vorn connection not found");
    return ReplyError(c, 500, "failed to disconnect: " + revoked.error().message());
  }
  json::Value body = json::Value::object();
  body["status"] = "success";
  body["revoked_at_vorn"] = *revoked;
  return ReplyJSON(c, 200, body);
}

void RegisterVorn(http::RouteGroup& api, VornHandler& h) {
  http::RouteGroup g = api.Group("/connectors/vorn");
  const std::string action(kVornAction);
  g.Get("/", [&h](http::Ctx& c) { return h.HandleOverview(c); });
  g.Post("/oauth/start", principal::RequireUser(action), [&h](http::Ctx& c) { return h.HandleStart(c); });
  g.Get("/oauth/status", [&h](http::Ctx& c) { return h.HandleStatus(c); });
  g.Delete("/connections/:id", principal::RequireUser(action), [&h](http::Ctx& c) { return h.HandleDisconnect(c); });
  g.Get("/bindings", [&h](http::Ctx& c) { return h.HandleBindings(c); });
  g.Get("/sessions/:sessionId", [&h](http::Ctx& c) { return h.HandleGetSession(c); });
  g.Put("/sessions/:sessionId", principal::RequireUser(action), [&h](http::Ctx& c) { return h.HandleSetSession(c); });
}

}  // namespace rezaza::server::handlers
