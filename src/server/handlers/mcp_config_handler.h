// The "/api/projects/:id/mcp-config" routes: a project's `.mcp.json` (the MCP servers the
// agent CLI starts or calls for that folder) read whole, one server added or replaced, one
// removed. Adding accepts only a short list of package runners and interpreters as the
// launch command (by base name; the arguments are not looked at, so this guards against
// slips, not against the signed-in user who chooses what runs) and refuses remote URLs
// that name the local machine, a private network or a cloud metadata service. Keys of the
// file other than the changed entry are kept; the file is rewritten with sorted keys.
//
// Threads: the handler keeps no state of its own; any number of requests may run at once.
// Two writes to one file are not serialised around their read and write.
#pragma once

#include "base/result.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"

namespace rezaza::database {
class Repository;
}

namespace rezaza::server::handlers {

class MCPConfigHandler {
 public:
  explicit MCPConfigHandler(database::Repository& repo) : repo_(repo) {}

  base::Status HandleGetProjectMCPConfig(platform::http::Ctx& c);
  base::Status HandleAddProjectMCPServer(platform::http::Ctx& c);
  base::Status HandleDeleteProjectMCPServer(platform::http::Ctx& c);

 private:
  database::Repository& repo_;
};

// Registers the routes on the "/api" group, with the signed-in-user guard on the two
// writes. `handler` must outlive the router.
void RegisterMCPConfig(platform::http::RouteGroup& api, MCPConfigHandler& handler);

}  // namespace rezaza::server::handlers
