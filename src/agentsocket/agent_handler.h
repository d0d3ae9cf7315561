// The agent socket front (src/agentsocket): the "/agent/ws" endpoint, its protocol and router,
// connections, streaming and permission messages; it drives the engine through SessionEngine.
//
// The agent WebSocket front "/agent/ws": the channel between the web UI and the agent
// sessions. HandleFiberWebSocket owns one upgraded connection until it ends: admission under
// the connection limit, sign-in (the route's signed-in user, the API key or a login token),
// the read loop with its deadline, pings and rate limit, routing each message by its type,
// and on the way out the detaching of every session the connection had attached.
//
// Beside it the front keeps the table of each session's connections and the replay buffers
// of sessions without one, the serialised writes every other part uses to reach a
// connection, the debug-log streams and the privileged-action test, and the handlers of the
// session messages (lifecycle, listing, history, subscription, skills) with the ownership
// rule they share and the streaming task of each prompt.
//
// The assembled front (NewAgentHandler, agent_front.cpp) also owns the session manager, the
// background-agent registry and the project git watchers, and connects the engine's
// callbacks to the connections: agent questions to the user (user_questions.cpp), project
// git subscriptions (project_subscriptions.cpp) and background-agent updates.
//
// Threads: safe from any thread. Each connection's messages are handled one at a time, in
// arrival order, on the thread that runs HandleFiberWebSocket. Any thread may write to any
// connection; frames never interleave. Lock order: a connection's session-set lock first,
// then `attach_mu_`, then the engine's and a session's own locks, then
// `session_connections_mu_` or `session_buffers_mu_`; `mu_` and `conn_users_mu_` are taken
// alone; `streams_mu_` is taken alone and never while a frame is written. No lock is held
// while a frame is written, except the connection's own session-set lock through a
// registration's replay (it holds up only that connection).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/task.h"
#include "base/wait_group.h"
#include "sdk/claude/types/messages.h"
#include "agentsocket/agent_conn.h"
#include "agentsocket/debug_log_stream.h"
#include "base/rw_mutex.h"
#include "engine/session_records.h"

namespace rezaza::platform::websocket {
class Conn;
}
namespace rezaza::base {
template <class T>
class Channel;
}
namespace rezaza::database {
class Repository;
namespace sql {
class Pool;
}
}
namespace rezaza::connectors {
class ConnectorKey;
}

namespace rezaza::websocket {
class AnalyticsHub;
}

namespace rezaza::server::agents {

class AgentSession;
struct BackgroundAgent;
class BackgroundAgentManager;
class MessageBuffer;
struct PermissionRequest;
struct PermissionResponse;
class PermissionForwarders;
class SessionStreamer;
class StreamSessions;
class ProjectWatcherManager;
class SessionDigestService;
class SessionEngine;
class SessionManager;
struct GitStatusData;

// Fixed values of a connection.
inline constexpr auto kReadDeadline = std::chrono::seconds(90);  // renewed by messages and pongs
// A connection that has not signed in gets this long to do so, renewed by nothing; it does
// not count against MaxConcurrentSessions, but one address may keep only
// kMaxUnsignedPerAddress such connections open at once.
inline constexpr auto kSignInDeadline = std::chrono::seconds(10);
inline constexpr int kMaxUnsignedPerAddress = 4;
inline constexpr auto kPingInterval = std::chrono::seconds(30);
inline constexpr auto kPingDeadline = std::chrono::seconds(10);
inline constexpr auto kRateWindow = std::chrono::seconds(1);
inline constexpr int kMessagesPerWindow = 30;
inline constexpr int kViolationsToClose = 5;
// At most this many prompts' answers stream at once; a further prompt's answer is not
// streamed (the prompt itself still runs).
inline constexpr std::size_t kMaxStreamingTasks = 256;
// A sessions_list reply above this size is logged as close to the 1 MB message limit of
// iOS clients.
inline constexpr std::size_t kSessionsListWarnBytes = 900'000;
// load_messages: the page size without a usable limit, and the largest one taken.
inline constexpr std::int64_t kDefaultMessagePage = 50;
inline constexpr std::int64_t kMaxMessagePage = 1000;

// The registration operation of one connection: attaches a session to it.
using RegisterFn = std::function<void(const std::string& session_id)>;
// An inbound handler: the connection, the decoded message and the connection's
// registration. An error is answered with "message handling failed: <error>".
using MessageHandler = std::function<base::Status(const AgentConnPtr& conn, const base::json::Value& message,
                                                  const RegisterFn& register_session)>;
// Validates a login token: the signed-in user's name, or an error.
using SessionValidatorFn = std::function<base::Result<std::string>(const std::string& token)>;

// The agent CLI settings permission strings that `rule` stood for when rules were also
// written into the folder's settings: for an exact rule the exact string and then the
// pattern string, otherwise the pattern string alone.
std::vector<std::string> legacySettingsPermissions(const AlwaysAllowRule& rule);

class AgentHandler {
 public:
  // A front over `engine` (which must outlive it) with an empty registry and watcher table
  // of its own; NewAgentHandler builds the whole front over a session manager.
  AgentHandler(Config config, SessionEngine& engine);
  // The front that owns `manager` and the engine over it (NewAgentHandler).
  AgentHandler(Config config, std::unique_ptr<SessionManager> manager);
  // Stops the background-agent clean-up, closes an owned session manager (so no engine
  // callback runs any more), waits for the questions still being asked, stops the git
  // watchers and the debug-log streams.
  ~AgentHandler();
  AgentHandler(const AgentHandler&) = delete;
  AgentHandler& operator=(const AgentHandler&) = delete;

  // Set-up, before the first connection. An empty key turns API-key sign-in off; without a
  // validator login tokens are refused.
  void SetAPIKey(std::string key);
  void SetSessionValidator(SessionValidatorFn validator);
  // Before the first connection: the sign-in deadline in place of kSignInDeadline.
  void SetSignInDeadlineForTesting(std::chrono::milliseconds deadline) { sign_in_deadline_ = deadline; }

  // Installs the handler of an inbound type; the type must be in the protocol table and
  // routed to a handler (not "auth" or "ping"). Replaces an earlier one.
  void SetHandler(std::string_view type, MessageHandler handler);

  // What registration and close need of neighbouring parts, each optional:
  //   - starts the session's permission forwarder (on a task of its own; the call must not
  //     wait), which delivers through WriteToSession so that it reaches whichever
  //     connections the session has;
  //   - makes the git-status delivery of a session to one connection;
  //   - takes a session (by id) off one project's git watcher;
  //   - writes a buffered agent CLI message to one connection as agent_message.
  using ForwarderStarter = std::function<void(const std::shared_ptr<AgentSession>& session)>;
  using GitDeliveryFactory =
      std::function<std::function<void(const GitStatusData&)>(const AgentConnPtr& conn, const std::string& session_id)>;
  using ProjectUnsubscriber = std::function<void(const std::string& project_id, const std::string& session_id)>;
  using SDKMessageWriter = std::function<base::Status(AgentConn& conn, const sdk::claude::types::MessagePtr& message,
                                                      const std::vector<std::string>& sender_ids,
                                                      const std::string& session_id)>;
  void SetPermissionForwarderStarter(ForwarderStarter starter);
  void SetGitDeliveryFactory(GitDeliveryFactory factory);
  void SetProjectUnsubscriber(ProjectUnsubscriber unsubscriber);
  void SetSDKMessageWriter(SDKMessageWriter writer);

  // ---- The endpoint ----

  // Records the signed-in user of a connection (none: not signed in).
  void SetConnectionUser(const std::shared_ptr<platform::websocket::Conn>& conn, std::optional<std::string> username);
  std::optional<std::string> GetConnectionUser(const AgentConn& conn) const;
  void SetConnectionUserForTesting(const AgentConn& conn, std::optional<std::string> username) {
    setConnectionUser(conn.id(), std::move(username));
  }
  // Runs an upgraded connection until it has ended.
  void HandleFiberWebSocket(const std::shared_ptr<platform::websocket::Conn>& conn);
  // Admitted connections that are still open.
  int ActiveConnections() const;

  // ---- Writes ----

  // Encodes `value` and writes it as one text frame; the write's error.
  base::Status safeWriteJSON(AgentConn& conn, const base::json::Value& value);
  // Writes one already encoded message as one text frame.
  base::Status safeWriteRaw(AgentConn& conn, std::string_view frame);
  // {"type": "error", "message": text}; a failed write is logged and goes no further.
  void sendFiberError(AgentConn& conn, std::string_view text);
  // Writes `value` to every connection of the session; true when one took it. Used by the
  // permission forwarder.
  bool WriteToSession(const std::string& session_id, const base::json::Value& value);
  // {"type", "data"} once to every distinct connection attached to a session.
  void BroadcastToAll(std::string_view type, const base::json::Value& data);
  // `value` to every connection of every session's list, once per (session, connection).
  void BroadcastToAllConnections(const base::json::Value& value);
  // `value` once to each distinct connection attached to a session whose signed-in user
  // (none: not signed in) `admit` accepts. `admit` runs on the caller's thread, one call at
  // a time, with no lock of this handler held.
  void BroadcastToConnectionsWhere(const base::json::Value& value,
                                   const std::function<bool(const std::optional<std::string>& user)>& admit);

  // ---- Session connections and replay buffers ----

  // Attaches the connection and replays the session's buffer to it; nothing when it was
  // attached already.
  void trackSessionConnection(const AgentConnPtr& conn, const std::string& session_id);
  void untrackSessionConnection(const AgentConn& conn, const std::string& session_id);
  // The session's connections, in the order they attached.
  std::vector<AgentConnPtr> SessionConnections(const std::string& session_id) const;
  // Changes with every attach and detach of any session's connection: a list read after a
  // value of it is current for as long as the value stays the same (read without a lock).
  std::uint64_t SessionConnectionsVersion() const { return connections_version_.load(std::memory_order_acquire); }
  std::shared_ptr<MessageBuffer> getOrCreateBuffer(const std::string& session_id);
  // Buffers an agent CLI message; a message without a type is not buffered.
  void bufferSDKMessage(const std::string& session_id, const sdk::claude::types::MessagePtr& message,
                        std::vector<std::string> sender_ids);
  void bufferRawMessage(const std::string& session_id, const base::json::Value& value);
  // Writes the session's buffered entries to `conn`, oldest first, and empties the buffer.
  void replayBufferedMessages(AgentConn& conn, const std::string& session_id);
  void cleanupSessionBuffer(const std::string& session_id);

  // ---- Session messages (agent_ws_sessions.cpp, agent_ws_history.cpp, agent_ws_skills.cpp) ----

  // What the session handlers need of neighbouring parts, each optional:
  //   - broadcasts an agent CLI message to a session's connections on behalf of `sender`
  //     (left out for a user message without an image), attributed to `sender_ids` (user
  //     id, user name; empty: none), buffered when the session has no connection; the
  //     prompt's own message goes this way;
  //   - streams one prompt's answer from its response channel to the session's connections
  //     until the turn's result or the channel's close; it runs on a task of this handler
  //     whose context ends when the handler goes;
  //   - the session's pending user questions, each as its `user_question` record;
  //   - the session's background agents as a JSON list (empty or null: none); without it
  //     the front has no background-agent registry.
  using ResponseChannel = std::shared_ptr<base::Channel<sdk::claude::types::MessagePtr>>;
  using SessionBroadcaster =
      std::function<void(const std::string& session_id, const sdk::claude::types::MessagePtr& message,
                         const AgentConnPtr& sender, const std::vector<std::string>& sender_ids)>;
  using ResponseStreamer = std::function<void(const base::ContextPtr& ctx, const AgentConnPtr& conn,
                                              const ResponseChannel& responses, const std::string& session_id)>;
  using PendingQuestionsSource =
      std::function<std::vector<base::json::Value>(const std::shared_ptr<AgentSession>& session)>;
  using SubagentLister = std::function<base::json::Value(const std::string& session_id)>;
  void SetSessionBroadcaster(SessionBroadcaster broadcaster);
  void SetResponseStreamer(ResponseStreamer streamer);
  void SetPendingQuestionsSource(PendingQuestionsSource source);
  void SetSubagentLister(SubagentLister lister);

  // Whether `user` (none: a connection without a signed-in user, always allowed) may use the
  // session: its stored owner is absent, the user's name or the user's database id. Errors:
  // "session not found: <id>" when the stored record cannot be read, "access denied: you do
  // not own this session" (logged as a SECURITY warning).
  base::Status validateSessionOwnership(const std::optional<std::string>& user, const std::string& session_id);
  // Whether `owner` lets the user named `user` (with database id `user_id`) in.
  static bool OwnerAllows(const std::optional<std::string>& owner, const std::string& user,
                          const std::optional<std::string>& user_id);
  // The full session_updated of a live session to one connection; the write's error.
  base::Status sendSessionUpdate(AgentConn& conn, const std::shared_ptr<AgentSession>& session,
                                 const std::string& session_id);
  // user_questions_sync with the questions' ids, then each question again; failures are logged.
  void sendQuestionsSync(AgentConn& conn, const std::vector<base::json::Value>& questions,
                         const std::string& session_id);
  // "processes_update" to every connection attached to a session, each listing only the
  // agent sessions and terminals of sessions that the connection's user may access (all of
  // them for a connection without a user), with `count` to match.
  void BroadcastProcessesUpdate(const base::json::Value& data);
  // Streaming tasks that have not finished.
  std::size_t StreamingTasks();

  // ---- Privileged actions ----

  // True when the action may go ahead. Otherwise the connection has been answered with
  // {"type": "error", "code": "user_required", "message": ...} and the caller ends its
  // handler without failure and without a further reply.
  bool RequireUserPrincipal(AgentConn& conn, std::string_view action);

  // ---- Routing ----

  // Runs the operation for `type`; its error, or OK. Exposed for the fuzz target.
  base::Status routeFiberMessage(const AgentConnPtr& conn, const std::string& type, const base::json::Value& message,
                                 const RegisterFn& register_session);

  // Runs one connection over `conn` with frames from `read` (each a whole text message, or
  // the read's error); the production entry wraps a WebSocket connection. Exposed for the
  // fuzz target and the tests of the loop's rules.
  struct LoopHooks {
    std::function<base::Result<std::string>()> read;
    // After sign-in and each message taken; never for a refused frame or before sign-in.
    std::function<void()> renew_deadline;
    std::function<void()> sign_in_deadline;  // once, for a connection that has not signed in
    std::function<void()> signed_in;         // once, when the connection signs in
    std::function<base::Task()> start_pings;  // the keep-alive task, stopped at the close
  };
  void RunConnection(const AgentConnPtr& conn, const LoopHooks& hooks);

  // ---- Questions to the user (user_questions.cpp) ----

  // Puts the questions of an "AskUserQuestion" input to the user one at a time and waits,
  // without a bound of its own, until all are answered, one is dismissed, or `ctx` (null:
  // none) or the session's context ends. Approved with the answers written into the input
  // under "answers"; otherwise denied with the reason. When `ctx` carries the confirmation
  // marker (the approval question of a guarded tool) only a signed-in user may answer, and
  // the questions go out with "requires_user". Runs on the caller's task.
  PermissionResponse askUserQuestions(const base::ContextPtr& ctx, const std::shared_ptr<AgentSession>& session,
                                      const sdk::claude::types::JsonValue& input);
  // For the permission forwarder: asks on a task of its own, under the session's context and
  // the request's waiting context, and puts the result into the request's answer slot.
  void handleAskUserQuestion(const std::shared_ptr<AgentSession>& session,
                             const std::shared_ptr<PermissionRequest>& request);
  // user_question_resolved to the session's connections (buffered when it has none).
  void broadcastQuestionResolved(const std::string& question_id, std::string_view reason,
                                 const std::string& session_id);
  base::Status handleFiberUserQuestionResponse(const AgentConnPtr& conn, const base::json::Value& message);
  base::Status handleFiberUserQuestionDismiss(const AgentConnPtr& conn, const base::json::Value& message);
  // {"type": "error", "code": "user_required", "message": text}.
  void sendUserRequiredError(AgentConn& conn, std::string_view text);

  // ---- Project git subscriptions (project_subscriptions.cpp) ----

  base::Status handleFiberSubscribeProject(const AgentConnPtr& conn, const base::json::Value& message);
  base::Status handleFiberUnsubscribeProject(const AgentConnPtr& conn, const base::json::Value& message);
  // The git-status delivery of one session to one connection (installed by registration).
  std::function<void(const GitStatusData&)> gitStatusDelivery(const AgentConnPtr& conn, const std::string& session_id);
  ProjectWatcherManager& ProjectWatcherMgr() { return *project_watchers_; }

  // ---- The assembled front (agent_front.cpp) ----

  BackgroundAgentManager& BackgroundAgentMgr() { return *background_agents_; }
  // The owned session manager; null for a front over a given engine.
  SessionManager* GetSessionManager() { return owned_manager_.get(); }
  // The UI hub that receives every agent_tool_use event once (set-up, before the first
  // connection; null: none).
  void SetAnalyticsHub(websocket::AnalyticsHub* hub);
  // The digest service; null without a session manager that has a store.
  SessionDigestService* Digests() { return digests_.get(); }
  // Stops the digest workers; Digests() is null afterwards. For the shutdown, once no request
  // uses the service any more.
  void CloseDigests();
  // Delivers a background-agent message to the session's connections, each written on a
  // task of its own, or buffers it for replay when the session has none.
  void broadcastBackgroundAgentUpdate(const base::json::Value& message, const std::string& session_id);
  // The session's background agents, oldest first; stored ones the registry does not hold
  // (cleaned up, or of a session loaded later) are put back into it first. A failed store
  // read leaves the registry's list.
  std::vector<BackgroundAgent> SubagentsForSession(const std::string& session_id);
  // Stops the background-agent clean-up and ends every live session.
  void Cleanup();

  SessionEngine& engine() { return engine_; }
  DebugLogStreams& debug_logs() { return debug_logs_; }

 private:
  // What the endpoint keeps for one connection while it runs.
  struct ConnState {
    AgentConnPtr conn;
    bool authenticated = false;
    bool counted = false;          // holds one of the MaxConcurrentSessions places
    std::string waiting_address;   // holds a place of this address's unsigned connections
    RegisterFn register_session;

    std::mutex sessions_mu;  // Guards sessions; held through registration and clean-up.
    std::set<std::string> sessions;
  };

  friend std::unique_ptr<AgentHandler> NewAgentHandlerOver(Config, std::unique_ptr<SessionManager>,
                                                           std::optional<database::sql::Pool>);

  void installOwnHandlers();
  // The handlers and registration hooks of the questions and the project subscriptions.
  void installFrontHandlers();
  // The live session's current context (a front over a manager reads it under the
  // manager's lock).
  base::ContextPtr sessionContext(const AgentSession& session);
  // Writes `value` to each connection of the session in turn on the caller's task, or
  // buffers it as "raw" when the session has none.
  void sendToSessionOrBuffer(const std::string& session_id, const base::json::Value& value);
  base::Status answerUserQuestion(const std::string& question_id, std::vector<std::string> answers,
                                  const AgentConnPtr& conn, const std::shared_ptr<AgentSession>& session);
  void dismissUserQuestion(const std::string& question_id, const AgentConnPtr& conn, const std::string& session_id);
  void installSessionHandlers();

  // Session lifecycle (agent_ws_sessions.cpp).
  base::Status handleFiberCreateSession(const AgentConnPtr& conn, const base::json::Value& message,
                                        const RegisterFn& register_session);
  base::Status handleFiberSendPrompt(const AgentConnPtr& conn, const base::json::Value& message,
                                     const RegisterFn& register_session);
  base::Status handleFiberEndSession(const AgentConnPtr& conn, const base::json::Value& message);
  base::Status handleFiberInterruptSession(const AgentConnPtr& conn, const base::json::Value& message);
  base::Status handleFiberStopLoop(const AgentConnPtr& conn, const base::json::Value& message);
  base::Status handleFiberDeleteSession(const AgentConnPtr& conn, const base::json::Value& message);
  // The ownership check of a session-scoped handler: on failure the error is written to the
  // connection and returned.
  base::Status checkOwnership(AgentConn& conn, const std::string& session_id);
  // Starts the streaming task of one prompt; an error when none can start.
  base::Status startStreaming(const AgentConnPtr& conn, ResponseChannel responses, const std::string& session_id);
  // The database id of a user; none when unknown.
  std::optional<std::string> lookupUserID(const std::string& user);

  // Listing, history and subscription (agent_ws_history.cpp).
  base::Status handleFiberListSessions(const AgentConnPtr& conn, const RegisterFn& register_session);
  base::Status handleFiberLoadMessages(const AgentConnPtr& conn, const base::json::Value& message,
                                       const RegisterFn& register_session);
  base::Status handleFiberSubscribeSession(const AgentConnPtr& conn, const base::json::Value& message,
                                           const RegisterFn& register_session);
  base::Status handleFiberListBackgroundAgents(const AgentConnPtr& conn, const base::json::Value& message);
  base::Status handleFiberKillAllAgents(const AgentConnPtr& conn, const base::json::Value& message);
  base::Status handleFiberDeleteAllSessions(const AgentConnPtr& conn, const base::json::Value& message);
  base::Status handleFiberChangeSessionModel(const AgentConnPtr& conn, const base::json::Value& message);
  // The owner filter of a bulk action: null (everything) without a user.
  std::function<bool(const std::optional<std::string>&)> ownerFilterFor(const AgentConn& conn);

  // Permission answers, always-allow rules and YOLO mode (agent_ws_permissions.cpp).
  base::Status handleFiberPermissionResponse(const AgentConnPtr& conn, const base::json::Value& message);
  base::Status handleFiberAddAlwaysAllowRule(const AgentConnPtr& conn, const base::json::Value& message);
  base::Status handleFiberRemoveAlwaysAllowRule(const AgentConnPtr& conn, const base::json::Value& message);
  base::Status handleFiberListAlwaysAllowRules(const AgentConnPtr& conn, const base::json::Value& message);
  base::Status handleFiberToggleYOLOMode(const AgentConnPtr& conn, const base::json::Value& message);
  // Answers the waiting request `permission_id` with an approval (waiting at most 3 s for its
  // slot) and removes it; nothing when no such request waits.
  void approvePendingPermissionOnce(AgentSession& session, const std::string& permission_id);

  // Session skills (agent_ws_skills.cpp).
  base::Status handleFiberListSessionSkills(const AgentConnPtr& conn, const base::json::Value& message);
  base::Status handleFiberAddSessionSkill(const AgentConnPtr& conn, const base::json::Value& message);
  base::Status handleFiberRemoveSessionSkill(const AgentConnPtr& conn, const base::json::Value& message);
  base::Status handleFiberAuth(ConnState& st, const base::json::Value& message, bool& close);
  base::Status handleFiberSubscribeDebugLogs(const AgentConnPtr& conn);
  base::Status handleFiberUnsubscribeDebugLogs(const AgentConnPtr& conn);
  void registerSession(ConnState& st, const std::string& session_id);
  // Under attach_mu_: the stale-state check, the WebSocket mark, the forwarder and the
  // attaching; true when the connection was newly attached.
  bool attachLocked(const std::shared_ptr<AgentSession>& session, const AgentConnPtr& conn,
                    const std::string& session_id);
  // Detaches one session from a closing connection; resets the session only when no
  // connection holds it any more.
  void detachSession(const AgentConnPtr& conn, const std::string& session_id);
  // Adds the connection to the session's list; false when it was there.
  bool addConnection(const AgentConnPtr& conn, const std::string& session_id);
  void cleanupConnection(ConnState& st);
  // Moves a connection that has just signed in from its address's waiting places to one of
  // the MaxConcurrentSessions places; false, holding nothing new, when those are taken.
  bool takeSignedInPlace(ConnState& st);
  void setConnectionUser(const void* id, std::optional<std::string> username);
  void removeConnectionUser(const void* id);

  // Set only by the owning constructor; before engine_, which may refer to owned_engine_.
  std::unique_ptr<SessionManager> owned_manager_;
  // The streaming side over the owned manager (agent messages, session updates, permission
  // forwarders); made by NewAgentHandlerOver, gone only after the manager has closed.
  std::unique_ptr<StreamSessions> stream_sessions_;
  std::unique_ptr<SessionStreamer> streamer_;
  std::unique_ptr<PermissionForwarders> forwarders_;
  std::unique_ptr<SessionEngine> owned_engine_;

  const Config config_;
  SessionEngine& engine_;

  std::shared_ptr<BackgroundAgentManager> background_agents_;
  std::unique_ptr<ProjectWatcherManager> project_watchers_;
  std::unique_ptr<SessionDigestService> digests_;
  base::WaitGroup asks_;  // questions asked on the forwarder's behalf, still running

  // Set before the first connection.
  std::string api_key_;
  SessionValidatorFn session_validator_;
  std::map<std::string, MessageHandler, std::less<>> handlers_;
  ForwarderStarter forwarder_starter_;
  GitDeliveryFactory git_delivery_;
  ProjectUnsubscriber project_unsubscriber_;
  SDKMessageWriter sdk_writer_;
  SessionBroadcaster session_broadcaster_;
  ResponseStreamer response_streamer_;
  PendingQuestionsSource pending_questions_;
  SubagentLister subagent_lister_;

  // Serialises the attach and detach decisions of all connections (how many connections a
  // session has, and its mark); never held while a frame is written.
  std::mutex attach_mu_;

  std::chrono::milliseconds sign_in_deadline_ = kSignInDeadline;

  mutable std::mutex mu_;  // Guards active_ and unsigned_by_address_.
  std::int64_t active_ = 0;  // signed-in connections
  std::map<std::string, int, std::less<>> unsigned_by_address_;  // open connections not signed in

  mutable base::RWMutex conn_users_mu_;  // Guards conn_users_.
  std::map<const void*, std::optional<std::string>> conn_users_;

  mutable base::RWMutex session_connections_mu_;  // Guards session_connections_.
  std::map<std::string, std::vector<AgentConnPtr>, std::less<>> session_connections_;
  std::atomic<std::uint64_t> connections_version_{0};  // raised under session_connections_mu_

  mutable base::RWMutex session_buffers_mu_;  // Guards session_buffers_.
  std::map<std::string, std::shared_ptr<MessageBuffer>, std::less<>> session_buffers_;

  // One prompt's streaming task; `done` is set when it has finished.
  struct StreamingTask {
    std::shared_ptr<std::atomic<bool>> done;
    base::Task task;
  };
  std::mutex streams_mu_;  // Guards streams_.
  // Near the end: the tasks stop and are joined before the members they use go away.
  std::list<StreamingTask> streams_;

  DebugLogStreams debug_logs_;  // Last: its streaming tasks write through this handler.
};

// The agent front over a new session manager (NewSessionManager with the database, the
// optional repository and the connector key), assembled: the background agents of the
// loaded sessions reloaded (a stored "running" one as "failed"), their hourly clean-up
// started, the engine's and the registry's callbacks installed and, with a session store,
// the digest service made. Construction does not fail.
std::unique_ptr<AgentHandler> NewAgentHandler(Config config, database::sql::Pool db, database::Repository* repo,
                                              const connectors::ConnectorKey* key = nullptr);
// The same over a given manager; the digest service only with a database.
std::unique_ptr<AgentHandler> NewAgentHandlerOver(Config config, std::unique_ptr<SessionManager> manager,
                                                  std::optional<database::sql::Pool> db);

}  // namespace rezaza::server::agents
