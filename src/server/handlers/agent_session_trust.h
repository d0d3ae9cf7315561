// The workspace-trust routes of an agent session: the trust banner of a session's chat.
// They report whether the folder the session works in may have its own agent configuration
// (hooks, allowed tools, MCP servers, environment, the scripts they run) loaded by the agent
// CLI, with the inventory of what it configures; record a user's approval of exactly the
// state they reviewed (by its fingerprint); and withdraw it. Trust belongs to the folder:
// every session in that folder sees the same decision. The decision, the inventory and the
// store are the session manager's trust checker's.
//
// Threads: the handler keeps no state of its own; any number of requests may run at once.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"

namespace rezaza::database {
class Repository;
}
namespace rezaza::server::agents {
class SessionManager;
}

namespace rezaza::server::handlers {

class AgentSessionTrustHandler {
 public:
  // `sessions` null: every route answers 503 "agent handler not initialized". `repo` names
  // the signed-in user's stored id for the ownership check; may be null.
  AgentSessionTrustHandler(agents::SessionManager* sessions, database::Repository* repo)
      : sessions_(sessions), repo_(repo) {}

  // Each route first resolves the session: 503 without the agent layer; 400 "invalid session
  // ID"; for a signed-in user, 404 "session not found: <id>" when it is not stored and 403
  // "access denied: you do not own this session" when another user owns it; 404 "session
  // not found" when it is not live.

  // 200 with the trust answer of the session's folder.
  base::Status HandleGetWorkspaceTrust(platform::http::Ctx& c);
  // Body {"fingerprint"}: approves the folder when the fingerprint is its current one. 200
  // with the new answer; 400 "fingerprint of the reviewed config is required", "session has
  // no working directory", "the folder has no Claude config to trust"; 409 {"current",
  // "error"} when the folder changed since it was reviewed; 500 "failed to trust folder".
  base::Status HandleTrustWorkspace(platform::http::Ctx& c);
  // Deletes the folder's approval. 200 with the new answer; 400 "session has no working
  // directory"; 500 "failed to revoke trust".
  base::Status HandleRevokeWorkspaceTrust(platform::http::Ctx& c);

 private:
  struct Resolved {
    std::string session_id;                        // canonical
    std::optional<std::string> working_directory;  // none or empty: no folder
  };
  // The session of ":id", or nullopt with the refusal already written into `written`.
  std::optional<Resolved> workspaceTrustSession(platform::http::Ctx& c, base::Status& written);
  // Part of the session ownership check: nullopt when the caller may use the session.
  std::optional<base::Status> refuseForeignSession(platform::http::Ctx& c, const std::string& session_id);

  agents::SessionManager* sessions_;
  database::Repository* repo_;
};

// GET, POST (guarded: "Trusting a folder") and DELETE (guarded: "Revoking folder trust")
// "/agent/sessions/:id/workspace-trust" on the "/api" group. `handler` must outlive the
// router.
void RegisterWorkspaceTrust(platform::http::RouteGroup& api, AgentSessionTrustHandler& handler);

}  // namespace rezaza::server::handlers
