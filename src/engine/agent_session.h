// One live agent session: its `Session` record and its running state (context, agent CLI
// client, channels, per-concern locks and counters).
//
// Threads: the `Session` fields (status, counters, options, times) are guarded by the
// session manager's lock, not by the session. The running state is grouped below by the
// lock that guards it; each concern has its own lock so that none waits for another, and
// none of these locks is held while the manager's lock is requested (the manager's lock
// comes first; the one exception is `db_write_mu`, see session_recording.cpp). Channels are
// safe by themselves. The session's methods may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "sdk/claude/client.h"
#include "sdk/claude/types/json_value.h"
#include "sdk/claude/types/messages.h"
#include "git/git_status_subscriber.h"
#include "engine/permission_messages.h"
#include "engine/response_chan.h"
#include "base/rw_mutex.h"
#include "engine/session_records.h"
#include "engine/user_question_types.h"

namespace rezaza::server::agents {

// Capacity of each of a session's permission and question queues.
inline constexpr std::size_t kSessionQueueCapacity = 10;

// Kinds that belong to the question flow, the direct-provider path and Codex; their owners
// define them.
struct UserQuestionRequest;
class DirectMCPClient;
struct CodexRun;
class ResponseRelay;

// A workspace-changing tool call in flight.
struct WorkspaceTool {
  std::string Name;
  std::string Path;
};

class AgentSession : public Session, public Subscriber {
 public:
  // A live session for `record`, set up as every new or restored session: a fresh context
  // under the process's background context, an empty response channel of
  // kResponseQueueCapacity, empty queues of kSessionQueueCapacity, empty pending tables, no
  // WebSocket, no client.
  explicit AgentSession(Session record);
  ~AgentSession() override;
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;

  // The permission forwarder mark: Start returns false when one runs already, otherwise
  // marks it and returns true; Stop clears it.
  bool StartPermissionForwarder();
  void StopPermissionForwarder();
  void SetWebSocketConnected(bool connected);
  bool IsWebSocketConnected() const override;
  // The session's agent CLI client, or null while none runs.
  std::shared_ptr<sdk::claude::Client> GetClient();
  // Answers every pending permission question with a denial ("WebSocket connection lost")
  // offered without waiting, and empties the table; a full answer slot drops the denial.
  void CleanupPendingPermissions();
  // The questions waiting for an answer, oldest first (user_questions.cpp).
  std::vector<UserQuestionMessage> pendingQuestionMessages();
  // Whether the pending question may be answered only by a signed-in user; false for an
  // id that is not pending.
  bool questionRequiresUser(const std::string& question_id);
  // Installs the function that receives git status for the session's connection.
  void SetGitStatusCallback(std::function<void(const GitStatusData&)> callback);

  // Subscriber of project git watchers.
  std::string GetID() const override;
  // The session's project, or "" (read without the manager's lock: it is set at creation).
  std::string GetProjectID() const override;
  // Passes the status to the git-status callback when a WebSocket is attached.
  void OnGitStatusUpdate(const GitStatusData& status) override;

  // ---- Running state, grouped by guard ----

  // Replaced only under the manager's write lock.
  base::ContextPtr ctx;
  base::CancelFunc cancel;

  // Guards response_chan and response_relay (shared for a hand-over, exclusive for a swap).
  base::RWMutex resp_mu;
  ResponseChan response_chan;
  // The streaming step of response_chan's streaming task, when it offers one (see
  // response_relay.h); null otherwise.
  std::shared_ptr<ResponseRelay> response_relay;

  // Queues; safe by themselves.
  std::shared_ptr<base::Channel<std::shared_ptr<PermissionRequest>>> permission_req_chan;
  std::shared_ptr<base::Channel<PermissionResponse>> permission_resp_chan;
  std::shared_ptr<base::Channel<std::shared_ptr<UserQuestionRequest>>> question_req_chan;

  std::mutex perm_mu;  // Guards pending_permissions.
  std::map<std::string, PermissionResponseChan> pending_permissions;

  // Both entries of a question exist exactly while someone waits for its answer.
  std::mutex question_mu;  // Guards the two question tables.
  std::map<std::string, std::shared_ptr<base::Channel<std::shared_ptr<const UserQuestionAnswer>>>> pending_questions;
  std::map<std::string, UserQuestionMessage> pending_question_data;

  std::mutex question_forwarder_mu;  // Guards question_forwarder_running.
  bool question_forwarder_running = false;

  std::mutex perm_forwarder_mu;  // Guards perm_forwarder_running.
  bool perm_forwarder_running = false;

  mutable std::mutex ws_conn_mu;  // Guards ws_connected.
  bool ws_connected = false;

  std::mutex mu;  // Guards client, client_ctx and client_cancel.
  std::shared_ptr<sdk::claude::Client> client;
  // The context the client was made and connected under (a child of ctx) and its end. The
  // context is kept here because a cancel function holds its context only weakly.
  base::ContextPtr client_ctx;
  base::CancelFunc client_cancel;

  std::mutex pending_reload_mu;  // Guards pending_reload.
  bool pending_reload = false;

  std::mutex interruption_mu;  // Guards interruption_saved.
  bool interruption_saved = false;

  std::mutex subscribed_projects_mu;  // Guards subscribed_projects.
  std::set<std::string> subscribed_projects;

  std::mutex git_status_callback_mu;  // Guards git_status_callback.
  std::function<void(const GitStatusData&)> git_status_callback;

  std::mutex auto_handoff_mu;  // Guards auto_handoff_triggered.
  bool auto_handoff_triggered = false;

  // Streaming tasks reading response_chan, and messages that failed to reach one.
  std::atomic<std::int32_t> active_streamer_count{0};
  std::atomic<std::int32_t> missed_message_count{0};

  std::mutex direct_mcp_mu;  // Guards direct_mcp_client.
  std::shared_ptr<DirectMCPClient> direct_mcp_client;

  // The tool set changed: rebuild the CLI client / the direct-provider MCP client first.
  std::atomic<bool> claude_tools_stale{false};
  std::atomic<bool> direct_tools_stale{false};

  // Used by the prompt road only.
  std::string trust_key;
  std::string trust_notice_key;

  // Tool calls that may change folders, awaiting their results: tool-use id → call. Guarded
  // by the manager's mu_; emptied when a turn's reader ends and on interrupt.
  std::map<std::string, WorkspaceTool> workspace_tools;

  // Unix nanoseconds of the last git branch refresh (or of the reader's request for one); 0
  // before the first.
  std::atomic<std::int64_t> last_git_refresh{0};

  // The reader's workspace looks (git runs), made on a task of the manager so that the
  // messages do not wait for git: at most one such task per session, and one look waiting
  // for it ("" a refresh of the session's own folder, else the folder to inspect).
  std::mutex workspace_look_mu;  // Guards the two below.
  bool workspace_look_running = false;
  std::optional<std::string> workspace_look_next;

  std::mutex db_write_mu;  // Serialises the writes of this session's state to the store.

  std::mutex codex_turn_mu;  // Guards the three below.
  std::shared_ptr<CodexRun> codex_run;
  sdk::claude::types::JsonValue codex_context_usage;
  std::string codex_context_thread;

  // Serialises the prompts of the session from the client decision to the prompt's write, so
  // that two prompts arriving together create one client, not two (the first would run on
  // unseen), and reach the CLI in the order they were decided. Held while a new client
  // starts (bounded by the driver's initialize timeout); no other lock is taken inside it
  // but the manager's and the session's short ones.
  std::mutex prompt_mu;

  std::mutex reader_mu;  // Guards reader_client and reader_cancel.
  std::shared_ptr<sdk::claude::Client> reader_client;
  base::CancelFunc reader_cancel;

  std::mutex loop_mu;  // Guards the loop-mode state below.
  bool loop_active = false;
  bool loop_stopped = false;
  std::int64_t loop_iteration = 0;
  base::Time loop_started_at;
  std::uint64_t loop_gen = 0;
  std::string loop_fail_sig;
  std::int64_t loop_fail_seen = 0;
};

}  // namespace rezaza::server::agents
