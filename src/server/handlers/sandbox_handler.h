// The "/api/agent/sandbox" routes: the user's sandbox defaults for new agent sessions
// (whether they are sandboxed, and the egress allowlist of host names). These two settings
// are kept under the reserved "sandbox." keys that the generic settings routes refuse; this
// page reads them, merges a partial update with what is stored, and has the allowlist
// normalised and checked before anything is written.
//
// Threads: the handler keeps no state of its own; any number of requests may run at once.
// Two updates at once are not serialised around their read and write.
#pragma once

#include "base/result.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"

namespace rezaza::database {
class Repository;
}

namespace rezaza::server::handlers {

class SandboxHandler {
 public:
  explicit SandboxHandler(database::Repository* repo) : repo_(repo) {}

  // 200 {"default_enabled", "allowed_domains", "default_allowed_domains"}.
  base::Status HandleGet(platform::http::Ctx& c);
  // Body {"default_enabled"?, "allowed_domains"?}; an absent key keeps the stored value, an
  // empty list clears the allowlist. 200 with the saved state as GET answers it; 400
  // "invalid request body", or 400 with the save's error (an invalid domain, "database not
  // available"), with nothing stored.
  base::Status HandleUpdate(platform::http::Ctx& c);

 private:
  database::Repository* repo_;  // may be null
};

// GET and PUT (guarded: "Changing sandbox settings") "/agent/sandbox" on the "/api" group.
// `handler` must outlive the router.
void RegisterSandbox(platform::http::RouteGroup& api, SandboxHandler& handler);

}  // namespace rezaza::server::handlers
