// The skills routes under "/api/skills": list and read the skills table, create, edit and
// delete skills in it, run discovery of SKILL.md files into it, and list the templates.
// Writes made with the server's API key are stored "pending" for the review queue. These
// routes never write, move or delete a skill file.
//
// Threads: no state of its own; any number of requests may run at once. An update reads and
// writes without a lock across the two, so of two updates the later wins.
#pragma once

#include <string_view>

#include "base/result.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"

namespace rezaza::database {
class Repository;
}

namespace rezaza::server::handlers {

// Deleting a skill takes it away from every session that would load it: a privileged action.
inline constexpr std::string_view kSkillDeleteAction = "Deleting a skill";

class SkillsHandler {
 public:
  explicit SkillsHandler(database::Repository& repo) : repo_(repo) {}

  base::Status HandleGetSkills(platform::http::Ctx& c);
  base::Status HandleGetSkillTemplates(platform::http::Ctx& c);
  base::Status HandleDiscoverSkills(platform::http::Ctx& c);
  base::Status HandleGetSkill(platform::http::Ctx& c);
  base::Status HandleCreateSkill(platform::http::Ctx& c);
  base::Status HandleUpdateSkill(platform::http::Ctx& c);
  base::Status HandleDeleteSkill(platform::http::Ctx& c);

 private:
  database::Repository& repo_;
};

// Registers the routes on the "/api" group, "/templates" and "/discover" ahead of "/:name".
// `handler` must outlive the router.
void RegisterSkills(platform::http::RouteGroup& api, SkillsHandler& handler);

}  // namespace rezaza::server::handlers
