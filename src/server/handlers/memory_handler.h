// The memories routes under "/api/projects/:id/memories": list, create, statistics, read,
// edit, delete, pin and archive a project's memories. Writes made with the server's API key
// are stored "pending" (importance at most 5) and reach agents only once approved in the
// review queue; an API-key edit of an approved memory's title, content or importance sends
// it back there. The project id of the path is not compared with a memory's own project.
//
// Threads: the handler keeps no state of its own; any number of requests may run at once.
// An edit reads and writes without a lock across the two, so of two edits the later wins.
#pragma once

#include "base/result.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"

namespace rezaza::database {
class Repository;
}

namespace rezaza::server::handlers {

class MemoryHandler {
 public:
  explicit MemoryHandler(database::Repository& repo) : repo_(repo) {}

  base::Status HandleGetMemories(platform::http::Ctx& c);
  base::Status HandleCreateMemory(platform::http::Ctx& c);
  base::Status HandleGetMemoryStats(platform::http::Ctx& c);
  base::Status HandleGetMemory(platform::http::Ctx& c);
  base::Status HandleUpdateMemory(platform::http::Ctx& c);
  base::Status HandleDeleteMemory(platform::http::Ctx& c);
  base::Status HandleTogglePin(platform::http::Ctx& c);
  base::Status HandleToggleArchive(platform::http::Ctx& c);

 private:
  database::Repository& repo_;
};

// Registers the routes on the "/api" group, "/stats" ahead of "/:memId". `handler` must
// outlive the router.
void RegisterMemories(platform::http::RouteGroup& api, MemoryHandler& handler);

}  // namespace rezaza::server::handlers
