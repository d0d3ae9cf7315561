// The projects API under "/api": projects, their default skills, sessions and statistics;
// the project's areas with heuristic (and optionally AI-reviewed) detection and AI-written
// context prompts; and feature notes kept as Markdown files in the project's
// `.claude/features` folder. A thin layer over the project repository that keeps no state
// between requests.
//
// Threading: every handler runs on its request's thread, any number at once; the handler
// holds no lock of its own.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"

namespace rezaza::database {
class Repository;
}
namespace rezaza::server::agents {
class SessionStorage;
}

namespace rezaza::server::handlers {

// The action text of creating, replacing and deleting a project and of changing its
// default skills.
inline constexpr std::string_view kProjectChangeAction = "Changing projects";

class ProjectHandler {
 public:
  // `sessions` may be null (no agent layer): the project's sessions then fail with 500.
  ProjectHandler(database::Repository& repo, agents::SessionStorage* sessions, bool verbose);

  // Projects.
  base::Status HandleGetProjects(platform::http::Ctx& c);
  base::Status HandleCreateProject(platform::http::Ctx& c);
  base::Status HandleGetProject(platform::http::Ctx& c);
  base::Status HandleUpdateProject(platform::http::Ctx& c);
  base::Status HandleDeleteProject(platform::http::Ctx& c);
  base::Status HandleGetProjectSessions(platform::http::Ctx& c);
  base::Status HandleGetProjectStats(platform::http::Ctx& c);
  base::Status HandleGetDefaultSkills(platform::http::Ctx& c);
  base::Status HandleSetDefaultSkills(platform::http::Ctx& c);
  base::Status HandleToggleDefaultSkill(platform::http::Ctx& c);

  // Areas.
  base::Status HandleGetProjectAreas(platform::http::Ctx& c);
  base::Status HandleCreateProjectArea(platform::http::Ctx& c);
  base::Status HandleGetProjectArea(platform::http::Ctx& c);
  base::Status HandleUpdateProjectArea(platform::http::Ctx& c);
  base::Status HandleDeleteProjectArea(platform::http::Ctx& c);
  base::Status HandleDetectProjectAreas(platform::http::Ctx& c);
  base::Status HandleGenerateAreaContext(platform::http::Ctx& c);

  // Features.
  base::Status HandleListFeatures(platform::http::Ctx& c);
  base::Status HandleGetFeature(platform::http::Ctx& c);
  base::Status HandleSaveFeature(platform::http::Ctx& c);
  base::Status HandleDeleteFeature(platform::http::Ctx& c);

 private:
  database::Repository& repo_;
  agents::SessionStorage* const sessions_;
  const bool verbose_;
};

// A palette colour drawn from the secure random source; "#8b5cf6" when it fails.
std::string randomProjectColor();

// The project routes, then the area routes, then the feature routes, on the "/api" group.
void RegisterProject(platform::http::RouteGroup& api, ProjectHandler& handler);

}  // namespace rezaza::server::handlers
