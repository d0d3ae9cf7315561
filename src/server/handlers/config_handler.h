// The "/api/config" routes: the server's API key (administrators only while people sign in,
// and only to a page of an allowed origin), the server's working directory, and the agent CLI's project permission
// list (`permissions.allow` of `.claude/settings.local.json`), shown grouped by tool and
// extended, shortened or replaced through the settings manager, so a string the permission
// policy refuses is never written. Every permission route works in the folder chosen by the
// optional `session_id` query: the live session's working directory, else the server's. A
// signed-in caller names a session only when the ownership rule lets it use that session.
//
// Threads: the handler's state is fixed at construction; any number of requests may run at
// once. Two writes to one file are not serialised around their load and save.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"

namespace rezaza::database {
class Repository;
}
namespace rezaza::server::agents {
class SessionManager;
}

namespace rezaza::server::handlers {

// Gives the server's API key, creating and storing one when none exists.
using APIKeySource = std::function<base::Result<std::string>()>;
// The folder used when no live session names one: normally the process's working directory.
using WorkingDirSource = std::function<base::Result<std::string>()>;

// The process's current working directory.
base::Result<std::string> ProcessWorkingDir();

class ConfigHandler {
 public:
  // `sessions` may be null (no session is then live). `allowed_origins` are the CORS
  // origins of the server configuration.
  ConfigHandler(APIKeySource api_key, agents::SessionManager* sessions, std::vector<std::string> allowed_origins,
                WorkingDirSource working_dir = ProcessWorkingDir);
  // Set-up: the repository the ownership check finds a user's stored id in (null: owners
  // are matched by name only).
  void SetOwnerLookup(database::Repository* repo) { repo_ = repo; }

  base::Status HandleGetAPIKey(platform::http::Ctx& c);
  base::Status HandleGetCWD(platform::http::Ctx& c);
  base::Status HandleGetProjectPermissions(platform::http::Ctx& c);
  base::Status HandleAddPermission(platform::http::Ctx& c);
  base::Status HandleDeletePermission(platform::http::Ctx& c);
  base::Status HandleUpdatePermissions(platform::http::Ctx& c);

 private:
  // The folder of the request's `session_id` (see above), or nullopt once an error reply
  // has been written; the reply's own status is then left in `replied`.
  std::optional<std::string> permissionsDir(platform::http::Ctx& c, base::Status& replied);

  const APIKeySource api_key_;
  agents::SessionManager* const sessions_;
  const std::vector<std::string> allowed_origins_;
  const WorkingDirSource working_dir_;
  database::Repository* repo_ = nullptr;
};

// Registers the routes on the "/api" group, with the signed-in-user guard on the key and on
// the three writes. `handler` must outlive the router.
void RegisterConfig(platform::http::RouteGroup& api, ConfigHandler& handler);

}  // namespace rezaza::server::handlers
