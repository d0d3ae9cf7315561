// The site routes that read the records: the project list and a project's detail object
// with its step objects, progress, plan, steps and artifacts, and the template cache.
#include "server/handlers/site_handler.h"

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_codec.h"
#include "database/repository.h"
#include "logging/logger.h"
#include "server/handlers/file_browser_internal.h"
#include "server/handlers/replies.h"
#include "server/handlers/session_owner.h"
#include "server/principal/principal.h"
#include "sitegenerator/orchestration.h"
#include "sitegenerator/site_generator.h"

namespace rezaza::server::handlers {

namespace http = platform::http;
namespace json = base::json;
namespace sg = sitegenerator;

namespace {

constexpr std::int64_t kDefaultSiteListLimit = 50;

// An integer query value as Go's strconv.Atoi reads it, or none.
std::optional<std::int64_t> queryInt(const http::Ctx& c, std::string_view key) {
  auto v = filebrowser::parseGoInt(c.Query(key));
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}
// The generator takes an int: a larger page is the largest int, which it caps anyway.
int asInt(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX)); }

// Stored JSON text as its value, or the text itself when it does not parse.
json::Value jsonOrText(const std::string& text) {
  if (auto parsed = json::Parse(text)) return std::move(*parsed);
  return text;
}

json::Value stepObject(const database::SiteStep& s) {
  const sg::StepInfo info = sg::GetStepInfo(s.SpecialistType);
  json::Value o = json::Value::object();
  o["step_number"] = s.StepNumber;
  o["specialist_type"] = s.SpecialistType;
  o["name"] = info.Name;
  o["specialist_name"] = info.Name;
  o["icon"] = info.Icon;
  o["description"] = info.Description;
  o["status"] = s.Status;
  o["session_id"] = s.AgentSessionID;
  o["created_at"] = s.CreatedAt;
  o["updated_at"] = s.UpdatedAt;
  if (s.StartedAt) o["started_at"] = *s.StartedAt;
  if (s.CompletedAt) o["completed_at"] = *s.CompletedAt;
  if (s.StartedAt && s.CompletedAt) o["elapsed_time"] = sg::SecondsBetween(*s.StartedAt, *s.CompletedAt);
  if (!s.ErrorMessage.empty()) o["error"] = s.ErrorMessage;
  if (!s.InputData.empty()) o["input"] = jsonOrText(s.InputData);
  if (!s.OutputData.empty()) o["output"] = jsonOrText(s.OutputData);
  return o;
}

json::Value detailObject(const database::SiteProject& p, const std::vector<database::SiteStep>& steps) {
  json::Value o = json::Value::object();
  o["id"] = p.ID;
  o["user_description"] = p.UserDescription;
  o["category"] = p.Category;
  o["style_preferences"] = p.StylePreferences;
  o["additional_notes"] = p.AdditionalNotes;
  o["status"] = p.Status;
  o["current_step"] = p.CurrentStep;
  o["orchestrator_plan"] = p.OrchestratorPlan;
  o["workspace_path"] = p.WorkspacePath;
  o["created_at"] = p.CreatedAt;
  o["updated_at"] = p.UpdatedAt;
  o["completed_at"] = p.CompletedAt ? json::Value(*p.CompletedAt) : json::Value(nullptr);
  o["error_message"] = p.ErrorMessage;
  o["steps"] = json::Value::array();
  for (const auto& s : steps) o["steps"].push_back(stepObject(s));
  // A map on the wire: its keys, and those of parsed step data, in ascending order.
  json::SortKeysDeep(o);
  return o;
}

}  // namespace

base::Status SiteHandler::HandleGetSiteProjects(http::Ctx& c) {
  std::int64_t limit = queryInt(c, "limit").value_or(kDefaultSiteListLimit);
  if (limit <= 0) limit = kDefaultSiteListLimit;
  std::int64_t offset = queryInt(c, "offset").value_or(0);
  if (offset < 0) offset = 0;
  auto projects = generator_.ListProjects(asInt(limit), asInt(offset));
  if (!projects) return ReplyError(c, 500, "failed to list projects: " + projects.error().message());
  if (const auto user = principal::Username(c)) {
    SessionOwnerRule rule(&generator_.repo(), *user);
    std::erase_if(*projects, [&rule](const database::SiteProject& p) { return !rule.Allows(p.OwnerUserID); });
  }
  json::Value body = json::Value::object();
  body["limit"] = limit;
  body["offset"] = offset;
  body["projects"] = ListOrNull(*projects);
  return ReplyJSON(c, 200, body);
}

base::Status SiteHandler::HandleGetSiteProject(http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto id = ownedProjectID(c, replied);
  if (!id) return replied;
  auto project = generator_.GetProject(*id);
  if (!project) return ReplyError(c, 404, "project not found: " + project.error().message());
  std::vector<database::SiteStep> steps;
  if (auto got = generator_.GetProjectSteps(*id)) {
    steps = std::move(*got);
  } else {
    logging::Warning("Failed to get steps for project {}: {}", *id, got.error().message());
  }
  return ReplyJSON(c, 200, detailObject(*project, steps));
}

base::Status SiteHandler::HandleGetSiteProjectProgress(http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto id = ownedProjectID(c, replied);
  if (!id) return replied;
  auto progress = generator_.GetProjectProgress(*id);
  if (!progress) return ReplyError(c, 404, "project not found: " + progress.error().message());
  json::SortKeysDeep(*progress);
  return ReplyJSON(c, 200, *progress);
}

base::Status SiteHandler::HandleGetOrchestrationPlan(http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto id = ownedProjectID(c, replied);
  if (!id) return replied;
  auto plan = generator_.GetOrchestrationPlan(*id);
  if (!plan) return ReplyError(c, 404, "plan not found: " + plan.error().message());
  return ReplyJSON(c, 200, json::Value(*plan));
}

base::Status SiteHandler::HandleGetProjectSteps(http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto id = ownedProjectID(c, replied);
  if (!id) return replied;
  auto steps = generator_.GetProjectSteps(*id);
  if (!steps) return ReplyError(c, 500, "failed to get steps: " + steps.error().message());
  json::Value body = json::Value::object();
  body["count"] = steps->size();
  body["steps"] = ListOrNull(*steps);
  return ReplyJSON(c, 200, body);
}

base::Status SiteHandler::HandleGetSiteArtifacts(http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto id = ownedProjectID(c, replied);
  if (!id) return replied;
  auto artifacts = generator_.GetProjectArtifacts(*id);
  if (!artifacts) return ReplyError(c, 500, "failed to get artifacts: " + artifacts.error().message());
  json::Value body = json::Value::object();
  body["artifacts"] = ListOrNull(*artifacts);
  body["count"] = artifacts->size();
  return ReplyJSON(c, 200, body);
}

base::Status SiteHandler::HandleGetSiteTemplates(http::Ctx& c) {
  std::int64_t limit = queryInt(c, "limit").value_or(kDefaultSiteListLimit);
  if (limit <= 0) limit = kDefaultSiteListLimit;
  auto templates = generator_.GetTemplates(asInt(limit));
  if (!templates) return ReplyError(c, 500, "failed to get templates: " + templates.error().message());
  json::Value body = json::Value::object();
  body["count"] = templates->size();
  body["templates"] = ListOrNull(*templates);
  return ReplyJSON(c, 200, body);
}

}  // namespace rezaza::server::handlers
