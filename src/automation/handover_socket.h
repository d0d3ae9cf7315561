// The agent socket's handover messages: create_handover answers handover_created to the
// asking connection only; accept_handover (a privileged action) attaches the accepted
// session to the connection through its registration, so it is tracked, replayed and
// detached like any session the connection opened, and answers handover_accepted.
//
// Threads: the handlers run on the connection's read task.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace rezaza::server::agents {

class AgentHandler;
class Handovers;

// The socket's session ownership rule: OK when the signed-in `user` may use the session,
// otherwise the refusal whose text the connection is sent.
using SessionOwnershipCheck = std::function<base::Status(const std::string& user, const std::string& session_id)>;

// Installs the create_handover and accept_handover handlers on `handler`. `handovers` must
// outlive it. Without an ownership check no ownership is tested.
void InstallHandoverHandlers(AgentHandler& handler, Handovers& handovers, SessionOwnershipCheck ownership);

}  // namespace rezaza::server::agents
