// The vorn connector in the server: its Manager, loopback server and REST handler (set-up
// step "vorn"), the OAuth callback ahead of authentication, the generic connector routes,
// and the wiring into the session engine once the agent layer exists.
#include <memory>
#include <string>
#include <utility>

#include "automation/agent_automation.h"
#include "automation/tool_guard.h"
#include "database/repository.h"
#include "engine/session_manager.h"
#include "engine/session_vorn.h"
#include "logging/logger.h"
#include "server/assembly/server.h"
#include "server/handlers/agent_session_handler.h"
#include "server/handlers/connector_handler.h"
#include "server/handlers/vorn_handler.h"
#include "vorn/flow.h"
#include "vorn/loopback_server.h"
#include "vorn/manager.h"

namespace rezaza::server {
namespace http = platform::http;

namespace {

// The session engine's view of the connector over the Manager.
class ManagerVornConnector final : public agents::VornConnectorManager {
 public:
  explicit ManagerVornConnector(vorn::Manager& m) : m_(m) {}

  database::VornRepository& Repository() override { return m_.Repository(); }
  void SetOnChange(std::function<void()> hook) override { m_.SetOnChange(std::move(hook)); }
  void SetToolGuard(agents::VornToolGuard guard) override {
    // An empty guard goes on as nullptr instead of being wrapped: the lambda below would look like
    // a set guard to the Manager while holding nothing to call.
    if (!guard) {
      m_.SetToolGuard(nullptr);
      return;
    }
    // The wrapper owns the guard and translates between the two sides' types, lending the
    // arguments as a view of the raw JSON and moving the message out of the result.
    m_.SetToolGuard([guard = std::move(guard)](const base::ContextPtr& ctx, std::string_view session_id,
                                               std::string_view tool, const base::RawJson& arguments) {
      agents::VornToolDecision d = guard(ctx, session_id, tool, arguments.view());
      return vorn::GuardDecision{.allowed = d.allowed, .message = std::move(d.message)};
    });
  }

 private:
  // Not owned: the Manager must outlive the adapter, which wireVornSessions shares with the
  // session engine.
  vorn::Manager& m_;
};

}  // namespace

void Server::setupVorn() {
  // Each early return leaves vorn_manager_ and vorn_handler_ unset, and the later steps test those
  // pointers, so a missing database or unusable key turns the connector off while the server
  // carries on.
  if (db_ == nullptr || !connector_key_) return;
  if (!connector_key_->available()) {
    logging::Warning("vorn: disabled for this run, connector key unavailable: {}", connector_key_->error()->message());
    return;
  }
  auto manager = vorn::NewManager(*db_, *connector_key_);
  if (!manager.ok()) {
    logging::Warning("vorn: disabled for this run: {}", manager.error().message());
    return;
  }
  // Stored before the next steps because the loopback server and the handler are both built on the
  // object this member owns.
  vorn_manager_ = std::move(*manager);
  // Without the loopback server the connector still works, only without the tool proxy and
  // the loopback callback.
  if (auto loopback = vorn::StartLoopback(*vorn_manager_, 0); loopback.ok()) {
    vorn_loopback_ = std::move(*loopback);
  } else {
    logging::Warning("vorn: {}", loopback.error().message());
  }
  vorn_handler_ = std::make_unique<handlers::VornHandler>(*vorn_manager_, *repo_, *connector_key_);
  // The raw pointer is captured now: it is null when the loopback server did not start, and the
  // callback URL is then empty. Replacing vorn_loopback_ later would leave it stale.
  vorn_handler_->SetLoopbackCallback([loopback = vorn_loopback_.get()] {
    return loopback != nullptr ? loopback->CallbackURL() : std::string();
  });
}

void Server::mountVornCallback(http::Router& app) {
  // Needs setupVorn to have run first; without a handler the path is not registered.
  if (!vorn_handler_) return;
  app.Get(vorn::kCallbackPath, [h = vorn_handler_.get()](http::Ctx& c) { return h->HandleCallback(c); });
}

void Server::wireVornSessions() {
  // Built ahead of the Manager check, since the generic routes need only the repository and the
  // key and so exist even when vorn is disabled.
  if (repo_ && connector_key_) connector_handler_ = std::make_unique<handlers::ConnectorHandler>(*repo_, *connector_key_);
  if (!vorn_manager_) return;
  if (agent_session_handler_) {
    // vorn_handler_ needs no null check here: setupVorn creates it whenever it has stored a
    // Manager.
    vorn_handler_->SetAuthorizeSession([h = agent_session_handler_.get()](http::Ctx& c, std::string_view id) {
      return h->AuthorizeSession(c, id);
    });
  }
  if (session_manager_ != nullptr) {
    agents::SessionManager* sessions = session_manager_;
    vorn_handler_->SetToolsChanged([sessions](const std::string& id) { (void)sessions->MarkSessionToolsStale(id); });
    vorn_handler_->SetSessionStorage(sessions->Storage());
    vorn_connector_ = std::make_shared<ManagerVornConnector>(*vorn_manager_);
    // The proxy URL is empty without a loopback server. The lambda holds no rule of its own: it
    // adds the session manager to the call and repacks the answer of agents::vornToolGuard.
    sessions->SetVorn(vorn_connector_, vorn_loopback_ ? vorn_loopback_->ProxyURL() : std::string(),
                      [sessions](const base::ContextPtr& ctx, std::string_view session_id, std::string_view tool,
                                 std::string_view arguments) {
                        agents::ToolGuardResult r = agents::vornToolGuard(*sessions, ctx, session_id, tool, arguments);
                        return agents::VornToolDecision{.allowed = r.allowed, .message = std::move(r.message)};
                      });
  }
  // Every route of the loopback server is in place now (the control endpoints among them).
  if (vorn_loopback_) {
    if (auto st = vorn_loopback_->Serve(); !st.ok()) {
      logging::Warning("vorn: loopback server not serving: {}", st.error().message());
    } else {
      logging::Info("vorn loopback server at {}", vorn_loopback_->BaseURL());
    }
  }
}

void Server::closeVorn() {
  // The loopback server works over the Manager, so it closes first, while the Manager is still
  // open. The checks let this run after a skipped or partial set-up.
  if (vorn_loopback_) (void)vorn_loopback_->Close();
  if (vorn_manager_) vorn_manager_->Close();
}

}  // namespace rezaza::server
