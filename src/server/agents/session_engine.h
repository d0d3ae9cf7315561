// What the agent socket needs of the session engine, as an interface of its own so that the
// socket can be run over a stand-in engine (tests, the fuzz target). `EngineOver` adapts the
// live `SessionManager`.
//
// Threads: implementations are safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/agents/session_records.h"

namespace rezaza::server::agents {

class AgentSession;
class SessionManager;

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
};

// The engine over `manager`, which must outlive it: each operation is the manager's own.
std::unique_ptr<SessionEngine> EngineOver(SessionManager& manager);

}  // namespace rezaza::server::agents
