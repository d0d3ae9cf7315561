// The pack routes under "/api/packs": list the registry's packs with their installed state,
// show one, install and uninstall one, copy its skills into a project or remove the copies,
// report a project's copies, and list the installations. Installing runs the pack's setup
// command and writes hooks into the agent CLI's settings, so install and uninstall carry the
// "Installing or removing a pack" guard; reads and the per-project copies stay open.
//
// Threads: no state of its own; the registry serialises its writes.
#pragma once

#include <string_view>

#include "base/result.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"

namespace rezaza::packs {
class PackRegistry;
}

namespace rezaza::server::handlers {

inline constexpr std::string_view kPackInstallAction = "Installing or removing a pack";

class PacksHandler {
 public:
  explicit PacksHandler(packs::PackRegistry& registry) : registry_(registry) {}

  base::Status HandleListPacks(platform::http::Ctx& c);
  base::Status HandleGetInstalledPacks(platform::http::Ctx& c);
  base::Status HandleGetPack(platform::http::Ctx& c);
  base::Status HandleInstallPack(platform::http::Ctx& c);
  base::Status HandleEnablePackForProject(platform::http::Ctx& c);
  base::Status HandleDisablePackForProject(platform::http::Ctx& c);
  base::Status HandlePackProjectStatus(platform::http::Ctx& c);
  base::Status HandleUninstallPack(platform::http::Ctx& c);

 private:
  packs::PackRegistry& registry_;
};

// Registers the routes on the "/api" group, "/installed" ahead of "/:name". `handler` must
// outlive the router.
void RegisterPacks(platform::http::RouteGroup& api, PacksHandler& handler);

}  // namespace rezaza::server::handlers
