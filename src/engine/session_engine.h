// What the agent socket needs of the session engine, as an interface of its own so that the
// socket can be run over a stand-in engine (tests, the fuzz target). `EngineOver` adapts the
// live `SessionManager`.
//
// Threads: implementations are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "engine/session_records.h"

namespace rezaza::server::agents {

class AgentSession;
class SessionManager;
class SessionStorage;

// One stored skill as the socket lists it.
struct SkillInfo {
  std::string ID;
  std::string Name;
  std::string Description;  // left out of the JSON when empty
};

// The outcome of a change of a live session's enabled skills.
struct SkillListChange {
  bool changed = false;                  // the change altered the list
  std::vector<std::string> skill_ids;    // the whole list afterwards
  base::Status stored = base::OkStatus();  // the store of a changed list
};

// Which sessions a signed-in caller may act on: given a session's owner (none: no owner).
using OwnerFilter = std::function<bool(const std::optional<std::string>& owner)>;

class SessionEngine {
 public:
  virtual ~SessionEngine() = default;

  // The live session, or "session not found: <id>"; never falls back to the store.
  virtual base::Result<std::shared_ptr<AgentSession>> GetSession(std::string_view session_id) = 0;
  // The live session of that id unchanged; else the stored one restored; else a new one.
  virtual base::Result<std::shared_ptr<AgentSession>> CreateSession(std::string_view session_id,
                                                                    const SessionOptions& options) = 0;
  // Starts a turn with `prompt`, attributed to `sender` (the connection's user) when given.
  virtual base::Status SendPrompt(std::string_view session_id, std::string_view prompt,
                                  std::optional<std::string> sender) = 0;
  virtual base::Status InterruptSession(std::string_view session_id) = 0;
  virtual base::Status EndSession(std::string_view session_id) = 0;
  virtual base::Status DeleteSession(std::string_view session_id) = 0;

  // ---- Listing, history, ownership, bulk actions and skills ----
  // Unless noted, each fails with "<operation> is not available in this build" where the
  // engine does not offer it.

  // The user's stop of the session's loop; the running turn goes on. "session not found:
  // <id>" for a session that is not live.
  virtual base::Status StopLoop(std::string_view session_id);
  // Starts a turn with content blocks (a JSON list of {type, text?, source?}).
  virtual base::Status SendPromptWithContent(std::string_view session_id, const base::json::Value& content,
                                             std::optional<std::string> sender);
  // A copy of the live session's record (its fields are guarded by the engine's lock), or
  // "session not found: <id>".
  virtual base::Result<Session> GetSessionRecord(std::string_view session_id);
  // The session store; null for an engine without one (the default).
  virtual SessionStorage* Storage();
  // Records `owner` (a user name or id) as the live session's owner.
  virtual base::Status SetSessionOwner(std::string_view session_id, std::string owner);
  // The stored sessions with the live state laid over them, newest change first.
  virtual base::Result<std::vector<Session>> ListAllSessions(std::string_view status_filter);
  // Records of the live sessions, in no particular order (default: none).
  virtual std::vector<Session> ListLiveSessions();
  // Stops and drops the live sessions (of the project when one is given, not empty) whose
  // owner `allowed` accepts (every one without a filter); the number dropped (default: 0).
  virtual std::int64_t EndAllSessions(const std::optional<std::string>& project_id, const OwnerFilter& allowed);
  // As EndAllSessions, then deletes the matching stored sessions; the number deleted.
  virtual base::Result<std::int64_t> DeleteAllSessions(const std::optional<std::string>& project_id,
                                                       const OwnerFilter& allowed);
  // The database id of the named user; none when unknown, without an id, or unreadable
  // (default: none).
  virtual std::optional<std::string> UserID(std::string_view username);
  // The stored path of the project of that id; none when no project has that id (and for an
  // engine without a repository, the default). Error: a failed read other than not-found.
  virtual base::Result<std::optional<std::string>> ProjectPath(std::string_view project_id);
  virtual base::Result<Avatar> GetAvatar(std::int64_t avatar_id);
  // The privileged action that opting out of a default-on sandbox amounts to, or "" (the
  // default).
  virtual std::string SandboxOptOutAction(const SessionOptions& options);
  // Runs `change` on the live session's enabled skill ids under the engine's lock; when it
  // reports a change, stores the options (a store failure is reported in `stored`; the
  // change stays).
  // Changes of one session reach the store in the order they were made. "session not found:
  // <id>" for a session that is not live.
  virtual base::Result<SkillListChange> ChangeEnabledSkills(
      std::string_view session_id, const std::function<bool(std::vector<std::string>&)>& change);
  // The approved skills among `enabled` (found by id, else by name), in that order; an
  // empty list when the engine has no skill store (the default).
  virtual std::vector<SkillInfo> LoadedSkills(const std::vector<std::string>& enabled);
  // ---- Permission policy ----

  // A session's always-allow rules: absent when never set.
  using RuleList = std::optional<std::vector<AlwaysAllowRule>>;
  // Runs `change` on the live session's rules under the engine's write lock, sets its update
  // time and stores the session (a failed store is logged); the rules afterwards.
  virtual base::Result<RuleList> ChangeAlwaysAllowRules(std::string_view session_id,
                                                        const std::function<void(RuleList&)>& change);
  // Closes the session's agent CLI client so that the next prompt reads the settings again.
  virtual base::Status ReloadSessionSettings(std::string_view session_id);
  // Takes the two skip-permission flags of `options`, stores them and restarts the session's
  // client on the same conversation.
  virtual base::Status ReloadSessionWithOptions(std::string_view session_id, const SessionOptions& options);
  // Sends the silent "continue" after `delay` on a task of the engine; false when it cannot.
  virtual bool ContinueSilentlyAfter(std::string_view session_id, std::chrono::milliseconds delay);
  // Runs `write` as the program's own edit of `folder`'s agent settings (default: just runs it).
  virtual base::Status WithOwnWorkspaceWrite(std::string_view folder, const std::function<base::Status()>& write);
  // Switches a live session to another provider and model; the session_model_changed
  // record as sent to clients.
  virtual base::Result<base::json::Value> ChangeSessionModel(std::string_view session_id, std::string provider,
                                                             std::string model, std::optional<std::string> base_url);
};

// The engine over `manager`, which must outlive it: each operation is the manager's own.
std::unique_ptr<SessionEngine> EngineOver(SessionManager& manager);

}  // namespace rezaza::server::agents
