#include "automation/agent_automation.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "logging/logger.h"
#include "engine/session_engine.h"
#include "engine/session_manager.h"
#include "automation/tool_guard.h"
#include "vorn/loopback_server.h"

namespace rezaza::server::agents {

AgentAutomation::AgentAutomation(SessionManager& manager, database::HandoverRepository& repo, SessionEngine& engine)
    : manager_(manager),
      handovers_(manager, repo,
                 [&engine](const std::string& session_id, const std::string& prompt) {
                   return engine.SendPrompt(session_id, prompt, std::nullopt);
                 }),
      loop_(manager),
      auto_handoff_(manager, handovers_),
      endpoints_(handovers_, [&manager](const base::ContextPtr& ctx, std::string_view tool,
                                        const base::json::Value& args, std::string_view session_id) {
        return GuardTool(manager, ctx, tool, args, session_id);
      }) {}

AgentAutomation::~AgentAutomation() { Shutdown(); }

base::Result<std::unique_ptr<AgentAutomation>> AgentAutomation::Start(SessionManager& manager,
                                                                      database::HandoverRepository& repo,
                                                                      SessionEngine& engine,
                                                                      vorn::LoopbackServer* loopback) {
  std::unique_ptr<AgentAutomation> a(new AgentAutomation(manager, repo, engine));
  if (loopback != nullptr) {
    std::string prefix(kControlPrefix);
    prefix.pop_back();  // the router takes the prefix itself and every path below it
    loopback->Handle(prefix, ControlHandler(a->endpoints_), kControlMaxBody + 1);
    a->control_url_ = loopback->BaseURL();
  } else {
    a->server_ = std::make_unique<ControlServer>(a->endpoints_);
    if (auto st = a->server_->Start(); !st.ok()) return base::Wrap(st.error(), "failed to start the control endpoints");
    a->control_url_ = a->server_->BaseURL();
  }
  logging::Info("Agent control endpoints at {}{}", a->control_url_, kControlPrefix);
  manager.SetControlURL(a->control_url_);
  AutomationHooks hooks = a->loop_.Hooks();
  hooks.checkAutoHandoff = [handoff = &a->auto_handoff_](const std::shared_ptr<AgentSession>& session) {
    (void)handoff->checkAutoHandoff(session);
  };
  manager.SetAutomationHooks(std::move(hooks));
  return a;
}

void AgentAutomation::InstallSocketHandlers(AgentHandler& handler, SessionOwnershipCheck ownership) {
  InstallHandoverHandlers(handler, handovers_, std::move(ownership));
}

void AgentAutomation::Shutdown() {
  manager_.SetAutomationHooks({});
  auto_handoff_.Close();
  loop_.Close();
  handovers_.Close();
  if (server_) server_->Shutdown(std::chrono::seconds(2));
}

}  // namespace rezaza::server::agents
