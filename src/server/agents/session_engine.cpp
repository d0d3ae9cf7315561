#include "server/agents/session_engine.h"

#include "server/agents/session_manager.h"

namespace rezaza::server::agents {

namespace {

base::Error notAvailable(std::string_view operation) {
  return base::Error(std::string(operation) + " is not available in this build");
}

class ManagerEngine final : public SessionEngine {
 public:
  explicit ManagerEngine(SessionManager& manager) : manager_(manager) {}

  base::Result<std::shared_ptr<AgentSession>> GetSession(std::string_view session_id) override {
    return manager_.GetSession(session_id);
  }
  base::Result<std::shared_ptr<AgentSession>> CreateSession(std::string_view, const SessionOptions&) override {
    return notAvailable("CreateSession");
  }
  base::Status SendPrompt(std::string_view, std::string_view, std::optional<std::string>) override {
    return notAvailable("SendPrompt");
  }
  base::Status InterruptSession(std::string_view) override { return notAvailable("InterruptSession"); }
  base::Status EndSession(std::string_view) override { return notAvailable("EndSession"); }
  base::Status DeleteSession(std::string_view) override { return notAvailable("DeleteSession"); }

 private:
  SessionManager& manager_;
};

}  // namespace

std::unique_ptr<SessionEngine> EngineOver(SessionManager& manager) { return std::make_unique<ManagerEngine>(manager); }

}  // namespace rezaza::server::agents
