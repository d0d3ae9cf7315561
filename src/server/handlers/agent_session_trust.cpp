// The workspace trust of a session's folder: the decision with its inventory, approval of a
// reviewed state, and its withdrawal.
#include "server/handlers/agent_session_handler.h"

#include <array>
#include <memory>
#include <string_view>

#include "base/json_codec.h"
#include "base/time_text.h"
#include "logging/logger.h"
#include "engine/session_manager.h"
#include "server/handlers/replies.h"
#include "server/principal/principal.h"
#include "workspacetrust/checker.h"

namespace rezaza::server::handlers {
namespace {

namespace http = platform::http;
namespace json = base::json;
namespace trust = workspacetrust;

// Used both by the route guard in RegisterWorkspaceTrust and by the check inside
// HandleTrustWorkspace, so both name the action in the same words.
constexpr std::string_view kTrustAction = "Trusting a folder";
constexpr std::string_view kRevokeAction = "Revoking folder trust";
// Seconds precision with a literal Z, in UTC.
constexpr std::string_view kTrustedAtLayout = "2006-01-02T15:04:05Z";

// The body carries only the fingerprint. The folder is taken from the session instead, so a caller
// cannot name some other folder to approve.
struct TrustRequest {
  static constexpr std::string_view kJsonTypeName = "handlers.workspaceTrustRequest";
  std::string Fingerprint;
};

void DecodeJson(json::ObjectDecoder& d, TrustRequest& r) { d.Field("fingerprint", r.Fingerprint); }

// The inventory as its JSON object; null when there is none or it cannot be written.
json::Value inventoryJSON(const trust::Inventory* inventory) {
  // A null result makes trustAnswer leave the "inventory" key out, so clients see a missing key
  // and not an explicit null.
  if (inventory == nullptr) return nullptr;
  auto text = trust::MarshalInventory(*inventory);
  if (!text.ok()) return nullptr;
  // The marshalled text is parsed back so that it nests in the answer as an object and not as a
  // string holding JSON.
  auto doc = json::Parse(*text);
  return doc.ok() ? std::move(doc).value() : json::Value(nullptr);
}

// The trusted snapshot as an inventory object: its known keys in their order, each of the
// kind the inventory writes; null when the text is no such object.
json::Value snapshotJSON(std::string_view snapshot) {
  if (snapshot.empty()) return nullptr;
  auto doc = json::Parse(snapshot);
  if (!doc.ok() || !doc->is_object()) return nullptr;
  constexpr std::array<std::string_view, 9> kKeys = {"path", "files", "hooks", "allowed_tools", "mcp_servers",
                                                     "env",  "other", "scripts", "fingerprint"};
  // Built afresh from the listed keys, so a key of the stored text that is not listed does not
  // reach the answer.
  json::Value out = json::Value::object();
  for (std::string_view key : kKeys) {
    const bool text_key = key == "path" || key == "fingerprint";
    auto it = doc->find(key);
    // A missing or null key is filled in and does not reject the snapshot:
    // {"path":"/p","hooks":[]} keeps both values, sets fingerprint to "" and the six other list
    // keys to null.
    if (it == doc->end() || it->is_null()) {
      out[std::string(key)] = text_key ? json::Value("") : json::Value(nullptr);
      continue;
    }
    // One key of the wrong kind rejects the whole snapshot, so the answer carries no half-read
    // state. Only the outer kind is checked, not the elements of a list.
    if (text_key ? !it->is_string() : !it->is_array()) return nullptr;
    out[std::string(key)] = *it;
  }
  return out;
}

// The trust answer, keys in the documented order.
json::Value trustAnswer(std::string_view session_id, const trust::Decision& d) {
  json::Value out = json::Value::object();
  out["session_id"] = session_id;
  out["path"] = d.path;
  out["status"] = trust::StatusText(d.status);
  // A changed folder reports false although it still has a record: an earlier approval does not
  // cover the new state.
  out["loads_config"] = d.status == trust::Status::kNoConfig || d.status == trust::Status::kTrusted;
  out["summary"] = trust::Summary(d.inventory.get());
  if (json::Value inv = inventoryJSON(d.inventory.get()); !inv.is_null()) out["inventory"] = std::move(inv);
  if (d.record) {
    // An unset time or an empty name is left out of the answer, so clients must treat both keys as
    // optional.
    if (!d.record->TrustedAt.IsZero()) out["trusted_at"] = base::FormatTime(d.record->TrustedAt.UTC(), kTrustedAtLayout);
    if (!d.record->TrustedBy.empty()) out["trusted_by"] = d.record->TrustedBy;
    // The approved state is sent only when it differs from the current one, so that the client can
    // show both side by side.
    if (d.status == trust::Status::kChanged) {
      if (json::Value snap = snapshotJSON(d.record->Snapshot); !snap.is_null()) out["trusted_inventory"] = std::move(snap);
    }
  }
  return out;
}

// The folder's decision: "no_config" with an empty path for a session without a folder.
trust::Decision decideFor(agents::SessionManager& sessions, const std::optional<std::string>& dir) {
  // The checker is not asked without a folder; the other members of the decision keep their
  // defaults.
  if (!dir || dir->empty()) return trust::Decision{.status = trust::Status::kNoConfig};
  return sessions.trustChecker().Decide(*dir);
}

// Who changes the trust: the signed-in user, or "local" while user authentication is off.
std::string workspaceTrustActor(const http::Ctx& c) {
  // The name goes into the log line of both changes, and approval also hands it to the checker.
  if (auto name = principal::Username(c)) return *name;
  logging::Warning("SECURITY: workspace trust changed without a user principal (user auth disabled)");
  return "local";
}

}  // namespace

// On nullopt the refusal is already written and its status is in `replied`, so callers must return
// that at once and write nothing more.
std::optional<AgentSessionHandler::TrustSession> AgentSessionHandler::workspaceTrustSession(http::Ctx& c,
                                                                                           base::Status& replied) {
  auto id = sessionRoute(c, replied);
  if (!id) return std::nullopt;
  // The options are read from the manager's copy of the record: the live session's own
  // fields are guarded by the manager's lock.
  if (sessions_->GetSession(*id).ok()) {
    for (const agents::Session& s : sessions_->ListSessions()) {
      if (s.ID == *id) return TrustSession{.session_id = *id, .working_directory = s.Options.WorkingDirectory};
    }
  }
  replied = ReplyError(c, 404, "session not found");
  return std::nullopt;
}

base::Status AgentSessionHandler::HandleGetWorkspaceTrust(http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto session = workspaceTrustSession(c, replied);
  if (!session) return replied;
  // Reading the decision changes nothing, so this handler makes no principal check of its own,
  // unlike the two that follow.
  return ReplyJSON(c, 200, trustAnswer(session->session_id, decideFor(*sessions_, session->working_directory)));
}

base::Status AgentSessionHandler::HandleTrustWorkspace(http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto session = workspaceTrustSession(c, replied);
  if (!session) return replied;
  // Repeats the test of the route guard, so the handler still refuses when it is called by a route
  // registered without that guard.
  if (auto [allowed, refusal] = principal::Check(c, kTrustAction); !allowed) return refusal;
  const std::string actor = workspaceTrustActor(c);
  auto in = json::DecodeText<TrustRequest>(c.Body());
  // A body that does not decode and one with an empty fingerprint get the same 400, since neither
  // says which state was reviewed.
  if (!in.ok() || in->Fingerprint.empty()) return ReplyError(c, 400, "fingerprint of the reviewed config is required");
  if (!session->working_directory || session->working_directory->empty()) {
    return ReplyError(c, 400, "session has no working directory");
  }
  const std::string& dir = *session->working_directory;
  // The fingerprint goes along with the folder so that approval is tied to the state the user saw.
  // The outcome brings its own decision, which serves both the 409 and the 200 answer.
  trust::TrustOutcome outcome = sessions_->trustChecker().Trust(dir, in->Fingerprint, actor);
  if (!outcome.error.ok()) {
    const base::Error& err = outcome.error.error();
    // Not a plain error reply: "current" holds the full trust answer, so the client can show the
    // new state for review without a second request.
    if (base::HasKind(err, trust::kConfigChangedKind)) {
      json::Value body = json::Value::object();
      body["current"] = trustAnswer(session->session_id, outcome.decision);
      body["error"] = err.message();
      return ReplyJSON(c, 409, body);
    }
    if (base::HasKind(err, trust::kNoConfigKind)) return ReplyError(c, 400, err.message());
    // Other failures are logged with folder and cause, while the client gets only a fixed text.
    logging::Error("Failed to trust workspace {}: {}", dir, err.message());
    return ReplyError(c, 500, "failed to trust folder");
  }
  logging::Info("🛡️ {} trusted workspace {} (fingerprint {}) via session {}", actor, dir, in->Fingerprint,
                session->session_id);
  return ReplyJSON(c, 200, trustAnswer(session->session_id, outcome.decision));
}

base::Status AgentSessionHandler::HandleRevokeWorkspaceTrust(http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto session = workspaceTrustSession(c, replied);
  if (!session) return replied;
  if (auto [allowed, refusal] = principal::Check(c, kRevokeAction); !allowed) return refusal;
  const std::string actor = workspaceTrustActor(c);
  if (!session->working_directory || session->working_directory->empty()) {
    return ReplyError(c, 400, "session has no working directory");
  }
  const std::string& dir = *session->working_directory;
  if (base::Status st = sessions_->trustChecker().Revoke(dir); !st.ok()) {
    return ReplyError(c, 500, "failed to revoke trust");
  }
  // Revoke returns only a status, so the folder is decided again to answer with its state after
  // the withdrawal.
  trust::Decision decision = decideFor(*sessions_, session->working_directory);
  logging::Info("🛡️ {} stopped trusting workspace {} via session {}", actor, dir, session->session_id);
  return ReplyJSON(c, 200, trustAnswer(session->session_id, decision));
}

void RegisterWorkspaceTrust(http::RouteGroup& api, AgentSessionHandler& h) {
  constexpr std::string_view kPath = "/agent/sessions/:id/workspace-trust";
  // The three methods share one path, and only the two that change trust carry the user guard.
  api.Get(kPath, [&h](http::Ctx& c) { return h.HandleGetWorkspaceTrust(c); });
  api.Post(kPath, principal::RequireUser(std::string(kTrustAction)),
           [&h](http::Ctx& c) { return h.HandleTrustWorkspace(c); });
  api.Delete(kPath, principal::RequireUser(std::string(kRevokeAction)),
             [&h](http::Ctx& c) { return h.HandleRevokeWorkspaceTrust(c); });
}

}  // namespace rezaza::server::handlers
