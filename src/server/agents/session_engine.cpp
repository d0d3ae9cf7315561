#include "server/agents/session_engine.h"

#include "server/agents/session_manager.h"

namespace rezaza::server::agents {

namespace {

class ManagerEngine final : public SessionEngine {
 public:
  explicit ManagerEngine(SessionManager& manager) : manager_(manager) {}

  base::Result<std::shared_ptr<AgentSession>> GetSession(std::string_view session_id) override {
    return manager_.GetSession(session_id);
  }
  base::Result<std::shared_ptr<AgentSession>> CreateSession(std::string_view session_id,
                                                            const SessionOptions& options) override {
    return manager_.CreateSession(session_id, options);
  }
  base::Status SendPrompt(std::string_view session_id, std::string_view prompt,
                          std::optional<std::string> sender) override {
    return manager_.SendPrompt(session_id, prompt, std::move(sender));
  }
  base::Status InterruptSession(std::string_view session_id) override { return manager_.InterruptSession(session_id); }
  base::Status EndSession(std::string_view session_id) override { return manager_.EndSession(session_id); }
  base::Status DeleteSession(std::string_view session_id) override { return manager_.DeleteSession(session_id); }

 private:
  SessionManager& manager_;
};

}  // namespace

std::unique_ptr<SessionEngine> EngineOver(SessionManager& manager) { return std::make_unique<ManagerEngine>(manager); }

}  // namespace rezaza::server::agents
