// The vorn routes that name agent sessions: the bindings overview and a session's
// connection, read and set.
#include <map>
#include <optional>
#include <string>

#include "base/json_codec.h"
#include "base/uuid.h"
#include "database/repository.h"
#include "database/vorn_repository.h"
#include "engine/session_storage.h"
#include "server/handlers/replies.h"
#include "server/handlers/session_owner.h"
#include "server/handlers/vorn_handler.h"
#include "server/principal/principal.h"
#include "vorn/errors.h"
#include "vorn/manager.h"

namespace rezaza::server::handlers {
namespace http = platform::http;
namespace json = base::json;

namespace {

// An empty connection_id asks to switch the connector off, so HandleSetSession tests for presence
// and not for the value: 0 would still be an id to look up.
struct vornSessionBody {
  static constexpr std::string_view kJsonTypeName = "handlers.vornSessionBody";
  std::optional<std::int64_t> connection_id;
};
void DecodeJson(json::ObjectDecoder& d, vornSessionBody& b) { d.Field("connection_id", b.connection_id); }

}  // namespace

// On nullopt the answer is already written and the caller must return `replied` unchanged. The id
// is parsed before the ownership hook runs, so the hook and the repositories get the parsed id and
// not the raw route text.
std::optional<std::string> VornHandler::sessionParam(http::Ctx& c, base::Status& replied) {
  auto id = base::ParseUUID(c.Param("sessionId"));
  if (!id.ok()) {
    replied = ReplyError(c, 400, "invalid session id");
    return std::nullopt;
  }
  // The hook has written its own refusal, so OK here only ends the request; another reply would
  // answer it twice.
  if (authorize_session_ && !authorize_session_(c, *id)) {
    replied = base::OkStatus();
    return std::nullopt;
  }
  return *std::move(id);
}

// Two failures of ResolveSession are ordinary answers with null connection fields: a connector
// that is switched off gives enabled false, and a connector that is on but has no connection gives
// enabled true. Any other error is a 500.
base::Status VornHandler::sessionState(http::Ctx& c, const std::string& session_id) {
  json::Value body = json::Value::object();
  auto conn = m_.ResolveSession(session_id);
  if (!conn.ok()) {
    const bool off = vorn::IsNotEnabled(conn.error());
    if (!off && !vorn::IsNoConnection(conn.error())) return ReplyError(c, 500, conn.error().message());
    body["connection_id"] = nullptr;
    body["connection"] = nullptr;
    body["enabled"] = !off;
    return ReplyJSON(c, 200, body);
  }
  body["connection_id"] = conn->ID;
  body["connection"] = connectionJSON(*conn);
  body["enabled"] = true;
  return ReplyJSON(c, 200, body);
}

base::Status VornHandler::HandleBindings(http::Ctx& c) {
  json::Value body = json::Value::object();
  body["bindings"] = json::Value::object();
  auto sessions = repo_.Vorn.SessionsWithConnectorEnabled(database::kVornConnectorSlug);
  if (!sessions.ok()) return ReplyError(c, 500, "failed to load bindings");
  auto count = repo_.Vorn.CountVornConnections();
  // With no sessions or no connections there is nothing to show. A failed count also answers the
  // empty object, while a failed read of the sessions or bindings is a 500.
  if (sessions->empty() || !count.ok() || *count == 0) return ReplyJSON(c, 200, body);
  auto bound = repo_.Vorn.ListVornSessionBindings();
  if (!bound.ok()) return ReplyError(c, 500, "failed to load bindings");
  // Owns the connections that `conn` points to in the loop below, so it must not change while the
  // loop runs. If the listing fails it stays empty and the sessions fall back to the default
  // connection.
  std::map<std::int64_t, database::VornConnection> by_id;
  if (auto conns = repo_.Vorn.ListVornConnections(); conns.ok()) {
    for (database::VornConnection& conn : *conns) by_id.emplace(conn.ID, std::move(conn));
  }
  auto fallback = m_.DefaultConnection();

  // A signed-in user sees the sessions the ownership rule gives them, no other session ids.
  const std::optional<std::string> user = principal::Username(c);
  std::optional<SessionOwnerRule> rule;
  if (user) rule.emplace(&repo_, *user);
  // Without a signed-in user nothing is filtered. With one, doubt hides the session: no storage,
  // an unreadable record or a refusal by the rule each leave it out of the answer.
  const auto visible = [&](const std::string& id) {
    if (!rule) return true;
    if (storage_ == nullptr) return false;
    auto record = storage_->GetSession(id);
    return record.ok() && rule->Allows(record->OwnerUserID);
  };

  std::map<std::string, json::Value> entries;
  for (const std::string& id : *sessions) {
    const database::VornConnection* conn = nullptr;
    // A binding counts only if its connection was listed; otherwise the default stands in. With
    // connections 3 and 5 and default 3, a session bound to 7 is shown with 3, and one bound to 5
    // with 5.
    if (auto b = bound->find(id); b != bound->end()) {
      if (auto found = by_id.find(b->second); found != by_id.end()) conn = &found->second;
    }
    if (conn == nullptr && fallback.ok()) conn = &*fallback;
    // The connection is tested first, so no session record is loaded for an entry that would be
    // dropped anyway.
    if (conn == nullptr || !visible(id)) continue;
    json::Value entry = json::Value::object();
    entry["connection_id"] = conn->ID;
    entry["host"] = conn->Host;
    entry["app_subdomain"] = conn->AppSubdomain;
    entry["app_name"] = conn->AppName;
    entry["workspace_name"] = conn->WorkspaceName;
    entry["status"] = conn->Status;
    entries.emplace(id, std::move(entry));
  }
  body["bindings"] = json::SortedObject(entries);
  return ReplyJSON(c, 200, body);
}

base::Status VornHandler::HandleGetSession(http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto id = sessionParam(c, replied);
  if (!id) return replied;
  return sessionState(c, *id);
}

// The id and ownership checks come before the body is parsed, so a caller without access gets the
// refusal and learns nothing from a 400 or 404 about the body.
base::Status VornHandler::HandleSetSession(http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto id = sessionParam(c, replied);
  if (!id) return replied;
  auto body = json::DecodeText<vornSessionBody>(c.Body());
  if (!body.ok()) return ReplyError(c, 400, "invalid request body");
  if (body->connection_id) {
    // Looked up before the first write, so an unknown connection leaves the session's connector
    // and binding as they were.
    if (!repo_.Vorn.GetVornConnection(*body->connection_id).ok()) return ReplyError(c, 404, "vorn connection not found");
    (void)repo_.Vorn.EnsureVornConnectorMarker();
    if (auto st = repo_.Connector.EnableSessionConnector(*id, database::kVornConnectorSlug); !st.ok()) {
      return ReplyError(c, 500, st.error().message());
    }
    if (auto st = repo_.Vorn.BindVornSession(*id, *body->connection_id); !st.ok()) {
      return ReplyError(c, 500, st.error().message());
    }
  } else {
    // Disabling decides the outcome and the unbinding below is best effort: HandleBindings starts
    // from the enabled sessions, so a binding left behind does not show there.
    if (auto st = repo_.Connector.DisableSessionConnector(*id, database::kVornConnectorSlug); !st.ok()) {
      return ReplyError(c, 500, st.error().message());
    }
    (void)repo_.Vorn.UnbindVornSession(*id);
  }
  // Runs only after the required writes succeeded, so a reload finds the new state. If
  // sessionState then answers 500, the change still stands.
  if (tools_changed_) tools_changed_(*id);
  return sessionState(c, *id);
}

}  // namespace rezaza::server::handlers
