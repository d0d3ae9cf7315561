/*
 * Serves the skill routes by turning HTTP requests into calls on the skill repository and the
 * skills library, and their results into JSON. Handlers check the input first, answer the first
 * problem with an error status, and touch the repository only after that. Create and update share
 * one path at the end: fill a row, mark it pending for an API key caller, save it, read it back
 * and answer with the stored row. The repository reference is the one piece of state the handlers
 * share, so nothing is remembered between requests.
 */
#include "server/handlers/skills_handler.h"

#include <set>

#include "base/files.h"
#include "base/json_codec.h"
#include "base/text.h"
#include "database/repository.h"
#include "server/handlers/replies.h"
#include "server/principal/principal.h"
#include "skills/skills.h"

namespace rezaza::server::handlers {
namespace {

namespace http = platform::http;
namespace json = base::json;

// The limits are compared with std::string::size(), so they count bytes, and a letter that takes
// two bytes in UTF-8 counts twice. The limit itself still passes: a name of 200 bytes is accepted,
// one of 201 is refused.
constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kMaxBodyBytes = 100000;
constexpr std::size_t kMaxDescriptionBytes = 2000;

// Frontmatter is optional so that HandleCreateSkill can tell a request without front matter, where
// it builds one from Name and Description, from a request that brings its own.
struct CreateSkillRequest {
  static constexpr std::string_view kJsonTypeName = "handlers.CreateSkillRequest";
  std::string Name, Description, Scope, Body;
  std::optional<skills::SkillFrontmatter> Frontmatter;
};
// The decoder finds this overload by the type of its argument. The quoted keys are the wire
// format, so a member can be renamed without changing the API, but a key cannot.
void DecodeJson(json::ObjectDecoder& d, CreateSkillRequest& r) {
  d.Field("name", r.Name)
      .Field("description", r.Description)
      .Field("scope", r.Scope)
      .Field("body", r.Body)
      .Field("frontmatter", r.Frontmatter);
}

// Carries no name and no scope: the name comes from the path, and an update leaves the scope of
// the stored row as it is.
struct UpdateSkillRequest {
  static constexpr std::string_view kJsonTypeName = "handlers.UpdateSkillRequest";
  std::string Description, Body;
  std::optional<skills::SkillFrontmatter> Frontmatter;
};
void DecodeJson(json::ObjectDecoder& d, UpdateSkillRequest& r) {
  d.Field("description", r.Description).Field("body", r.Body).Field("frontmatter", r.Frontmatter);
}

// The front-matter columns of a skill row.
void applyFrontmatter(database::Skill& s, const skills::SkillFrontmatter& f) {
  // The whole front matter is kept as JSON next to the single columns. Both are written here from
  // the same value so that they agree; a new column belongs in this function, or create and update
  // will leave it unset. The name and description columns are left to the callers.
  s.FrontmatterJSON = skills::FrontmatterJSON(f);
  s.UserInvocable = f.IsUserInvocable();
  s.DisableModelInvocation = f.DisableModelInvocation;
  s.AllowedTools = f.AllowedTools;
  s.Model = f.Model;
  s.Effort = f.Effort;
  s.Context = f.Context;
  s.Agent = f.Agent;
  s.ArgumentHint = f.ArgumentHint;
  s.Shell = f.Shell;
}

// Gives create and update the same answer shape. The row is converted to JSON here, so callers
// must pass it after their read-back.
json::Value successWith(std::string message, const database::Skill& skill) {
  json::Value body = json::Value::object();
  body["success"] = true;
  body["message"] = std::move(message);
  body["skill"] = skill;
  return body;
}

}  // namespace

base::Status SkillsHandler::HandleGetSkills(http::Ctx& c) {
  // The scope filter is applied by the repository, the status filter below by this handler.
  base::Result<std::vector<database::Skill>> all = repo_.Skill.GetAllSkills(c.Query("scope"));
  if (!all) return ReplyError(c, 500, "Failed to fetch skills: " + all.error().message());
  const bool every_status = c.Query("status") == "all";
  // Starts as null and turns into an array with the first push_back, so a list without matches is
  // answered as null with a count of 0. Clients have to accept both forms.
  json::Value list = nullptr;
  std::size_t count = 0;
  for (const database::Skill& s : *all) {
    // Without "status=all" just the approved rows are listed, which hides skills stored as pending
    // by an API key. Another value, such as "status=pending", does not select that status; it
    // gives the approved rows too.
    if (!every_status && s.Status != "approved") continue;
    list.push_back(s);
    ++count;
  }
  json::Value body = json::Value::object();
  body["skills"] = std::move(list);
  body["count"] = count;
  return c.JSON(body);
}

base::Status SkillsHandler::HandleGetSkillTemplates(http::Ctx& c) {
  base::Result<std::vector<skills::SkillTemplate>> templates = skills::LoadTemplates();
  if (!templates) return ReplyError(c, 500, "Failed to load templates: " + templates.error().message());
  // Both sides of the comparison are lowered, so "Git" and "git" select the same templates; an
  // empty category selects them all.
  const std::string category = base::AsciiLower(c.Query("category"));
  json::Value kept = json::Value::array();
  // The set sorts the names and drops duplicates. It is filled from the kept templates, so with a
  // filter it holds the matching category and not the full choice.
  std::set<std::string> categories;
  for (const skills::SkillTemplate& t : *templates) {
    if (!category.empty() && base::AsciiLower(t.Category) != category) continue;
    kept.push_back(t);
    categories.insert(t.Category);
  }
  json::Value body = json::Value::object();
  // Taken before the move on the next line, after which kept no longer holds the list.
  const std::size_t count = kept.size();
  body["templates"] = std::move(kept);
  body["categories"] = json::Value::array();
  for (const std::string& cat : categories) body["categories"].push_back(cat);
  body["count"] = count;
  return c.JSON(body);
}

base::Status SkillsHandler::HandleDiscoverSkills(http::Ctx& c) {
  std::string project_dir = c.Query("project_dir");
  if (!project_dir.empty()) {
    // An empty project_dir skips these checks and goes to DiscoverAll as it is. A given one must
    // start with a slash, is then cleaned, and is searched for ".." in its cleaned form, so the
    // value that is checked is the value that is used.
    if (!project_dir.starts_with("/")) return ReplyError(c, 400, "project_dir must be an absolute path");
    project_dir = base::CleanPath(project_dir);
    if (project_dir.find("..") != std::string::npos) {
      return ReplyError(c, 400, "project_dir must not contain path traversal");
    }
  }
  std::vector<skills::ParsedSkill> found = skills::DiscoverAll(project_dir);
  // Discovery alone stores nothing; this step brings the found skills into the table and yields
  // the counts of the answer.
  skills::SyncCounts counts = skills::SyncDiscovered(repo_.Skill, found);
  json::Value body = json::Value::object();
  body["discovered"] = counts.Discovered;
  body["synced"] = counts.Synced;
  body["pending"] = counts.Pending;
  body["skipped"] = counts.Skipped;
  json::Value list = nullptr;
  for (const skills::ParsedSkill& s : found) list.push_back(s);
  body["skills"] = std::move(list);
  return c.JSON(body);
}

base::Status SkillsHandler::HandleGetSkill(http::Ctx& c) {
  const std::string name(c.Param("name"));
  if (name.empty()) return ReplyError(c, 400, "Skill name is required");
  // The result has two layers: an error means the query failed and gives 500, an empty optional
  // means there is no such row and gives 404. Hence the double dereference at the end. The row is
  // answered whatever its status, pending included.
  base::Result<std::optional<database::Skill>> skill = repo_.Skill.GetSkillByName(name);
  if (!skill) return ReplyError(c, 500, "Failed to fetch skill: " + skill.error().message());
  if (!*skill) return ReplyError(c, 404, "Skill not found: " + name);
  return c.JSON(json::Value(**skill));
}

base::Status SkillsHandler::HandleCreateSkill(http::Ctx& c) {
  base::Result<CreateSkillRequest> in = json::DecodeText<CreateSkillRequest>(c.Body());
  if (!in) return ReplyError(c, 400, "Invalid request body");
  if (in->Name.empty()) return ReplyError(c, 400, "Skill name is required");
  if (in->Name.size() > kMaxNameBytes) return ReplyError(c, 400, "Skill name too long (max 200 characters)");
  if (in->Body.empty()) return ReplyError(c, 400, "Skill body is required");
  if (in->Body.size() > kMaxBodyBytes) return ReplyError(c, 400, "Skill body too large (max 100KB)");
  if (in->Description.size() > kMaxDescriptionBytes) {
    return ReplyError(c, 400, "Description too long (max 2000 characters)");
  }
  // Has to come before the scope check, which would refuse an empty scope.
  if (in->Scope.empty()) in->Scope = "project";
  if (in->Scope != "personal" && in->Scope != "project") {
    return ReplyError(c, 400, "Scope must be 'personal' or 'project'");
  }
  skills::SkillFrontmatter fm;
  if (in->Frontmatter) {
    fm = *in->Frontmatter;
    // The request's name replaces one inside the front matter, so the row and its front matter
    // carry the same name. For the description it is the other way round: the front matter's wins,
    // and the request's fills in when that is empty.
    fm.Name = in->Name;
    if (fm.Description.empty()) fm.Description = in->Description;
  } else {
    fm.Name = in->Name;
    fm.Description = in->Description;
  }
  // Validates the merged front matter, not the raw request, and before anything is saved. The
  // findings are returned together, so a client can mend them in one go.
  const std::vector<skills::ValidationError> findings =
      skills::Validate({.Frontmatter = fm, .Body = in->Body, .Scope = in->Scope});
  if (!findings.empty()) {
    json::Value body = json::Value::object();
    body["error"] = "Skill validation failed";
    body["validation_errors"] = findings;
    return c.Status(400).JSON(body);
  }
  database::Skill s;
  s.Name = in->Name;
  s.Description = fm.Description;
  s.Scope = in->Scope;
  s.Body = in->Body;
  applyFrontmatter(s, fm);
  // Must precede the save. A pending row stays out of the default list of HandleGetSkills; for
  // other callers the row keeps the defaults of database::Skill.
  if (ByAPIKey(c)) {
    s.CreatedBy = "api_key";
    s.Status = "pending";
  }
  if (base::Status st = repo_.Skill.SaveSkill(s); !st) {
    return ReplyError(c, 500, "Failed to save skill: " + st.error().message());
  }
  // An existing skill of this name kept its id and creation time: answer the stored row.
  base::Result<std::optional<database::Skill>> stored = repo_.Skill.GetSkillByName(s.Name);
  if (!stored) return ReplyError(c, 500, "Failed to save skill: " + stored.error().message());
  // If the row has gone again between the save and this read, the local copy is answered instead.
  if (*stored) s = **stored;
  return c.Status(201).JSON(successWith("Skill '" + s.Name + "' created successfully", s));
}

base::Status SkillsHandler::HandleUpdateSkill(http::Ctx& c) {
  const std::string name(c.Param("name"));
  if (name.empty()) return ReplyError(c, 400, "Skill name is required");
  base::Result<std::optional<database::Skill>> stored = repo_.Skill.GetSkillByName(name);
  if (!stored) return ReplyError(c, 500, "Failed to fetch skill: " + stored.error().message());
  if (!*stored) return ReplyError(c, 404, "Skill not found: " + name);
  base::Result<UpdateSkillRequest> in = json::DecodeText<UpdateSkillRequest>(c.Body());
  if (!in) return ReplyError(c, 400, "Invalid request body");
  // Works on a copy of the stored row, so what the request does not mention is saved back
  // unchanged. An empty string counts as not mentioned: this route cannot blank a description or a
  // body.
  database::Skill s = **stored;
  if (!in->Description.empty()) s.Description = in->Description;
  if (!in->Body.empty()) s.Body = in->Body;
  // Replaces the front-matter columns as a whole. Sending just a new model therefore sets the
  // other columns from the defaults of the decoded front matter; a client must send the complete
  // set.
  if (in->Frontmatter) applyFrontmatter(s, *in->Frontmatter);
  // An approved skill edited with the API key becomes pending again and leaves the default list.
  // An edit by another caller keeps the stored status.
  if (ByAPIKey(c)) {
    s.CreatedBy = "api_key";
    s.Status = "pending";
  }
  if (base::Status st = repo_.Skill.SaveSkill(s); !st) {
    return ReplyError(c, 500, "Failed to update skill: " + st.error().message());
  }
  // Unlike in create, a failed read-back does not fail the request: the update is stored, and the
  // local copy is answered.
  if (base::Result<std::optional<database::Skill>> after = repo_.Skill.GetSkillByName(name); after && *after) {
    s = **after;
  }
  return c.JSON(successWith("Skill '" + name + "' updated successfully", s));
}

base::Status SkillsHandler::HandleDeleteSkill(http::Ctx& c) {
  const std::string name(c.Param("name"));
  if (name.empty()) return ReplyError(c, 400, "Skill name is required");
  // There is no lookup first, so this handler has no 404 of its own; the status of DeleteSkill
  // alone decides the answer.
  if (base::Status st = repo_.Skill.DeleteSkill(name); !st) {
    return ReplyError(c, 500, "Failed to delete skill: " + st.error().message());
  }
  json::Value body = json::Value::object();
  body["success"] = true;
  body["message"] = "Skill '" + name + "' deleted successfully";
  return c.JSON(body);
}

void RegisterSkills(http::RouteGroup& api, SkillsHandler& h) {
  http::RouteGroup g = api.Group("/skills");
  g.Get("/", [&h](http::Ctx& c) { return h.HandleGetSkills(c); });
  // "/:name" would match this path too, with "templates" as the name, so keep the fixed path ahead
  // of it.
  g.Get("/templates", [&h](http::Ctx& c) { return h.HandleGetSkillTemplates(c); });
  g.Post("/discover", [&h](http::Ctx& c) { return h.HandleDiscoverSkills(c); });
  g.Get("/:name", [&h](http::Ctx& c) { return h.HandleGetSkill(c); });
  g.Post("/", [&h](http::Ctx& c) { return h.HandleCreateSkill(c); });
  g.Put("/:name", [&h](http::Ctx& c) { return h.HandleUpdateSkill(c); });
  // The guard is placed ahead of the handler and is given the action's text; it is the one route
  // of this group that has one.
  g.Delete("/:name", principal::RequireUser(std::string(kSkillDeleteAction)),
           [&h](http::Ctx& c) { return h.HandleDeleteSkill(c); });
}

}  // namespace rezaza::server::handlers
