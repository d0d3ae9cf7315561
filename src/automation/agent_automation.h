// Session automation (src/automation): handover, loop mode, automatic hand-off, the tool guard's
// glue and the control endpoints; over the engine and the socket front.
//
// The session automations of the agent layer in one piece for server set-up: the handover
// service over the session manager and the handover store, loop mode and automatic hand-off
// (installed as the manager's automation hooks), and the control endpoints of the agents'
// own tools: on the vorn connector's loopback server when it runs, else on a loopback server
// of their own. Set-up starts it after the session manager and installs the socket handlers
// on the agent front; shutdown stops it before the session manager closes.
//
// Threads: Start and Shutdown from the set-up thread; the rest is safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "automation/auto_handoff.h"
#include "automation/control_endpoints.h"
#include "automation/handover.h"
#include "automation/handover_socket.h"
#include "automation/loop_mode.h"

namespace rezaza::database {
class HandoverRepository;
}  // namespace rezaza::database

namespace rezaza::vorn {
class LoopbackServer;
}  // namespace rezaza::vorn

namespace rezaza::server::agents {

class AgentHandler;
class SessionEngine;
class SessionManager;

class AgentAutomation {
 public:
  // Builds the handover service (auto-start prompts go through `engine`) and the control
  // endpoints (guarded tools through GuardTool), mounts these on `loopback` (the vorn
  // connector's server, before it serves) or, without one, starts a loopback server of
  // their own, and hands its base URL to the manager for the tool servers. Every argument
  // must outlive the result.
  static base::Result<std::unique_ptr<AgentAutomation>> Start(SessionManager& manager,
                                                             database::HandoverRepository& repo,
                                                             SessionEngine& engine,
                                                             vorn::LoopbackServer* loopback = nullptr);
  ~AgentAutomation();
  AgentAutomation(const AgentAutomation&) = delete;
  AgentAutomation& operator=(const AgentAutomation&) = delete;

  Handovers& handovers() { return handovers_; }
  LoopMode& loop() { return loop_; }
  AutoHandoff& autoHandoff() { return auto_handoff_; }
  ControlEndpoints& endpoints() { return endpoints_; }
  // The base URL the agents' tool servers get as REZAZA_CONTROL_URL.
  std::string ControlURL() const { return control_url_; }
  // Installs create_handover and accept_handover on the agent socket.
  void InstallSocketHandlers(AgentHandler& handler, SessionOwnershipCheck ownership);
  // Takes the automation hooks off the manager, ends and joins the loop and hand-off tasks,
  // and stops its own loopback server if it has one (waiting up to 2 s for requests in
  // flight). Idempotent.
  void Shutdown();

 private:
  AgentAutomation(SessionManager& manager, database::HandoverRepository& repo, SessionEngine& engine);

  SessionManager& manager_;
  Handovers handovers_;
  LoopMode loop_;
  AutoHandoff auto_handoff_;
  ControlEndpoints endpoints_;
  std::string control_url_;
  std::unique_ptr<ControlServer> server_;  // Last: stops before the endpoints go.
};

}  // namespace rezaza::server::agents
