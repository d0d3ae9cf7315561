// The session engine (src/engine): live sessions and their manager, the prompt road, the reader,
// the session store and recording; over the policy and git, below the socket front.
//
// The session manager: the one owner of the agent sessions that live in the process. It
// keeps the table from session id to live session, brings the stored sessions that have not
// ended back into memory when it is made, finds and lists sessions, applies option changes,
// records sessions and messages in the session store, and hands session events to the agent
// WebSocket front through the callbacks the front installs.
//
// Threads: safe from any thread. `mu_` (writer-preferring) guards the session table and the
// `Session` fields of live sessions; lookups and listings take it shared, changes exclusive.
// Lock order: `mu_` first, then at most one of a session's own locks; never `mu_` while one of
// those is held, except inside a session's `db_write_mu` (state writes). Each callback has its
// own lock, held only to read or replace the callback; callbacks run without any lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/rw_mutex.h"
#include "base/task.h"
#include "base/wait_group.h"
#include "database/sql/pool.h"
#include "engine/model_switch.h"
#include "engine/permission_callback.h"
#include "engine/prompt_road.h"
#include "engine/response_chan.h"
#include "engine/session_records.h"
#include "engine/session_vorn.h"
#include "sdk/claude/types/messages.h"
#include "sdk/claude/types/options.h"

// Named here only by reference, pointer or in declarations; their headers stay with the
// sources that use them.
namespace rezaza::connectors {
class ConnectorKey;
}  // namespace rezaza::connectors

namespace rezaza::credproxy {
class Server;
struct Upstream;
enum class Kind;
}  // namespace rezaza::credproxy

namespace rezaza::database {
class Repository;
}  // namespace rezaza::database

namespace rezaza::llmclient {
class Client;
struct ChatMessage;
struct Tool;
struct Usage;
}  // namespace rezaza::llmclient

namespace rezaza::sdk::claude {
class Client;
struct ContextUsageResponse;
class TurnConsumer;
}  // namespace rezaza::sdk::claude

namespace rezaza::workspacetrust {
class Checker;
}  // namespace rezaza::workspacetrust

namespace rezaza::server::agents {
class AgentSession;
struct CodexConfig;
struct CodexLaunchCredentials;
struct CodexRun;
struct codexEmit;
struct codexSubmission;
class DirectMCPClient;
struct DirectProviderConfig;
class MemoryInjector;
class MessageWriteQueue;
struct MessageRecord;
struct PermissionResponse;
struct ProviderSources;
struct RuleMatch;
struct SandboxPreferences;
struct SessionMetadata;
class SessionStorage;
class TurnHand;
}  // namespace rezaza::server::agents

namespace rezaza::server::agents {

class VornBinding;

// The answer of a model switch, also sent to the session's connections; JSON keys in the
// order of the fields.
struct SessionModelChangedMessage {
  std::string MessageID;                       // "message_id": the switch notice's id
  std::int64_t Sequence = 0;                   // "sequence": the notice's sequence
  std::string Type = "session_model_changed";  // "type"
  std::string SessionID;                       // "session_id"
  std::string Provider;                        // "provider"
  std::string Model;                           // "model"
  std::string PreviousProvider;                // "previous_provider"
  std::string PreviousModel;                   // "previous_model"
  std::string HistoryMode;                     // "history_mode": "replayed", "resumed", "rebuilt" or "none"
  std::string Message;                         // "message"
};

// An agent CLI client of a session with the context it runs under.
struct SessionClient {
  std::shared_ptr<sdk::claude::Client> client;
  base::ContextPtr ctx;
  base::CancelFunc cancel;  // ends ctx
};

// The text form of the zero session id, used where an option set belongs to no session.
inline constexpr std::string_view kNilSessionID = "00000000-0000-0000-0000-000000000000";

// The error of a turn whose answer could not be stored at its end (the session's
// error_message and the "error" frame to its connections begin with it).
inline constexpr std::string_view kAnswerNotSaved = "the answer could not be saved";
// The code of that "error" frame.
inline constexpr std::string_view kAnswerNotSavedCode = "answer_not_saved";

// The start of the refusal of a prompt that would run more agent CLIs than the bound.
inline constexpr std::string_view kTooManyCLIs = "too many agent CLIs running";

// How long a message waits for room on a session's response channel.
inline constexpr std::chrono::seconds kResponseHandOverTimeout{5};

// The outcome of handing one message to a session's response channel.
enum class HandOver { kDelivered, kCancelled, kTimedOut, kNoChannel };

using SessionUpdateCallback = std::function<void(const std::shared_ptr<AgentSession>&)>;
using BroadcastMessageCallback =
    std::function<void(const std::string& session_id, const sdk::claude::types::MessagePtr& message)>;
using BroadcastToSessionCallback = std::function<void(const std::string& session_id, const base::json::Value& value)>;
using AskUserQuestionHandler = std::function<PermissionResponse(
    const base::ContextPtr& ctx, const std::shared_ptr<AgentSession>& session, const sdk::claude::types::JsonValue& input)>;
using SubagentTrafficCallback = std::function<void(const std::string& session_id, const std::string& parent_tool_use_id,
                                                   const sdk::claude::types::MessagePtr& message)>;

class SessionManager {
 public:
  // Closes.
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // The live session, or "session not found: <id>"; never falls back to the store.
  base::Result<std::shared_ptr<AgentSession>> GetSession(std::string_view session_id);
  // Copies of the records of every live session, in no particular order.
  std::vector<Session> ListSessions();
  // The live sessions themselves, in no particular order; read a record through
  // CopySessionRecord.
  std::vector<std::shared_ptr<AgentSession>> LiveSessions() { return getAllAgentSessions(); }
  // The stored sessions matching `status_filter` ("", "all", "active" for not ended, or one
  // status), newest change first, with the live status, update time, message count and
  // cost overlaid and the pending question counts of live sessions. A live session without
  // a stored row is not listed. Error: "failed to list sessions from storage: <cause>".
  base::Result<std::vector<Session>> ListAllSessions(std::string_view status_filter);
  // Runs `change` on the live session's options under the manager's lock, then writes the
  // session to the store and returns a copy of the record. "session not found: <id>" for a
  // session that is not live; a failed write is returned as it is (the change stays).
  base::Result<Session> UpdateSessionOptions(std::string_view session_id,
                                             const std::function<void(SessionOptions&)>& change);
  // Runs `change` on the live session's `enabled_skill_ids` under the manager's write lock;
  // when it returns true, encodes the options under that lock and stores them after it
  // (UpdateSessionOptions of the store; a failure is returned in `stored` and the change
  // stays). The session's state-write lock is held from the change to the end of the store,
  // so one session's stores keep the order of its changes. Returns whether the list changed
  // and the list afterwards; "session not found: <id>" for a session that is not live.
  struct EnabledSkillsChange {
    bool changed = false;
    std::vector<std::string> skill_ids;
    base::Status stored = base::OkStatus();
  };
  base::Result<EnabledSkillsChange> ChangeEnabledSkills(std::string_view session_id,
                                                        const std::function<bool(std::vector<std::string>&)>& change);

  // Owner, view mode and avatar of a session. The owner is set only on a live session
  // ("session not found: <id>" otherwise); view mode and avatar fall back to the stored row
  // ("session not found: <id>" when it cannot be read) and set the update time.
  base::Status SetSessionOwner(std::string_view session_id, std::optional<std::string> owner_user_id);
  base::Status SetSessionViewMode(std::string_view session_id, std::string view_mode);
  base::Status SetSessionAvatar(std::string_view session_id, std::optional<std::int64_t> avatar_id);

  // Looks at the session's current folder with git (its live workspace's folder, else its
  // worktree, else its working directory) and takes over a changed branch and workspace.
  // Returns the branch afterwards and whether it changed; with no folder, the current
  // branch unchanged. "session not found: <id>" for a session that is not live.
  base::Result<std::pair<std::string, bool>> RefreshGitBranch(std::string_view session_id);

  // A copy of the live session's record, taken under the manager's lock. "session not
  // found: <id>" for a session that is not live.
  base::Result<Session> GetSessionRecord(std::string_view session_id);

  // The folder the session's git view looks at: its recorded workspace's folder, else its
  // worktree, else its working directory option, else "". "session not found: <id>" for a
  // session that is not live.
  base::Result<std::string> SessionGitDirectory(std::string_view session_id);

  // ---- Model switching (session_model_switch.cpp) ----

  // Switches a live session to another provider and model between turns (provider and
  // model trimmed; a base URL that is not blank becomes the session's). Rewrites the record,
  // drops the resume handle of a path it leaves, stores the record, a system notice "🔀
  // Switched model: <p>/<m> → <p>/<m>" and the switch's record in one transaction, closes
  // the session's Claude CLI client (after the manager's lock is released), stores the
  // preview of what the next prompt will carry and broadcasts the update. Errors, with
  // nothing changed: "provider is required", "model is required", "session not found:
  // <id>", "session has ended", "session is processing a prompt - interrupt it or wait for
  // the turn to finish before switching models", "session already uses <p>/<m>", the
  // sandbox refusal for a sandboxed session that would run on the direct path, "failed to
  // persist model change: <cause>".
  base::Result<SessionModelChangedMessage> ChangeSessionModel(std::string_view session_id, std::string provider,
                                                              std::string model, std::optional<std::string> base_url);
  // What the switch whose notice has `message_id` carried over and in what state that is.
  // The storage layer's no-rows error when the message is no switch notice of that session;
  // a failed read otherwise.
  base::Result<ModelSwitchContext> GetModelSwitchContext(std::string_view session_id, std::string_view message_id);
  // Marks the session's agent CLI tools and direct-provider tools stale, so that its next
  // prompt builds a new CLI client (or reconnects its tool client) with the current tool
  // set; a running turn is left alone. "session not found: <id>" for a session that is
  // not live.
  base::Status MarkSessionToolsStale(std::string_view session_id);

  // How full the session's context window is, from its live backend (context_usage_live.cpp):
  // Codex's own report for a Codex session; no answer and no error for a non-Claude model on
  // the direct-provider path; otherwise the running agent CLI's answer. Errors: "session not
  // found: %w", NoClaudeConnectionError when no CLI runs, "failed to get context usage: %w".
  base::Result<std::optional<sdk::claude::ContextUsageResponse>> GetContextUsage(std::string_view session_id);

  // Runs `read` on the record of the live session (null when it is not live) under the read
  // lock; `read` must be short and must not call the manager. Used by what is sent to clients.
  void ReadSessionRecord(std::string_view session_id, const std::function<void(const Session*)>& read);
  // A copy of the record of `session` (live or not) taken under the read lock.
  Session CopySessionRecord(const AgentSession& session);
  // The session's current context (an interruption replaces it), read under the read lock.
  base::ContextPtr SessionContext(const AgentSession& session);
  // The avatar of that id from the repository; nothing without one, when not found or when
  // the lookup fails.
  std::optional<Avatar> LookupAvatar(std::int64_t avatar_id);

  // Callbacks of the agent WebSocket front; each replaces the earlier one.
  void SetSessionUpdateCallback(SessionUpdateCallback callback);
  void SetBroadcastMessageCallback(BroadcastMessageCallback callback);
  void SetBroadcastToSessionCallback(BroadcastToSessionCallback callback);
  void SetAskUserQuestionHandler(AskUserQuestionHandler handler);
  void SetSubagentCallback(SubagentTrafficCallback callback);

  // The key that seals provider keys in stored options and opens connector credentials.
  void SetConnectorEncryptionKey(connectors::ConnectorKey key);

  // The session store; null for a manager without one.
  SessionStorage* Storage() const { return storage_.get(); }
  // The repository the manager was made with; may be null.
  database::Repository* repository() const { return repo_; }
  const Config& config() const { return config_; }

  // ---- Lifecycle (session_lifecycle.cpp) ----

  // Returns the live session of that id unchanged; otherwise restores the stored row of the
  // id (its stored options win over `options`); otherwise, when the store has no such row,
  // creates a new idle session and stores it. Errors: "invalid working directory: %w" for a
  // new session whose folder fails validation (nothing is created); a store error other
  // than "session not found" while looking for the row, wrapped as "failed to look up
  // stored session: %w" (nothing is created, so no stored transcript is reused). Every
  // other failure (project, area, worktree, connectors) is logged and that part skipped.
  base::Result<std::shared_ptr<AgentSession>> CreateSession(std::string_view session_id, SessionOptions options);
  // Stops the running turn: closes the client, cancels and renews the session context and
  // response channel, sets "idle" and stores one interruption notice per prompt cycle.
  // "session not found: %s" when the session is not live.
  base::Status InterruptSession(std::string_view session_id);
  // Stops the session, stores it as "ended" with its lifetime, removes a worktree made for it
  // and drops it from the live table. "session not found: %s" when it is not live.
  base::Status EndSession(std::string_view session_id);
  // Stops and drops a live session, then deletes the stored row (live or not). Error:
  // "failed to delete session from storage: %w".
  base::Status DeleteSession(std::string_view session_id);
  // Stops and drops every live session (of that project when one is given, not empty, and
  // only those whose owner `allowed` accepts when it is given; it runs under the manager's
  // lock and must not wait); the stored rows keep their last status. Returns the number
  // dropped.
  using OwnerPredicate = std::function<bool(const std::optional<std::string>& owner)>;
  std::int64_t EndAllSessions(const std::optional<std::string>& project_id = std::nullopt,
                              const OwnerPredicate& allowed = nullptr);
  // As EndAllSessions, then deletes the stored rows (of that project, of owners `allowed`
  // accepts). Returns the number deleted; "failed to list sessions: %w" when the store
  // cannot list them.
  base::Result<std::int64_t> DeleteAllSessions(const std::optional<std::string>& project_id = std::nullopt,
                                               const OwnerPredicate& allowed = nullptr);
  // The retention job: one pass at once, then one every CleanupIntervalHours hours, until
  // stopped. A second start while one runs is refused with a warning.
  void StartCleanupJob();
  void StopCleanupJob();

  // ---- Reload (session_reload.cpp) ----

  // Takes only the two skip flags from `options`, stores the options, interrupts the session
  // and starts a new connected client on the same CLI conversation. Errors: "session not
  // found: %s"; "failed to update session in database: %w" (nothing restarted); the
  // settings, client creation and connection errors (the session is then "error").
  base::Status ReloadSessionWithOptions(std::string_view session_id, const SessionOptions& options);
  // Closes and drops the session's client so that the next prompt builds a new one.
  // "session not found: %s".
  base::Status ReloadSessionSettings(std::string_view session_id);

  // ---- Always-allow rules (session_permissions.cpp) ----

  // A session's always-allow rules: absent when never set, which the socket lists as null.
  using RuleList = std::optional<std::vector<AlwaysAllowRule>>;
  // Runs `change` on the live session's rules under the manager's write lock and sets its
  // update time, then stores the session (a failed store is logged, the change stays).
  // Returns the rules afterwards; "session not found: <id>" for a session that is not live.
  base::Result<RuleList> ChangeAlwaysAllowRules(std::string_view session_id, const std::function<void(RuleList&)>& change);
  // Sends the silent "continue" to the session after `delay`, on a task of the manager; a
  // failure is logged. False when no task could be scheduled.
  bool ContinueSilentlyAfter(std::string_view session_id, std::chrono::milliseconds delay);
  // Runs `write` as the program's own edit of `folder` (a trusted folder stays trusted).
  base::Status WithOwnWorkspaceWrite(std::string_view folder, const std::function<base::Status()>& write);

  // The sandbox preferences from the user settings.
  SandboxPreferences SandboxPreferencesNow();
  // The vorn connector's side of sessions (a SessionVornBinding over the manager's
  // repository until SetVorn); null: no vorn steps.
  void SetVornBinding(std::shared_ptr<VornBinding> binding);
  // Attaches the vorn connector manager (may be null) and the URL of its MCP proxy (empty
  // when its loopback server does not run), both replaced at once. With a manager, its
  // change hook becomes MarkVornSessionsToolsStale and its tool guard `guard`. Close takes
  // the hook off again.
  void SetVorn(std::shared_ptr<VornConnectorManager> manager, std::string proxy_url, VornToolGuard guard = {});
  // Marks the tools of every live session that has the vorn connector enabled stale; the
  // connector manager runs it after a connection was authorised or disconnected.
  void MarkVornSessionsToolsStale();
  // The base URL of the agents' control endpoints; each session's tool server then gets it as
  // REZAZA_CONTROL_URL with the session's proxy token (unless the vorn binding gives both).
  void SetControlURL(std::string url);

  // ---- Prompts (prompt_road.cpp) ----

  // Starts a turn with a person's text prompt. A prompt that reads "continue" once trimmed is
  // sent silently (neither stored nor counted). Marks the session "processing", stores the
  // prompt, gives the prompt a fresh response channel and hands it to the session's backend;
  // on the Claude path the session reader then reads the answer. Errors: "session not found:
  // <id>"; "failed to save user message to database: %w" (the count is given back, the
  // status stays "processing"); the sandbox refusal and the settings refusal (status
  // "error"); "failed to create client: %w", "failed to connect client: %w", "failed to send
  // query: %w" (status "error"); the Codex and direct-provider paths' errors unchanged.
  // Prompts of one session create at most one agent CLI client: the client decision, its
  // creation and the prompt's write are serialised per session.
  base::Status SendPrompt(std::string_view session_id, std::string_view prompt,
                          std::optional<std::string> user = std::nullopt);
  // The road itself: `store` off sends the prompt silently (loop mode, resumptions).
  // `on_channel`, when given, runs once with the session and the prompt's fresh response
  // channel, after the active-streamer count was reset and before the prompt reaches a
  // backend: a reader that counts itself as a streamer there receives the whole turn.
  using PromptChannelHook = std::function<void(const std::shared_ptr<AgentSession>&, const ResponseChan&)>;
  base::Status sendPromptInternal(std::string_view session_id, std::string_view prompt, bool store,
                                  std::optional<std::string> user, const PromptChannelHook& on_channel = {});
  // A prompt of text and image blocks, always stored (as their JSON array, "[]" when they
  // cannot be encoded). A live client is used as it is; errors as SendPrompt's, with the
  // Codex conversion's error unchanged.
  base::Status SendPromptWithContent(std::string_view session_id, const std::vector<ContentBlock>& blocks,
                                     std::optional<std::string> user = std::nullopt);

  // Seams of neighbouring parts; each replaces the earlier one. Without backends the Codex
  // run and the direct-provider path run on this manager (without model switching's replay
  // and its record of what a prompt sent); without a skill injector
  // no skills are put in and slash commands pass unchanged; without hooks loop mode and
  // automatic hand-off are not consulted.
  void SetPromptBackends(std::shared_ptr<PromptBackends> backends);
  void SetSkillInjector(std::shared_ptr<SkillInjector> injector);
  void SetAutomationHooks(AutomationHooks hooks);
  // The user's stop of the session's loop (the loop hook; nothing without one). "session not
  // found: <id>" for a session that is not live.
  base::Status StopLoop(std::string_view session_id);
  // The project memory injector (null without a repository).
  MemoryInjector* memoryInjector() const { return memory_injector_.get(); }

  // ---- The direct-provider path (direct_run.cpp) ----

  // Takes a prompt over on the direct-provider path: resolves the session's endpoint and
  // key, offers the tools of its tool server (without the session-management tools), puts
  // the system prompt and the stored history (rows below `bound` when it is above 0) in front
  // of the prompt and starts the prompt's run on a task of the manager, which streams chat
  // completions and runs the model's tool calls until it answers without any. Returns at
  // once. Refusals, with the session then "error" and nothing started: "direct provider: no
  // base URL configured for model <model> — configure it in Settings > Providers", the
  // bound of runs at once (kTooManyDirectRuns), "direct provider: the session manager is
  // closed".
  base::Status sendPromptDirect(const std::shared_ptr<AgentSession>& session, const std::string& prompt,
                                std::int64_t bound);
  // Test seam: runs with the label of every message a direct-provider run hands over (its
  // exceptions count as failures of the run); set before sessions run.
  void SetDirectEmitProbeForTesting(std::function<void(std::string_view label)> probe) {
    direct_emit_probe_ = std::move(probe);
  }

  // ---- The Codex run (codex_app.cpp, codex_app.h) ----

  // Takes a prompt of a Codex session: hands it to the session's run while that run accepts
  // (it steers the running turn or starts a new one), else starts a new run on a task of the
  // manager, which first waits for the previous run's end. `sequence` is the stored user
  // message's (0 for none). `cleanup` (may be empty) runs once the inputs are no longer
  // needed. Returns at once; refusals, with the session then "error" and nothing started:
  // the bound of runs at once (kTooManyCodexRuns), "codex provider: the session manager is
  // closed". Everything else is reported by the run.
  base::Status sendPromptCodexInputs(const std::shared_ptr<AgentSession>& session, std::vector<CodexInput> inputs,
                                     std::function<void()> cleanup, std::int64_t sequence);
  // Test seam: runs on the run's task with the method and the parameters' JSON text of every
  // notification of a run's main thread before it is handled; set before sessions run.
  void SetCodexEventProbeForTesting(std::function<void(std::string_view method, std::string_view params)> probe) {
    codex_event_probe_ = std::move(probe);
  }

  // ---- The session reader (session_reader.cpp) ----

  // Re-broadcasts the session's stored assistant messages (up to 10000) through the
  // broadcast-message callback. "failed to fetch messages from database: %w".
  base::Status resendAllMessagesFromDB(std::string_view session_id);
  // Stores `text` as a system message under the next sequence and broadcasts it as a
  // "system"/"notice" message; a notice that cannot be stored is not broadcast.
  void emitSessionNotice(const std::shared_ptr<AgentSession>& session, const std::string& text);
  // Stores the skill files of the user and of `directory`'s project as skills waiting for
  // review.
  void autoDiscoverSkills(const std::string& directory);

  // Test seam: the delays of the reader's follow-up tasks.
  struct ReaderDelays {
    std::chrono::milliseconds silence_warning{std::chrono::minutes(5)};
    std::chrono::milliseconds recovery{std::chrono::seconds(5)};
    std::chrono::milliseconds reload{300};
    std::chrono::milliseconds resume{200};
    // How long a message waits for room on the response channel.
    std::chrono::milliseconds hand_over{kResponseHandOverTimeout};
  };
  void SetReaderDelaysForTesting(ReaderDelays delays) { reader_delays_ = delays; }
  // Test seam: the capacity of the response channels of prompts started from now on.
  void SetResponseQueueCapacityForTesting(std::size_t capacity) { response_capacity_ = capacity; }
  // Test seam: runs on the look's task with the folder ("" for a refresh) before each of the
  // reader's workspace looks; set before sessions run.
  void SetWorkspaceLookProbeForTesting(std::function<void(std::string_view directory)> probe) {
    workspace_look_probe_ = std::move(probe);
  }

  // ---- Agent CLI clients, for the prompt roads ----

  // A context for a new client of the session, under the session context. Ending it
  // (dropping the client, clientExited) ends the client's waiting permission questions when
  // the client's callback was made with it.
  SessionClient newClientContext(const AgentSession& session);
  // A new, unconnected client under `context` (from newClientContext). The git safety
  // environment and the test CLI path are added to `options`. The client is not stored in
  // the session until adoptClient.
  base::Result<SessionClient> newClaudeClient(SessionClient context,
                                              const std::shared_ptr<sdk::claude::types::ClaudeAgentOptions>& options);
  // Connects the client under its own context.
  static base::Status connectClaudeClient(const SessionClient& client);
  // Stores the client as the session's own; a different previous client is ended.
  static void adoptClient(AgentSession& session, const SessionClient& client);
  // Ends a client that was never adopted.
  static void dropClient(const SessionClient& client);
  // The prompt road's new client: made under `context`, connected, adopted by the session,
  // which then remembers `trust_key`. A failure marks the session "error"; `caller` names the
  // road in the log lines.
  base::Result<std::shared_ptr<sdk::claude::Client>> startPromptClient(
      const std::shared_ptr<AgentSession>& session, SessionClient context,
      const std::shared_ptr<sdk::claude::types::ClaudeAgentOptions>& options, const std::string& trust_key,
      std::string_view caller);
  // The client's CLI ended (its stream closed): ends the client's context, so every
  // permission question it still waits on is denied and leaves the pending table.
  static void clientExited(AgentSession& session, const std::shared_ptr<sdk::claude::Client>& client);
  // The option assembly of the reload road; `model_name` is the session's stored model name.
  std::shared_ptr<sdk::claude::types::ClaudeAgentOptions> buildSDKOptions(const SessionOptions& options,
                                                                          const std::optional<std::string>& session_id,
                                                                          std::string_view model_name = "");
  // The two permission callbacks (permission_callback.cpp): the standard one and the one of
  // the text prompt road. Both hold the session weakly. `client_life` is the context of the
  // client the callback is made for (newClientContext): its end counts as the end of the
  // client's context, as the context the driver hands the callback does.
  sdk::claude::types::CanUseToolFunc createPermissionCallback(const std::shared_ptr<AgentSession>& session,
                                                              std::string session_id,
                                                              base::ContextPtr client_life = nullptr);
  sdk::claude::types::CanUseToolFunc createPromptPermissionCallback(const std::shared_ptr<AgentSession>& session,
                                                                    std::string session_id,
                                                                    base::ContextPtr client_life = nullptr);
  // The trust decision of the options' working folder ("no_config" without one).
  workspacetrust::Status workspaceTrustForOptions(const SessionOptions& options);
  // The folder-trust checker over the session store's database, made on first use; shared
  // by every session and the workspace-trust routes.
  workspacetrust::Checker& trustChecker();
  static void applyRTKHook(sdk::claude::types::ClaudeAgentOptions& options, std::optional<bool> enable);
  void injectConnectorCredentials(sdk::claude::types::ClaudeAgentOptions& options, const std::string& session_id,
                                  const SessionOptions& session_options);
  static bool isYOLOMode(std::string_view mode);

  // The credential proxy (null: none), published by the server's set-up once it runs;
  // every launch and resolution after this reads it. Safe from any thread.
  void SetProviderProxy(std::shared_ptr<credproxy::Server> proxy);
  // The credential proxy's resolver: the real upstream of a live session's request of API
  // family `kind`. "openai" for a Codex session: resolveCodexConfig's key, its base URL or
  // the public OpenAI "/v1" root, bearer. "anthropic" for any other session: the Claude
  // credentials' key, the effective upstream, bearer or X-Api-Key. Anything else (not a
  // UUID, no such live session, the other family, no key) fails with "no provider
  // credentials for this session". Holds the read lock only to copy the session's options.
  base::Result<credproxy::Upstream> ResolveProviderUpstream(const base::ContextPtr& ctx, std::string_view session_id,
                                                            credproxy::Kind kind);

  // Test seams: the CLI every new client runs, and the permission bounds.
  void SetCLIPathForTesting(std::string path);
  // The tool server that the agent CLIs' registration names and the direct-provider path
  // starts, in place of this program's own "mcp-server"; set before sessions run.
  void SetToolServerCommandForTesting(std::string command, std::vector<std::string> args);
  void SetPermissionTimeoutsForTesting(PermissionTimeouts timeouts) { timeouts_ = timeouts; }

  // Stores every message row handed to the store so far and stops the write-behind queue.
  // Also stops the retention job and every live session's work (contexts and clients), so
  // that no callback of a session outlives the manager, and waits for the session-update
  // callbacks already handed to the executor; none starts after it. Idempotent; the
  // destructor calls it.
  void Close();

 private:
  friend std::unique_ptr<SessionManager> NewSessionManager(Config, database::sql::Pool, database::Repository*,
                                                           const connectors::ConnectorKey*);
  friend std::unique_ptr<SessionManager> NewSessionManagerForTesting(Config, std::shared_ptr<SessionStorage>,
                                                                     database::Repository*);
  friend struct SessionManagerTestAccess;
  friend struct SessionAutomationAccess;  // handover, tool guard (session_automation_access.h)

  SessionManager(Config config, std::shared_ptr<SessionStorage> storage, database::sql::Pool db,
                 database::Repository* repo, const connectors::ConnectorKey* key);

  // Construction and lookup.
  base::Status loadSessionsFromDB();
  // The live session; the caller holds mu_.
  base::Result<std::shared_ptr<AgentSession>> getSessionLocked(std::string_view session_id);
  std::vector<std::shared_ptr<AgentSession>> getAllAgentSessions();
  std::shared_ptr<const connectors::ConnectorKey> connectorKey() const;

  // Senders.
  void broadcastSessionUpdate(const std::shared_ptr<AgentSession>& session);
  void invokeBroadcastMessageCallback(const std::string& session_id, const sdk::claude::types::MessagePtr& message);
  void broadcastToSessionConns(const std::string& session_id, const base::json::Value& value);

  // The response channel (session_response.cpp).
  static void swapResponseChan(AgentSession& session, std::size_t capacity = kResponseQueueCapacity);
  // The start of a prompt's turn, shared by the text and the structured prompt: under the
  // manager's lock the session becomes "processing" (error and interruption mark cleared)
  // and, when the prompt is stored, takes the next sequence number; the options and model
  // are copied out.
  struct PromptTurnStart {
    std::int64_t sequence = 0;
    SessionOptions options;
    std::string stored_model;
    // What the session was before, for a prompt refused before it reached the agent.
    SessionStatus previous_status;
    std::optional<std::string> previous_error;
  };
  PromptTurnStart beginPromptTurn(AgentSession& session, bool store);
  // A prompt whose message could not be stored: its sequence number is given back, the
  // status and error it replaced are put back (unless something else changed them since)
  // and announced; returns the refusal.
  base::Status refuseUnsavedPrompt(const std::shared_ptr<AgentSession>& session, const PromptTurnStart& start,
                                   const base::Error& saved);
  // A fresh response channel for the prompt, with the streamer and missed-message counts
  // reset; `road` ends the stale-count warning.
  void renewPromptChannel(AgentSession& session, std::string_view road);
  // Hands `message` to the session's response channel, waiting at most the hand-over bound.
  // With `run`, the message belongs to a run of that context (a direct-provider or Codex
  // run): once it has ended (an interruption, the session's end) nothing is handed over.
  HandOver sendResponse(AgentSession& session, const sdk::claude::types::MessagePtr& message,
                        const base::ContextPtr& run = nullptr);
  static void logDroppedResponse(const AgentSession& session, std::string_view item, HandOver outcome);
  static bool gitRefreshDue(const AgentSession& session);

  // Workspace tracking (session_workspace.cpp): inspects `directory` with git and, when the
  // result differs from the session's workspace or branch, stores it, persists the state and
  // broadcasts the update.
  void observeSessionWorkspace(const std::shared_ptr<AgentSession>& session, const std::string& directory);
  // The same look (or, for an empty `directory`, RefreshGitBranch) made later on a task of
  // the manager, for the session reader, whose messages must not wait for git. Looks of one
  // session run one at a time in the order asked; a folder asked for replaces the look that
  // waits, a refresh asked for while a look waits is that look. Where no task can start (the
  // kMaxFollowUpTasks bound), the look is made at once on the caller's thread.
  void observeSessionWorkspaceLater(const std::shared_ptr<AgentSession>& session, std::string directory);
  // The task of observeSessionWorkspaceLater: the session's waiting looks until none waits.
  void runWorkspaceLooks(const std::shared_ptr<AgentSession>& session);

  // Lifecycle steps (session_lifecycle.cpp).
  void applyConfigDefaults(SessionOptions& options);
  void autoEnableConnectors(const std::string& session_id, const std::vector<std::string>& slugs);
  struct WorktreeRef {
    std::string session_id;
    std::string worktree_id;
    std::string worktree_path;
  };
  void cleanupSessionWorktree(const WorktreeRef& worktree);
  std::shared_ptr<AgentSession> restoreSession(const SessionMetadata& row, SessionOptions options);
  base::Result<std::shared_ptr<AgentSession>> createNewSession(const std::string& session_id, SessionOptions options);
  // The project of a new session: its explicit project id, else the active project stored
  // with exactly its working directory as path, else none. Never fails: a failed lookup is
  // logged and answers none.
  std::optional<std::string> detectOrCreateProject(const SessionOptions& options);
  // Stops a session's work under the manager's write lock: cancels its context and takes its
  // clients out, to be closed after the lock is released.
  struct Stopped {
    std::shared_ptr<sdk::claude::Client> client;
    std::shared_ptr<DirectMCPClient> direct;
  };
  Stopped stopSessionLocked(AgentSession& session);
  static void closeStopped(std::vector<Stopped>& stopped);
  void runCleanup();
  void cleanupLoop(const std::shared_ptr<base::Channel<char>>& stop);

  // Permission callbacks (permission_callback.cpp).
  static sdk::claude::types::PermissionResult permissionResult(std::string_view tool_name, std::string_view request_id,
                                                               const PermissionResponse& response);
  RuleMatch matchSessionAlwaysAllow(std::string_view tool_name, const base::json::Value& input,
                                    std::string_view session_id);
  base::ContextPtr sessionContext(const AgentSession& session);

  // Options (cli_options.cpp).
  std::shared_ptr<VornBinding> vornBinding() const;
  std::string withVornHint(std::string prompt, const std::string& session_id);
  // The vorn steps (session_vorn.cpp), through the installed binding.
  bool vornEnabled(const std::string& session_id);
  bool skipLegacyVornEnv(std::string_view slug);
  void bindVornAtCreate(const std::string& session_id, std::optional<std::int64_t> connection_id);
  // The own tool server's variables for a session: REZAZA_SESSION_ID and REZAZA_APPS_TOKEN,
  // the vorn proxy's variables, and the control endpoints' URL with the session's proxy
  // token while those run. None for the nil or an empty id.
  std::optional<std::map<std::string, std::string>> rezazaToolsEnv(const std::string& session_id);
  // The Claude CLI's registration of the tool server: {"mcpServers": {"rezaza-tools":
  // {"args": ["mcp-server"], "command": <own executable>, "env": {...}}}}, "env" left out
  // when there are no variables.
  base::json::Value rezazaToolsMCPConfig(const std::string& session_id);
  // The Codex thread configuration's base: {"mcp_servers": {"rezaza-tools": {"command",
  // "args", "env" (only when not empty)}}}; null for none.
  base::json::Value codexRezazaToolsConfig(const AgentSession& session);

  // The direct-provider path's tools, history and prompt (direct_tools.cpp).
  // The session's tool-server client: the cached one while it is connected and the
  // session's tools did not change, else a new one started and connected under the
  // session's context; null when the server does not start or answer (a warning only).
  std::shared_ptr<DirectMCPClient> getOrCreateDirectMCPClient(const std::shared_ptr<AgentSession>& session);
  // The environment of that tool server: this process's minus the provider credentials,
  // then the session's tool-server variables.
  std::vector<std::string> directToolServerEnv(const std::string& session_id);
  // The session's newest 200 user and assistant rows (below `bound` when it is above 0) as
  // chat messages, oldest first, tool uses as tool calls followed by their tool messages.
  base::Result<std::vector<llmclient::ChatMessage>> buildDirectConversationHistory(const std::string& session_id,
                                                                                   std::int64_t bound);
  // The session's own system prompt in front of the default prompt (with the vorn hint),
  // or the default prompt alone for a missing or placeholder prompt.
  std::string buildDirectSystemPrompt(const std::shared_ptr<AgentSession>& session,
                                      const std::vector<llmclient::Tool>& tools);
  // One prompt's run on a backend other than the Claude CLI: the session and the context the
  // run started with. Once that context has ended (an interruption put a fresh one in the
  // session, or the session ended) the run asks nothing more of anyone and reports nothing.
  struct BackendRun {
    std::shared_ptr<AgentSession> session;
    base::ContextPtr ctx;
  };
  // The run task of a direct-provider prompt (direct_run.cpp): the loop, then the turn's end
  // (status, store, broadcast, the recovery of messages the response channel missed, loop
  // mode), unless the run's context ended first.
  void runDirectTask(const BackendRun& run, const std::shared_ptr<llmclient::Client>& chat,
                     const std::shared_ptr<DirectMCPClient>& tools_client, const std::vector<llmclient::Tool>& tools,
                     std::vector<llmclient::ChatMessage> conversation);
  // At most kMaxDirectToolIterations streamed completions, each followed by the model's tool
  // calls in slot order; returns once the model answers without tool calls. Errors: "chat
  // completion stream failed: %w", "stream error: %w" (a broken answer, a tool call the
  // answer could not carry), the answer not stored (kAnswerNotSaved), "max tool loop
  // iterations (200) exceeded", the run context's error once it ended.
  base::Status runDirectToolLoop(const BackendRun& run, const llmclient::Client& chat,
                                 const std::shared_ptr<DirectMCPClient>& tools_client,
                                 const std::vector<llmclient::Tool>& tools,
                                 std::vector<llmclient::ChatMessage>& conversation);
  // Whether one tool call of a direct-provider run may run (permission_callback.cpp): the
  // skip flag, "allow-all", the session's always-allow rules, else the user's answer through
  // the session's permission queue (none without a WebSocket; the queue and answer bounds of
  // PermissionTimeouts; the end of the run's context denies).
  bool checkDirectToolPermission(const BackendRun& run, const std::string& tool_name,
                                 const base::json::Value& arguments);
  // The messages of a run on a backend other than the Claude CLI (direct_emitters.cpp), in
  // the agent CLI's kinds, handed to the session's response channel; the text and the tool
  // use are also stored under the session's next sequence number. Nothing once the run's
  // context has ended; a message the channel did not take is counted as missed.
  void sendDirectTextMessage(const BackendRun& run, const std::string& text);
  void sendDirectToolUse(const BackendRun& run, const std::string& tool_use_id, const std::string& name,
                         const base::json::Value& input);
  void sendDirectToolResult(const BackendRun& run, const std::string& tool_use_id, const std::string& content,
                            bool is_error);
  void sendDirectResultMessage(const BackendRun& run, base::Clock::time_point start, std::int64_t turns,
                               const std::optional<llmclient::Usage>& usage);
  void sendDirectError(const BackendRun& run, const base::Error& err);
  // Stores (with `store`) and hands over one message; `label` names it in the log lines,
  // after `persist_failure` in the line of a failed store.
  void emitBackendMessage(const BackendRun& run, const sdk::claude::types::MessagePtr& message,
                          std::string_view label, bool store,
                          std::string_view persist_failure = "Direct provider: Failed to persist");
  // The Codex model provider's key and URL of the session (codex_provider.h) over this
  // manager's provider rows; the options are read under the read lock.
  CodexConfig resolveCodexConfig(const AgentSession& session);
  // The Codex path's delivery (direct_emitters.cpp): each emit in order through the emitters
  // above (text, tool use, tool result) and sendCodexThinking; no other kind is sent.
  void applyCodexEmits(const BackendRun& run, const std::vector<codexEmit>& emits);
  // One thinking message, stored under the next sequence number and handed over as the text
  // message is.
  void sendCodexThinking(const BackendRun& run, const std::string& text);
  // The Codex run's sub-agent tracker (codex_subagents.h) speaks through the emitters and
  // the subagent callback.
  friend class codexSubagents;
  // The run task of a Codex run: waits for `previous` (the session's earlier run, may be
  // null) to end, runs runCodexApp unless the run's context ended already, then settles the
  // session (codex_app.cpp).
  void runCodexTask(const std::shared_ptr<AgentSession>& session, const std::shared_ptr<CodexRun>& run,
                    const std::shared_ptr<CodexRun>& previous, codexSubmission first, std::int64_t sequence);
  // One run against one app server: start, thread, first turn, then the notifications until
  // a turn completes with nothing pending (no error) or the run fails.
  base::Status runCodexApp(const std::shared_ptr<AgentSession>& session, const std::shared_ptr<CodexRun>& run,
                           std::vector<CodexInput> inputs, std::int64_t sequence);
  // Stores `thread_id` as the session's Codex thread and clears a pending history replay;
  // nothing for an empty id or the one stored. A failed store is logged.
  void rememberCodexThread(const std::shared_ptr<AgentSession>& session, const std::string& thread_id);
  // Forgets a thread the app server would not resume, and asks the next thread to carry the
  // history once when the session has messages.
  void forgetCodexThread(const std::shared_ptr<AgentSession>& session);
  // The Codex session's context usage (codex_context_usage.cpp): the current run's report
  // for the session's thread, else the last token count of the thread's rollout file, else
  // an answer with the model name alone.
  sdk::claude::ContextUsageResponse getCodexContextUsage(const AgentSession& session);
  // Re-broadcasts the session's stored messages after the reader's recovery delay, on a task
  // of the manager, then its state; `failed` logs a failed re-broadcast.
  void scheduleMessageRecovery(const std::shared_ptr<AgentSession>& session,
                               std::function<void(const base::Error&)> failed);
  // The provider credentials of launches (provider_proxy.h) over this manager's rows,
  // settings and proxy slot; `model_name` is the session's stored model name.
  ProviderSources providerSources() const;
  std::string providerAPIKey(std::string_view provider_id);
  std::string providerBaseURL(std::string_view provider_id);
  std::shared_ptr<credproxy::Server> providerProxy() const;
  void applyClaudeProviderAuth(sdk::claude::types::ClaudeAgentOptions& options, const SessionOptions& session_options,
                               std::string_view model_name, const std::string& session_id);
  // The extra environment entries and base URL of a Codex launch of the session
  // `session_id` with the key and base URL of resolveCodexConfig: appended after the
  // process environment (a later entry wins), the base URL used in the thread
  // configuration.
  CodexLaunchCredentials codexProviderEnv(const std::string& api_key, const std::string& base_url,
                                          const std::string& session_id);
  // The per-session settings document of the CLI; the manager writes none yet.
  base::Status applyClaudeSessionSettings(sdk::claude::types::ClaudeAgentOptions& options,
                                          const SessionOptions& session_options);

  // Recording (session_recording.cpp).
  SessionMetadata sessionToMetadata(const Session& session) const;
  base::Status saveSessionToDB(const AgentSession& session);
  base::Status updateSessionInDB(const Session& session);
  void persistSessionState(AgentSession& session);
  base::Status saveMessageToDB(std::string_view session_id, std::int64_t sequence, std::string_view role,
                               std::string content, std::string thinking,
                               const std::optional<base::json::Value>& tool_uses,
                               std::optional<std::string> user_id, std::optional<std::string> model_name);
  // Stores what an agent CLI message contributes; true only when an assistant row was
  // handed to the store under `sequence`. A result message fails (kAnswerNotSaved) when the
  // turn's rows could not be stored.
  base::Result<bool> persistSDKMessage(std::string_view session_id, std::int64_t sequence,
                                       const sdk::claude::types::MessagePtr& message);
  static std::vector<sdk::claude::types::MessagePtr> reconstructMessagesForBroadcast(
      const std::vector<MessageRecord>& records);
  // Waits until every queued message row is stored; the first failure since the last call.
  base::Status flushMessages();

  // The prompt road (prompt_road.cpp).
  base::Status failPrompt(const std::shared_ptr<AgentSession>& session, base::Error err);
  // Status "error" with `message` as the error text, under the write lock.
  void markSessionError(AgentSession& session, const std::string& message);
  // The status a run that ended by itself leaves: "error" with the failure's text, else
  // "idle", and the update time. The caller holds the write lock.
  static void settleRunEndLocked(AgentSession& session, const base::Error* failure);
  base::Status sendClaudeText(const std::shared_ptr<AgentSession>& session, const std::string& prompt,
                              std::int64_t sequence, const std::string& model, const SessionOptions& options);
  base::Status sendClaudeContent(const std::shared_ptr<AgentSession>& session, const std::vector<ContentBlock>& blocks,
                                 std::int64_t sequence, const std::string& model, const SessionOptions& options);
  // The steps of the Claude path's option assembly after the system prompt.
  base::Status finishClaudeOptions(const std::shared_ptr<AgentSession>& session, sdk::claude::types::ClaudeAgentOptions& o,
                                   const SessionOptions& options, const std::string& claude_session_id);
  std::string textSystemPrompt(const std::string& session_id, const SessionOptions& options,
                               const std::vector<std::string>& skills);
  // The slash-command rule: the text sent to the CLI, with `skills` extended by the skill.
  std::string rewriteSlashCommand(const std::string& session_id, const std::string& prompt,
                                  const SessionOptions& options, std::vector<std::string>& skills);
  // The direct-path decisions of direct_provider.h over this manager's rows and settings.
  bool shouldUseDirectProvider(const SessionOptions& options, const std::string& stored_model);
  DirectProviderConfig resolveDirectProviderConfig(const SessionOptions& options, const std::string& stored_model);
  // Removes the permission strings that rule validation refuses from the folder's
  // settings.local.json, as the program's own write.
  void pruneLegacySettingsPermissions(const SessionOptions& options);
  workspacetrust::Status prepareWorkspaceTrust(const std::shared_ptr<AgentSession>& session,
                                               const SessionOptions& options, std::string& trust_key);
  std::shared_ptr<sdk::claude::Client> reusableClaudeClient(AgentSession& session);
  std::shared_ptr<PromptBackends> promptBackends() const;

  // Model switching (model_switch.cpp, model_switch_context.cpp).
  friend class SessionPromptBackends;
  // How the record runs: "codex", "claude-sdk" or "direct". The caller holds mu_ or owns the
  // record.
  ExecutionPath resolveExecutionPath(const Session& session);
  // The session's pending-replay flag, under the read lock.
  bool historyReplayPending(const AgentSession& session);
  // The stored conversation below `before_sequence` (all of it for 0 or less) framed for the
  // first prompt of a new backend; "" when there is none or it cannot be read (a warning).
  std::string historyReplayPrefix(const std::string& session_id, std::int64_t before_sequence);
  // The transcript of those rows within `budget` bytes (the newest entry always whole, the
  // older ones dropped oldest first and counted in a header line) and the number of entries
  // kept. Reads newest first and stops once the budget is spent.
  base::Result<std::pair<std::string, int>> buildConversationTranscript(const std::string& session_id,
                                                                        std::int64_t before_sequence,
                                                                        std::size_t budget);
  // Stores the switched record, its notice (a system message under the record's
  // MessageCount) and the switch's record in one transaction; the notice's new id.
  base::Result<std::string> persistModelSwitch(const Session& record, const std::string& notice,
                                               std::string_view mode);
  // Stores the preview of what the next prompt will carry on the switch's record, while it
  // has none; failures are logged.
  void previewModelSwitchContext(const std::string& session_id, std::string_view mode, std::int64_t before_sequence,
                                 const std::string& message_id);
  // Makes `context` the final context of the session's latest switch below
  // `before_sequence`, while that holds nothing or a preview and carries a context; failures
  // are logged.
  void captureModelSwitchContext(const std::string& session_id, std::int64_t before_sequence,
                                 const std::string& context, std::string_view format);
  std::shared_ptr<SkillInjector> skillInjector() const;
  AutomationHooks automationHooks() const;

  // The session reader (session_reader.cpp). Its source gives the next turn's queue; the
  // consumer it is handed may take that turn's messages on the thread that sends them (the
  // reader's TurnHand).
  using ResponseSource = std::function<std::shared_ptr<base::Channel<sdk::claude::types::MessagePtr>>(
      const base::ContextPtr&, const std::shared_ptr<sdk::claude::TurnConsumer>&)>;
  void startSessionReader(const std::shared_ptr<AgentSession>& session,
                          const std::shared_ptr<sdk::claude::Client>& client, ResponseSource source);
  void runSessionReader(const base::ContextPtr& ctx, const std::shared_ptr<AgentSession>& session,
                        const std::shared_ptr<sdk::claude::Client>& client, const ResponseSource& source);
  struct TurnRead {
    bool saw_result = false;
    bool received = false;
    std::optional<base::Error> stream_error;  // the CLI broke the turn off (died, unreadable line)
    std::optional<base::Error> save_error;    // the turn's rows could not be stored at its end
  };
  TurnRead readTurn(const base::ContextPtr& ctx, const std::shared_ptr<AgentSession>& session,
                    base::Channel<sdk::claude::types::MessagePtr>& turn, TurnHand& hand);
  void completeTurn(const std::shared_ptr<AgentSession>& session);
  // A turn the CLI broke off: its client is closed and the session is "error".
  void failTurn(const std::shared_ptr<AgentSession>& session, const std::shared_ptr<sdk::claude::Client>& client,
                const base::Error& err);
  // The bound of live agent CLIs (session_idle_clients.cpp): admits one more start for
  // `session` (whose own CLI, being replaced, is not counted) or refuses with kTooManyCLIs;
  // an admitted start ends with releaseCLIStart once its client was adopted or dropped.
  base::Status admitCLIStart(const AgentSession& session);
  void releaseCLIStart();
  // Ends the agent CLIs of sessions idle for Config::CLIIdleSeconds; the task that does so
  // every little while runs on the manager's task set.
  void closeIdleClients();
  void startIdleClientSweep();
  // A turn whose answer could not be stored: the session is "error" and its connections
  // hear why; the client stays (the rows wait in the write queue).
  void failTurnUnsaved(const std::shared_ptr<AgentSession>& session, const base::Error& err);
  // Whether `session` is still the live session of its id; the caller holds mu_.
  bool isLiveLocked(const AgentSession& session);
  // Hands `message` to the subagent callback with the session id and the parent tool-use id
  // ("" for the session's own message), without the callback's lock held; dropped when no
  // callback is set. An exception of the callback is logged.
  void invokeSubagentCallback(const std::string& session_id, const std::string& parent_tool_use_id,
                              const sdk::claude::types::MessagePtr& message);
  // Subagent traffic (subagent_routing.cpp): true when the message belongs to a subagent or
  // is a task event and so leaves the parent's stream.
  bool routeSubagentTraffic(const std::shared_ptr<AgentSession>& session, const sdk::claude::types::MessagePtr& message);
  // Workspace tracking of one message: true when the workspace may have moved unseen. With
  // kLater the folder a message names is inspected by observeSessionWorkspaceLater.
  enum class WorkspaceLook { kNow, kLater };
  bool observeWorkspaceMessage(const std::shared_ptr<AgentSession>& session,
                               const sdk::claude::types::MessagePtr& message, WorkspaceLook look = WorkspaceLook::kNow);
  // Runs `fn` after `delay` on a task of the manager's own, unless the manager closes first.
  // Returns false (and drops `fn`) when kMaxFollowUpTasks are waiting already.
  bool runLater(std::chrono::milliseconds delay, std::function<void()> fn);
  // Runs `fn` on a task of the manager's own; false once the manager closes (or, for a
  // follow-up, while kMaxFollowUpTasks wait).
  bool spawnTask(std::function<void()> fn, bool follow_up);
  // Waits `delay`; false when the manager closed first.
  bool waitUnlessClosed(std::chrono::milliseconds delay);
  // Joins the finished reader and follow-up tasks.
  void reapTasks();
  // Refuses new tasks, ends the waiting follow-ups and joins every task. The sessions'
  // contexts must be cancelled first, so that the readers end.
  void stopTasks();

  base::RWMutex mu_;  // Guards sessions_ and the Session fields of live sessions.
  std::map<std::string, std::shared_ptr<AgentSession>, std::less<>> sessions_;

  const Config config_;
  std::shared_ptr<SessionStorage> storage_;  // null: no store
  database::sql::Pool db_;
  database::Repository* repo_ = nullptr;  // may be null

  base::RWMutex callback_mu_;  // Guards the two below.
  SessionUpdateCallback session_update_callback_;
  bool updates_closed_ = false;  // set by Close: no session update is handed on after it
  // Session updates handed to the executor and not yet returned; Close waits for them, as
  // the callback reaches into the front that owns this manager.
  base::WaitGroup update_calls_;
  base::RWMutex broadcast_message_mu_;
  BroadcastMessageCallback broadcast_message_callback_;
  base::RWMutex broadcast_to_session_callback_mu_;
  BroadcastToSessionCallback broadcast_to_session_callback_;
  base::RWMutex subagent_callback_mu_;
  std::shared_ptr<const SubagentTrafficCallback> subagent_callback_;  // shared: no copy per message
  base::RWMutex ask_user_question_mu_;
  AskUserQuestionHandler ask_user_question_;

  std::atomic<std::shared_ptr<const connectors::ConnectorKey>> connector_encryption_key_;

  // Message rows on their way to the store; null without a store.
  std::unique_ptr<MessageWriteQueue> message_queue_;

  PermissionTimeouts timeouts_;
  std::atomic<std::shared_ptr<VornBinding>> vorn_;
  std::atomic<std::shared_ptr<VornConnectorManager>> vorn_manager_;  // whose change hook is ours
  std::atomic<std::shared_ptr<const std::string>> control_url_;
  // The provider proxy slot: the running credential proxy, or null.
  std::atomic<std::shared_ptr<credproxy::Server>> provider_proxy_;
  std::string cli_path_for_testing_;  // set before sessions run
  // The direct path's tool server when not this program's "mcp-server"; set before sessions run.
  std::string tool_server_command_;
  std::vector<std::string> tool_server_args_;
  std::function<void(std::string_view)> direct_emit_probe_;  // set before sessions run
  std::function<void(std::string_view)> workspace_look_probe_;  // set before sessions run
  std::atomic<std::size_t> direct_runs_{0};  // direct-provider runs whose task has not ended
  std::function<void(std::string_view, std::string_view)> codex_event_probe_;  // set before sessions run
  std::atomic<std::size_t> codex_runs_{0};  // Codex runs whose task has not ended

  std::unique_ptr<MemoryInjector> memory_injector_;  // null without a repository
  // What runs without installed backends: the direct-provider path on this manager.
  const std::shared_ptr<PromptBackends> engine_backends_ = EnginePromptBackends(*this);
  base::RWMutex seams_mu_;  // Guards the three below.
  std::shared_ptr<PromptBackends> backends_;
  std::shared_ptr<SkillInjector> skill_injector_;
  AutomationHooks automation_;
  ReaderDelays reader_delays_;  // set before sessions run
  std::size_t response_capacity_ = kResponseQueueCapacity;  // set before sessions run

  std::mutex create_mu_;  // Serialises CreateSession (its git work runs without mu_).

  // Agent CLI starts admitted under Config::MaxLiveCLIs and not yet adopted by their
  // session. Taken before mu_, never under it.
  std::mutex cli_starts_mu_;
  std::size_t cli_starts_ = 0;

  std::once_flag trust_once_;
  std::unique_ptr<workspacetrust::Checker> trust_;

  // The readers' and follow-up tasks. Ended by Close: it cancels tasks_ctx_ and the
  // sessions' contexts, then joins them all.
  std::pair<base::ContextPtr, base::CancelFunc> tasks_life_ = base::WithCancel(base::Background());
  std::mutex tasks_mu_;  // Guards the five below.
  bool tasks_closed_ = false;
  std::size_t follow_ups_ = 0;
  std::uint64_t next_task_ = 0;
  std::map<std::uint64_t, base::Task> tasks_;
  std::vector<std::uint64_t> finished_tasks_;

  std::mutex cleanup_mu_;  // Guards the three below.
  bool cleanup_running_ = false;
  // The job's stop signal; closed by a stop and replaced, so a later start runs again.
  std::shared_ptr<base::Channel<char>> cleanup_stop_;  // made by the constructor
  base::Task cleanup_task_;  // Last: joined before the members it uses go away.
};

// The manager over the shared connection pool, with the optional repository (avatar
// lookups) and the connector key that opens provider keys in stored options (may be null,
// then set later with SetConnectorEncryptionKey). Loads the stored sessions that have not
// ended; a failed load is logged as a warning and the manager is returned all the same.
std::unique_ptr<SessionManager> NewSessionManager(Config config, database::sql::Pool db, database::Repository* repo,
                                                  const connectors::ConnectorKey* key = nullptr);
// The same over any store (null for none); message rows are then stored one by one.
std::unique_ptr<SessionManager> NewSessionManagerForTesting(Config config, std::shared_ptr<SessionStorage> storage,
                                                            database::Repository* repo = nullptr);

}  // namespace rezaza::server::agents
