// The REST face of the agent session engine under "/api": session lists and stored
// messages, subagents, working context, context-window usage, git status, remote and diff,
// the per-session settings (view mode, avatar, hand-off options, model, connectors), the
// workspace trust of a session's folder, the agent definitions of `.claude/agents`, public
// user info, the directory check, the overview digests, hand-off summaries, session handovers
// and the table of tools that need the user's confirmation.
//
// Conventions of every route: a path `:id` that is not a UUID answers 400 "invalid session
// ID"; a route that needs the session engine answers 503 "agent handler not initialized"
// without one; errors are {"error": text}; session records never carry the options'
// `api_key`. A signed-in caller may read or change an owned session only when it owns it
// (by user name or database id); unowned sessions are open, and callers without a signed-in
// user (API key, user sign-in off) are not restricted. The rule itself is `session_owner.h`'s.
//
// Threads: the handler's state is fixed at construction; any number of requests may run at
// once. It holds no lock of its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "connectors/crypto.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"
#include "engine/session_manager.h"
#include "engine/session_storage.h"

namespace rezaza::database {
class Database;
class Repository;
}  // namespace rezaza::database

namespace rezaza::server::agents {
class Handovers;
class SessionDigestService;
struct DigestRequest;
}  // namespace rezaza::server::agents

namespace rezaza::server::handlers {

// Switches a live session's model (SessionManager::ChangeSessionModel by default).
using ModelSwitchFn = std::function<base::Result<agents::SessionModelChangedMessage>(
    std::string_view session_id, std::string provider, std::string model, std::optional<std::string> base_url)>;

// Whether an agent-socket connection whose signed-in user is `user` (none: not signed in)
// is to receive a message.
using ConnectionAdmit = std::function<bool(const std::optional<std::string>& user)>;
// Writes `message` to each agent-socket connection that `admit` lets in, once per
// connection (AgentHandler::BroadcastToConnectionsWhere).
using ConnectionBroadcastFn = std::function<void(const base::json::Value& message, const ConnectionAdmit& admit)>;

// The bounds of the summary route's wait for the session's agent: the collector of the
// agent's answer stops on its own after `collector`, and the route stops waiting `wait` after
// the prompt went out.
struct SummaryWaits {
  std::chrono::milliseconds collector{std::chrono::seconds(30)};
  std::chrono::milliseconds wait{std::chrono::seconds(35)};
};

struct AgentSessionHandlerOptions {
  // The session engine; null when the server runs without the agent front.
  agents::SessionManager* sessions = nullptr;
  // The overview digests; null: none offered.
  agents::SessionDigestService* digests = nullptr;
  // Users, worktrees, avatars, connectors and projects. Must not be null.
  database::Repository* repo = nullptr;
  // User lookups of the ownership check and the project lookup; may be null.
  database::Database* db = nullptr;
  std::string claude_dir;  // carried for the routes of other groups
  std::optional<connectors::ConnectorKey> connector_key;
  // The process's working directory (the agents folder, and the fallback folder of a
  // session without one); empty: the real one.
  std::function<base::Result<std::string>()> working_dir;
  // Empty: the session manager's own switch.
  ModelSwitchFn change_model;
  // The handover service of the session manager; null: the handover routes answer 503.
  agents::Handovers* handovers = nullptr;
  // Reaches the agent-socket connections; empty: the handover routes tell nobody.
  ConnectionBroadcastFn broadcast;
  SummaryWaits summary_waits;
};

class AgentSessionHandler {
 public:
  explicit AgentSessionHandler(AgentSessionHandlerOptions options);

  void SetConnectorEncryptionKey(connectors::ConnectorKey key);

  // Records (agent_session_handler.cpp).
  base::Status HandleGetAgentSessions(platform::http::Ctx& c);
  base::Status HandleGetAgentMessages(platform::http::Ctx& c);
  base::Status HandleGetSessionSubagents(platform::http::Ctx& c);
  base::Status HandleGetSessionContext(platform::http::Ctx& c);
  base::Status HandleDeleteAllButThisSession(platform::http::Ctx& c);
  // Context usage (agent_session_context_usage.cpp).
  base::Status HandleGetContextUsage(platform::http::Ctx& c);
  // Git (agent_session_git.cpp).
  base::Status HandleGetGitStatus(platform::http::Ctx& c);
  base::Status HandleGetGitRemote(platform::http::Ctx& c);
  base::Status HandleGetGitDiff(platform::http::Ctx& c);
  // Settings (agent_session_settings.cpp).
  base::Status HandleUpdateSessionViewMode(platform::http::Ctx& c);
  base::Status HandleUpdateSessionAvatar(platform::http::Ctx& c);
  base::Status HandleUpdateSessionOptions(platform::http::Ctx& c);
  base::Status HandleChangeSessionModel(platform::http::Ctx& c);
  // What a model switch carried over (model_switch_context.cpp): 400 "invalid message ID",
  // 404 "model switch not found", 500 "failed to load switch context"; never cached.
  base::Status HandleGetModelSwitchContext(platform::http::Ctx& c);
  base::Status HandleGetSessionConnectors(platform::http::Ctx& c);
  base::Status HandleEnableSessionConnector(platform::http::Ctx& c);
  base::Status HandleDisableSessionConnector(platform::http::Ctx& c);
  // Agent definitions, users, folders, digests (agent_session_extras.cpp).
  base::Status HandleListAgents(platform::http::Ctx& c);
  base::Status HandleGetAgentDetail(platform::http::Ctx& c);
  base::Status HandleGetUserInfo(platform::http::Ctx& c);
  base::Status HandleValidateDirectory(platform::http::Ctx& c);
  base::Status HandleOverviewDigests(platform::http::Ctx& c);
  // The hand-off summary of a session (agent_session_summary.cpp): `summary` and `metadata`
  // built from the session's first 100 stored messages. The summary is the session's own
  // agent's answer to a silent prompt when the session is live, idle and answers in time;
  // otherwise one built from the messages. 404 "session not found: <cause>" for a session
  // that is not stored, 500 "failed to get messages: <cause>"; an absent, slow or silent
  // agent never fails the route.
  base::Status HandleSummarizeSession(platform::http::Ctx& c);
  // Handovers and the confirmation table (agent_session_handover.cpp). Creation packs a
  // session behind a one-time token and tells the caller's own connections; acceptance
  // (signed-in user) applies a token, 404/410/409 for an unknown, expired or used one, and
  // tells the connections whose user may use the resulting session. The table lists the
  // tools that need the user's confirmation and the GPU caps in force.
  base::Status HandleCreateHandover(platform::http::Ctx& c);
  base::Status HandleAcceptHandover(platform::http::Ctx& c);
  base::Status HandleToolConfirmationRules(platform::http::Ctx& c);

  // Workspace trust (agent_session_trust.cpp): the trust banner of a session's chat. These
  // report whether the folder the session works in may have its own agent configuration
  // (hooks, allowed tools, MCP servers, environment, the scripts they run) loaded by the agent
  // CLI, with the inventory of what it configures; record a user's approval of exactly the
  // state they reviewed (by its fingerprint); and withdraw it. Trust belongs to the folder:
  // every session in that folder sees the same decision. The decision, the inventory and the
  // store are the session manager's trust checker's.
  //
  // Each first resolves the session: 503 without the agent layer; 400 "invalid session ID";
  // the ownership check (404 "session not found: <id>" or 403 for a signed-in user); 404
  // "session not found" when it is not live.
  //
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

  // The ownership check in the form of a session authorisation hook: true lets the caller's
  // route go on; false means the answer (404 or 403) has been written.
  bool AuthorizeSession(platform::http::Ctx& c, std::string_view session_id);
  // Whether `username` may use the stored session: unowned, owned by that name, or owned by
  // that user's database id.
  bool userOwnsSession(std::string_view username, const agents::SessionMetadata& session);
  // The requests of `requests` whose sessions `username` may see, in order.
  std::vector<agents::DigestRequest> filterOwnedDigestRequests(std::string_view username,
                                                               const std::vector<agents::DigestRequest>& requests);

 private:
  // The steps every `:id` route starts with. Each returns the canonical session id, or
  // nullopt once it has answered (the answer's status in `replied`).
  std::optional<std::string> sessionRoute(platform::http::Ctx& c, base::Status& replied,
                                          bool needs_engine = true);
  // The ownership check: true lets the route go on; false once a 404 or 403 is written.
  bool validateSessionOwnership(platform::http::Ctx& c, std::string_view session_id, base::Status& replied);
  // The repository of the ownership check's user lookups: none without a database.
  database::Repository* ownerLookup() const;
  struct TrustSession {
    std::string session_id;                        // canonical
    std::optional<std::string> working_directory;  // none or empty: no folder
  };
  // The live session of a workspace-trust route, or nullopt once it has answered.
  std::optional<TrustSession> workspaceTrustSession(platform::http::Ctx& c, base::Status& replied);
  // The summary of the session's own agent, or nullopt when the fallback is to be used.
  std::optional<std::string> askAgentForSummary(const std::string& session_id);
  base::Result<std::string> workingDir() const;
  base::Status setConnector(platform::http::Ctx& c, bool enable);

  agents::SessionManager* const sessions_;
  agents::SessionDigestService* const digests_;
  database::Repository* const repo_;
  database::Database* const db_;
  const std::string claude_dir_;
  std::optional<connectors::ConnectorKey> connector_key_;  // set during set-up only
  const std::function<base::Result<std::string>()> working_dir_;
  const ModelSwitchFn change_model_;
  agents::Handovers* const handovers_;
  const ConnectionBroadcastFn broadcast_;
  const SummaryWaits summary_waits_;
};

// The folder's current branch from `.git/HEAD`; empty for an empty folder, a detached
// head, a `.git` that is a file, or anything unreadable.
std::string getGitBranchFromPath(std::string_view directory);

// A Markdown file's front matter ("---" lines around "key: value" lines), or nullopt.
std::optional<std::map<std::string, std::string>> parseFrontmatter(std::string_view text);
// The same with the system prompt: the text after the block, its leading blank lines
// skipped and trimmed, present (possibly empty) when any line follows the block.
struct AgentDefinition {
  std::map<std::string, std::string> fields;
  std::optional<std::string> system_prompt;
};
std::optional<AgentDefinition> parseFrontmatterWithPrompt(std::string_view text);

// Registers every route of the handler on the "/api" group in its order, with the
// signed-in-user guards of the options and connector writes. `h` must outlive the router.
void RegisterAgentSessions(platform::http::RouteGroup& api, AgentSessionHandler& h);

// GET, POST (guarded: "Trusting a folder") and DELETE (guarded: "Revoking folder trust")
// "/agent/sessions/:id/workspace-trust" on the "/api" group; the route table registers them
// ahead of the other session routes. `h` must outlive the router.
void RegisterWorkspaceTrust(platform::http::RouteGroup& api, AgentSessionHandler& h);

}  // namespace rezaza::server::handlers
