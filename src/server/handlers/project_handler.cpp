/*
 * Serves the project records of the API and registers the routes of the whole project handler.
 * Handlers that take a body decode it, load or build a record, write it back through the
 * repository and answer with JSON; they keep nothing between calls. Default skills are stored
 * inside the project record as JSON text, so reading, replacing and toggling them all pass through
 * the same small helpers, which keep "none" apart from an empty list. A new project without a
 * colour gets a random one from a fixed palette.
 */
#include "server/handlers/project_handler.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json_codec.h"
#include "base/time_value.h"
#include "base/uuid.h"
#include "database/project.h"
#include "database/repository.h"
#include "fileops/expand_tilde.h"
#include "server/handlers/replies.h"
#include "server/principal/principal.h"

namespace rezaza::server::handlers {
namespace {

using Json = base::json::Value;

// The draw in randomProjectColor takes its range from this array's size, so entries can be added
// or removed as long as the declared count matches. The fallback colour used there is one of these
// entries.
constexpr std::array<std::string_view, 17> kProjectPalette = {
    "#ef4444", "#f97316", "#f59e0b", "#eab308", "#84cc16", "#22c55e", "#10b981", "#14b8a6", "#06b6d4",
    "#0ea5e9", "#3b82f6", "#6366f1", "#8b5cf6", "#a855f7", "#d946ef", "#ec4899", "#f43f5e"};

Json projectJson(const database::Project& p) {
  Json j;
  to_json(j, p);
  return j;
}

// The project's default skills: none when no text is stored, [] when it does not decode.
std::optional<std::vector<std::string>> defaultSkills(const database::Project& p) {
  if (p.DefaultSkillIDs.empty()) return std::nullopt;
  // Two layers of optional meet here: the outer one tells whether the text decoded, the inner one
  // whether it held a list or a JSON null.
  auto list = base::json::DecodeText<std::optional<std::vector<std::string>>>(p.DefaultSkillIDs);
  if (!list) return std::vector<std::string>{};
  return *list;
}

// Keeps the difference visible to the client: no list becomes null, an empty list becomes [].
Json skillIdsJson(const std::optional<std::vector<std::string>>& ids) {
  if (!ids) return nullptr;
  return Json(*ids);
}

// The optional lets a client send null for "no default skills", as distinct from an empty list.
struct SkillIdsBody {
  static constexpr std::string_view kJsonTypeName = "handlers.SkillIdsBody";
  std::optional<std::vector<std::string>> skill_ids;
};
void DecodeJson(base::json::ObjectDecoder& d, SkillIdsBody& b) { d.Field("skill_ids", b.skill_ids); }

struct ToggleBody {
  static constexpr std::string_view kJsonTypeName = "handlers.ToggleBody";
  std::string skill_name;
};
void DecodeJson(base::json::ObjectDecoder& d, ToggleBody& b) { d.Field("skill_name", b.skill_name); }

}  // namespace

std::string randomProjectColor() {
  auto bytes = base::RandomBytes(8);
  if (!bytes) return "#8b5cf6";
  std::uint64_t v = 0;
  // Packs the 8 bytes into 64 bits, first byte highest. The unsigned type matters: a signed char
  // of 0xff would extend to all ones and wipe out the bytes already packed.
  for (unsigned char ch : *bytes) v = (v << 8) | ch;
  // 2^64 is not a multiple of 17: draw again above the largest multiple, so every entry is
  // equally likely.
  constexpr std::uint64_t kLimit = UINT64_MAX - (UINT64_MAX % kProjectPalette.size());
  // With 17 entries, 2^64 - 1 divides evenly by 17, so kLimit equals UINT64_MAX and that single
  // value is drawn again. Another palette size would reject a different range without a change
  // here.
  while (v >= kLimit) {
    auto more = base::RandomBytes(8);
    if (!more) return "#8b5cf6";
    v = 0;
    for (unsigned char ch : *more) v = (v << 8) | ch;
  }
  // The remainder runs from 0 to 16, so it always fits the array; v = 20 gives index 3, "#eab308".
  return std::string(kProjectPalette[v % kProjectPalette.size()]);
}

// Keeps a reference to the repository and the bare session pointer without owning them, so both
// must outlive the handler.
ProjectHandler::ProjectHandler(database::Repository& repo, agents::SessionStorage* sessions, bool verbose)
    : repo_(repo), sessions_(sessions), verbose_(verbose) {}

base::Status ProjectHandler::HandleGetProjects(platform::http::Ctx& c) {
  auto projects = repo_.GetAllProjects();
  if (!projects) {
    std::printf("[ERROR] Failed to retrieve projects: %s\n", projects.error().message().c_str());
    return ReplyError(c, 500, "Failed to retrieve projects: " + projects.error().message());
  }
  // Starts as null and turns into an array at the first push_back, so with no projects the client
  // receives null, not [].
  Json list = nullptr;
  for (const auto& p : *projects) list.push_back(projectJson(p));
  return ReplyJSON(c, 200, Json{{"projects", list}});
}

// Takes the record from the body, then overrides what the server decides: both timestamps and the
// active flag, whatever the client sent. An id or colour is filled in only when the body leaves it
// empty.
base::Status ProjectHandler::HandleCreateProject(platform::http::Ctx& c) {
  auto body = base::json::DecodeText<database::Project>(c.Body());
  if (!body) return ReplyError(c, 400, "Invalid project data");
  database::Project p = std::move(*body);
  if (p.ID.empty()) p.ID = base::NewUUID();
  if (!p.Path.empty()) {
    // The path is expanded before it is stored, so the record holds the expanded form; a path that
    // cannot be expanded stops the request before anything is written.
    auto expanded = fileops::ExpandTildePath(p.Path);
    if (!expanded) return ReplyError(c, 400, "Failed to expand project path: " + expanded.error().message());
    p.Path = *expanded;
  }
  p.CreatedAt = p.UpdatedAt = base::Time::Now();
  p.IsActive = true;
  if (p.Color.empty()) p.Color = randomProjectColor();
  if (auto st = repo_.CreateProject(p); !st) return ReplyError(c, 500, "Failed to create project: " + st.error().message());
  return ReplyJSON(c, 201, Json{{"project", projectJson(p)}});
}

base::Status ProjectHandler::HandleGetProject(platform::http::Ctx& c) {
  auto p = repo_.GetProject(c.Param("id"));
  if (!p) return ReplyError(c, 404, "Project not found");
  return ReplyJSON(c, 200, Json{{"project", projectJson(*p)}});
}

// Replaces the editable fields on top of the stored record, so the id and creation time stay as
// stored even if the body carries others. The body is decoded first, so bad JSON gives 400 even
// for an unknown project.
base::Status ProjectHandler::HandleUpdateProject(platform::http::Ctx& c) {
  auto body = base::json::DecodeText<database::Project>(c.Body());
  if (!body) return ReplyError(c, 400, "Invalid project data");
  auto stored = repo_.GetProject(c.Param("id"));
  if (!stored) return ReplyError(c, 404, "Project not found");
  database::Project p = std::move(*stored);
  std::string path = body->Path;
  // An empty path skips expansion and is stored as empty, replacing the old path.
  if (!path.empty()) {
    auto expanded = fileops::ExpandTildePath(path);
    if (!expanded) return ReplyError(c, 400, "Failed to expand project path: " + expanded.error().message());
    path = *expanded;
  }
  // Every editable field comes from the body, sent or not.
  p.Name = body->Name;
  p.Path = path;
  p.Description = body->Description;
  p.DefaultModel = body->DefaultModel;
  p.DefaultProvider = body->DefaultProvider;
  p.Settings = body->Settings;
  p.Color = body->Color;
  p.DefaultSkillIDs = body->DefaultSkillIDs;
  p.SystemPrompt = body->SystemPrompt;
  p.IsActive = body->IsActive;
  p.UpdatedAt = base::Time::Now();
  if (auto st = repo_.UpdateProject(p); !st) return ReplyError(c, 500, "Failed to update project: " + st.error().message());
  return ReplyJSON(c, 200, Json{{"project", projectJson(p)}});
}

// There is no lookup first, so this route has no 404 of its own: a repository failure of whatever
// kind is answered with 500.
base::Status ProjectHandler::HandleDeleteProject(platform::http::Ctx& c) {
  if (auto st = repo_.DeleteProject(c.Param("id")); !st)
    return ReplyError(c, 500, "Failed to delete project: " + st.error().message());
  return ReplyJSON(c, 200, Json{{"status", "success"}, {"message", "Project deleted successfully"}});
}

base::Status ProjectHandler::HandleGetProjectStats(platform::http::Ctx& c) {
  auto stats = repo_.GetProjectStats(c.Param("id"));
  if (!stats) return ReplyError(c, 500, "Failed to retrieve project stats");
  Json j;
  to_json(j, *stats);
  return ReplyJSON(c, 200, Json{{"stats", j}});
}

base::Status ProjectHandler::HandleGetDefaultSkills(platform::http::Ctx& c) {
  auto p = repo_.GetProject(c.Param("id"));
  if (!p) return ReplyError(c, 404, "Project not found");
  return ReplyJSON(c, 200, Json{{"skill_ids", skillIdsJson(defaultSkills(*p))}});
}

// Replaces the whole list. The project is looked up before the body is read, so an unknown id
// answers 404 even when the body is malformed too.
base::Status ProjectHandler::HandleSetDefaultSkills(platform::http::Ctx& c) {
  auto p = repo_.GetProject(c.Param("id"));
  if (!p) return ReplyError(c, 404, "Project not found");
  auto body = base::json::DecodeText<SkillIdsBody>(c.Body());
  if (!body) return ReplyError(c, 400, "Invalid request body");
  // An absent list goes through the same path as a present one: it is stored as the JSON text of
  // null, not as an empty string.
  auto text = base::json::Marshal(skillIdsJson(body->skill_ids));
  if (!text) return ReplyError(c, 500, "Failed to serialize skill IDs");
  p->DefaultSkillIDs = *text;
  p->UpdatedAt = base::Time::Now();
  if (auto st = repo_.UpdateProject(*p); !st) return ReplyError(c, 500, "Failed to update project: " + st.error().message());
  return ReplyJSON(c, 200, Json{{"skill_ids", skillIdsJson(body->skill_ids)}});
}

// Adds the skill when it is not in the list and removes it when it is. With ["a","b"] stored,
// toggling "c" gives ["a","b","c"] and added = true; toggling "b" gives ["a"] and added = false.
base::Status ProjectHandler::HandleToggleDefaultSkill(platform::http::Ctx& c) {
  auto p = repo_.GetProject(c.Param("id"));
  if (!p) return ReplyError(c, 404, "Project not found");
  auto body = base::json::DecodeText<ToggleBody>(c.Body());
  if (!body || body->skill_name.empty()) return ReplyError(c, 400, "skill_name is required");
  // No stored list counts as an empty one here, so the first toggle on a new project adds the
  // skill.
  std::vector<std::string> ids = defaultSkills(*p).value_or(std::vector<std::string>{});
  const std::string& value = body->skill_name;
  bool added = std::find(ids.begin(), ids.end(), value) == ids.end();
  if (added) {
    ids.push_back(value);
  } else {
    // Removes every equal entry, so a list holding the same skill twice loses both in one toggle.
    std::erase(ids, value);
  }
  // Taking out the last skill stores "[]", an empty list, and does not go back to "none".
  auto text = base::json::Marshal(Json(ids));
  if (!text) return ReplyError(c, 500, "Failed to serialize skill IDs");
  p->DefaultSkillIDs = *text;
  p->UpdatedAt = base::Time::Now();
  if (auto st = repo_.UpdateProject(*p); !st) return ReplyError(c, 500, "Failed to update project: " + st.error().message());
  return ReplyJSON(c, 200, Json{{"skill_ids", Json(ids)}, {"added", added}, {"skill", value}});
}

void RegisterProject(platform::http::RouteGroup& api, ProjectHandler& h) {
  using C = platform::http::Ctx;
  // Turns a member function into a route callback. The callback holds the handler by reference and
  // the function pointer by value, so the handler must live as long as the routes do.
  auto bind = [&h](base::Status (ProjectHandler::*fn)(C&)) { return [&h, fn](C& c) { return (h.*fn)(c); }; };
  // A project's folder, system prompt and default skills reach every later session of it,
  // so changing them is a privileged action.
  const std::string action(kProjectChangeAction);
  api.Get("/projects", bind(&ProjectHandler::HandleGetProjects));
  // The user check is passed ahead of the handler on the routes that change a project record or
  // its default skills; reading them needs no such check.
  api.Post("/projects", principal::RequireUser(action), bind(&ProjectHandler::HandleCreateProject));
  api.Get("/projects/:id", bind(&ProjectHandler::HandleGetProject));
  api.Put("/projects/:id", principal::RequireUser(action), bind(&ProjectHandler::HandleUpdateProject));
  api.Delete("/projects/:id", principal::RequireUser(action), bind(&ProjectHandler::HandleDeleteProject));
  api.Get("/projects/:id/sessions", bind(&ProjectHandler::HandleGetProjectSessions));
  api.Get("/projects/:id/stats", bind(&ProjectHandler::HandleGetProjectStats));
  api.Get("/projects/:id/default-skills", bind(&ProjectHandler::HandleGetDefaultSkills));
  api.Put("/projects/:id/default-skills", principal::RequireUser(action), bind(&ProjectHandler::HandleSetDefaultSkills));
  api.Post("/projects/:id/default-skills/toggle", principal::RequireUser(action),
           bind(&ProjectHandler::HandleToggleDefaultSkill));

  api.Get("/projects/:id/areas", bind(&ProjectHandler::HandleGetProjectAreas));
  api.Post("/projects/:id/areas", bind(&ProjectHandler::HandleCreateProjectArea));
  // Registered ahead of "/:areaId" so that "detect" is never read as an area id.
  api.Post("/projects/:id/areas/detect", bind(&ProjectHandler::HandleDetectProjectAreas));
  api.Get("/projects/:id/areas/:areaId", bind(&ProjectHandler::HandleGetProjectArea));
  api.Put("/projects/:id/areas/:areaId", bind(&ProjectHandler::HandleUpdateProjectArea));
  api.Delete("/projects/:id/areas/:areaId", bind(&ProjectHandler::HandleDeleteProjectArea));
  api.Post("/areas/generate-context", bind(&ProjectHandler::HandleGenerateAreaContext));

  api.Get("/projects/:id/features", bind(&ProjectHandler::HandleListFeatures));
  api.Get("/projects/:id/features/:name", bind(&ProjectHandler::HandleGetFeature));
  api.Put("/projects/:id/features/:name", bind(&ProjectHandler::HandleSaveFeature));
  api.Delete("/projects/:id/features/:name", bind(&ProjectHandler::HandleDeleteFeature));
}

}  // namespace rezaza::server::handlers
