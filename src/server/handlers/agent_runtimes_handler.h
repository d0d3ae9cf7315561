// The REST face of agent CLI detection and sign-in: which agent CLIs are installed, signed in
// and ready (with the next steps when not), and the sign-in flows the UI runs for them. The
// detection and the flows themselves live in src/agentruntime; this handler builds them once
// at set-up and keeps them for the process lifetime.
//
// Threading: every handler runs on its request's thread, any number at once; the detector
// serialises detections and the login manager guards its flows, so the handler has no lock.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "agentruntime/detector.h"
#include "agentruntime/login_manager.h"
#include "base/result.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"

namespace rezaza::database {
class Repository;
}

namespace rezaza::server::handlers {

// The privileged action of the four login routes.
inline constexpr std::string_view kAgentLoginAction = "Signing an agent CLI in";
// How long the list waits for a detection.
inline constexpr std::chrono::seconds kRuntimesListTimeout{30};

class AgentRuntimesHandler {
 public:
  AgentRuntimesHandler(std::shared_ptr<agentruntime::Detector> detector,
                       std::unique_ptr<agentruntime::LoginManager> logins);
  // Cancels every running login flow.
  ~AgentRuntimesHandler();
  AgentRuntimesHandler(const AgentRuntimesHandler&) = delete;
  AgentRuntimesHandler& operator=(const AgentRuntimesHandler&) = delete;

  base::Status HandleList(platform::http::Ctx& c);
  base::Status HandleLoginStart(platform::http::Ctx& c);
  base::Status HandleLoginStatus(platform::http::Ctx& c);
  base::Status HandleLoginCancel(platform::http::Ctx& c);
  base::Status HandleLoginCode(platform::http::Ctx& c);

  // Ends every login flow (server shutdown).
  void Close();

 private:
  std::shared_ptr<agentruntime::Detector> detector_;
  std::unique_ptr<agentruntime::LoginManager> logins_;
};

// The real detector (with the stored provider keys of `repo`, none when it is null) and login
// manager, both over the program's Codex app-server client.
std::unique_ptr<AgentRuntimesHandler> NewAgentRuntimesHandler(database::Repository* repo);

// GET /agent/runtimes and the four login routes under /agent/runtimes/:runtime/login.
void RegisterAgentRuntimes(platform::http::RouteGroup& api, AgentRuntimesHandler& h);

}  // namespace rezaza::server::handlers
