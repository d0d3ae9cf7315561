// Session handover: one agent session packed into a stored record behind a one-time random
// token (the session's record and options, optionally its first messages, its folder, branch
// and provider, and a note). Whoever presents the token before it expires gets a new session
// that starts from the record (or, on request, an existing live session), optionally
// started at once with a continuation prompt. Only the token's SHA-256 is stored, and the
// first acceptance that wins the claim in the database consumes the record.
//
// Roads in: the agent socket's create_handover / accept_handover, the REST routes, the
// control endpoints of the agents' own tools (as an agent: own session only, no permission
// settings, an accepted session stays idle), and automatic hand-off.
//
// Threads: safe from any thread. The claim in the database is the one point of exclusion:
// two acceptances of one token may both pass the checks before it, only one claim wins.
// No lock of its own; the session manager's lock is taken through its own operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/result.h"
#include "base/time_value.h"
#include "automation/automation_tasks.h"
#include "engine/session_records.h"

namespace rezaza::base::json {
class ObjectDecoder;
}  // namespace rezaza::base::json

namespace rezaza::database {
class HandoverRepository;
}  // namespace rezaza::database

namespace rezaza::server::agents {

class SessionManager;

inline constexpr std::int64_t kDefaultHandoverMessageLimit = 100;
inline constexpr std::int64_t kDefaultHandoverMinutes = 60;
// What an agent may ask for through its own tools.
inline constexpr std::int64_t kMaxAgentHandoverMessages = 500;
inline constexpr std::int64_t kMaxAgentHandoverMinutes = 1440;

// The options of a creation request.
struct HandoverOptions {
  static constexpr std::string_view kJsonTypeName = "agents.HandoverOptions";

  bool IncludeMessages = false;                    // "include_messages"
  bool IncludeContext = false;                     // "include_context"
  bool IncludeWorkingDir = false;                  // "include_working_directory"
  std::optional<std::int64_t> MessageLimit;        // "message_limit", omitted when absent
  std::string HandoverNote;                        // "handover_note", omitempty
  std::optional<std::string> TargetSessionID;      // "target_session_id", omitted when absent
  std::optional<std::int64_t> ExpirationMinutes;   // "expiration_minutes", omitted when absent
  bool PreserveYOLOMode = false;                   // "preserve_yolo_mode"
  bool PreserveAlwaysAllowRules = false;           // "preserve_always_allow_rules"
};

// The `context` of handover_created.
struct HandoverCreatedContext {
  std::string WorkingDirectory;            // "working_directory", omitempty
  std::string GitBranch;                   // "git_branch", omitempty
  std::int64_t MessageCount = 0;           // "message_count"
  std::optional<base::Time> LastActivity;  // "last_activity", RFC 3339, omitted when not live
};

struct HandoverCreatedMessage {
  std::string Type = "handover_created";  // "type"
  std::string HandoverToken;              // "handover_token"
  std::string SourceSessionID;            // "source_session_id"
  base::Time CreatedAt;                   // "created_at"
  base::Time ExpiresAt;                   // "expires_at"
  HandoverCreatedContext Context;         // "context"
  bool PermissionsCarried = false;        // "permissions_carried"
};

// The `context_restored` of handover_accepted; each key omitted when empty.
struct HandoverContextRestored {
  std::string WorkingDirectory;  // "working_directory"
  std::string GitBranch;         // "git_branch"
  std::string Provider;          // "provider"
};

struct HandoverAcceptedMessage {
  std::string Type = "handover_accepted";  // "type"
  std::string SessionID;                   // "session_id"
  bool HandoverApplied = true;             // "handover_applied"
  std::int64_t MessagesImported = 0;       // "messages_imported"
  HandoverContextRestored ContextRestored;  // "context_restored"
  Session SessionRecord;                   // "session" (without the options' api_key)
};

// What an acceptance asks for.
struct AcceptHandoverRequest {
  std::string Token;
  std::optional<SessionOptions> NewSessionConfig;
  std::optional<std::string> ExistingSessionID;  // use this live session instead of a new one
  bool AutoStart = false;
  std::string InitialPrompt;
  bool KeepPermissions = false;
  // Automatic hand-off: the new session also takes its place in the hand-off chain (chain
  // depth, deadline, maximum minutes) from NewSessionConfig.
  bool CarryAutoHandoffChain = false;
  // The owner of a new session: the accepting signed-in user; none: the owner of the
  // handover's source session (so a session made from a handover is never left open to
  // every user when its source was not).
  std::optional<std::string> Owner;
};

// The answer of the agents' own accept tool: the accepted reply, then the proposed prompt.
struct AgentHandoverAccepted {
  HandoverAcceptedMessage Accepted;
  std::string PendingPrompt;  // "pending_prompt", omitempty
  bool Started = false;       // "started", always false
  std::string Note;           // "note"
};

// Starts a turn of a live session with `prompt`, without a sender (the prompt road).
using HandoverPromptSender = std::function<base::Status(const std::string& session_id, const std::string& prompt)>;

// Auto-started handover prompts being sent at once, at most.
inline constexpr std::size_t kMaxHandoverAutoStarts = 16;

class Handovers {
 public:
  // `manager` and `repo` must outlive this object. Without a sender, auto-start logs the
  // failure.
  Handovers(SessionManager& manager, database::HandoverRepository& repo, HandoverPromptSender send_prompt);
  // Closes.
  ~Handovers();
  Handovers(const Handovers&) = delete;
  Handovers& operator=(const Handovers&) = delete;

  // Waits for the auto-started prompts still being sent; later auto-starts are refused. Call
  // it before the manager goes. Idempotent.
  void Close();

  // Packs the session (read from the store) behind a new token. The options are used as
  // given. Errors: "failed to load session: %w", "failed to serialize handover data: %w",
  // "failed to generate handover token: %w", "failed to save handover: %w".
  base::Result<HandoverCreatedMessage> CreateHandover(std::string_view session_id, HandoverOptions options);

  // Applies a handover. Errors: "handover not found: %w", "handover already consumed",
  // "handover expired", "failed to parse handover data: %w", "target session not found",
  // "failed to create session: %w", and the repository's other claim failures. Once the
  // claim won, the token is spent whatever follows.
  base::Result<HandoverAcceptedMessage> applyHandover(const AcceptHandoverRequest& request);

  // The entries of the socket and REST roads. A caller that is not signed in carries no
  // permission settings, and its accepted session stays idle with the proposed prompt shown.
  base::Result<HandoverCreatedMessage> CreateHandoverFor(bool signed_in, HandoverOptions options,
                                                         std::string_view session_id);
  base::Result<HandoverAcceptedMessage> AcceptHandoverFor(bool signed_in, AcceptHandoverRequest request);

  // Accepts without starting anything (auto start, initial prompt and keep permissions are
  // not passed on); a proposed first prompt is stored in the session as a system message
  // and returned, never sent.
  struct IdleAcceptance {
    HandoverAcceptedMessage Reply;
    std::string PendingPrompt;
  };
  base::Result<IdleAcceptance> applyHandoverIdle(AcceptHandoverRequest request, std::string_view proposer);

  // Stores "📨 Handover prompt waiting for you ..." as the session's next system message.
  // Failures are logged only.
  void recordPendingHandoverPrompt(std::string_view prompt, std::string_view proposer, std::string_view session_id);

  // The agents' own tools: an agent may hand over only its own session, with messages and
  // context, the limit capped at 500 and the lifetime at 1440 minutes, never carrying
  // permission settings. Errors: "invalid session_id", IsOwnSessionRefusal for another
  // session, and those of CreateHandover.
  base::Result<HandoverCreatedMessage> CreateHandoverForAgent(std::string_view requested_session_id,
                                                              std::optional<std::int64_t> message_limit,
                                                              std::optional<std::int64_t> expiration_minutes,
                                                              std::string note, std::string_view caller_session_id);
  base::Result<AgentHandoverAccepted> AcceptHandoverForAgent(std::string token, bool auto_start,
                                                             std::string initial_prompt,
                                                             std::string_view caller_session_id);

 private:
  SessionManager& manager_;
  database::HandoverRepository& repo_;
  HandoverPromptSender send_prompt_;
  // The auto-start prompts being sent; each holds the manager until it returns.
  AutomationTasks auto_starts_{kMaxHandoverAutoStarts, "handover auto-starts"};
};

// 32 random bytes as URL-safe base64 with padding: 44 characters ending in one "=".
// "failed to generate random token: %w".
base::Result<std::string> generateHandoverToken();

// A token as log lines show it: its first 16 characters and "...".
std::string ShortHandoverToken(std::string_view token);

// Clears YOLO mode (the skip flags, and a bypass permission mode) unless `keep_yolo`, and
// the always-allow rules unless `keep_rules`.
void StripPermissions(SessionOptions& options, bool keep_yolo, bool keep_rules);

// The refusal of a handover of another session by an agent, of kind kOwnSessionRefusalKind.
inline constexpr std::string_view kOwnSessionRefusalKind = "HandoverOwnSessionOnly";
bool IsOwnSessionRefusal(const base::Error& err);

// JSON forms (handover_json.cpp).
void DecodeJson(base::json::ObjectDecoder& d, HandoverOptions& options);
void to_json(base::json::Value& j, const HandoverOptions& options);
void to_json(base::json::Value& j, const HandoverCreatedMessage& message);
void to_json(base::json::Value& j, const HandoverAcceptedMessage& message);
void to_json(base::json::Value& j, const AgentHandoverAccepted& message);

}  // namespace rezaza::server::agents
