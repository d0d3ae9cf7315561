// The area routes of the projects API: stored areas, detection over the project folder
// (optionally reviewed by a model) and AI-written context prompts.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json_codec.h"
#include "base/time_value.h"
#include "base/uuid.h"
#include "areas/ai_evaluator.h"
#include "areas/area_detector.h"
#include "database/project.h"
#include "database/repository.h"
#include "server/handlers/project_handler.h"
#include "server/handlers/replies.h"

namespace rezaza::server::handlers {
namespace {

using Json = base::json::Value;
namespace areas = database::areas;

constexpr std::string_view kDefaultAreaIcon = "\U0001F4C1";
constexpr std::string_view kDefaultAreaColor = "#8B5CF6";
constexpr int kDetectionDepth = 3;
constexpr auto kEvaluationTimeout = std::chrono::seconds(120);
constexpr auto kContextTimeout = std::chrono::seconds(30);

Json areaJson(const database::ProjectArea& a) {
  Json j;
  to_json(j, a);
  return j;
}

// The AI key of the detection routes, read at each request.
std::string aiKey() {
  for (const char* name : {"ANTHROPIC_API_KEY", "CLAUDE_API_KEY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

struct ContextRequest {
  static constexpr std::string_view kJsonTypeName = "handlers.Request";
  std::string area_name;
  std::string area_path;
  std::string area_description;
};
void DecodeJson(base::json::ObjectDecoder& d, ContextRequest& r) {
  d.Field("area_name", r.area_name).Field("area_path", r.area_path).Field("area_description", r.area_description);
}

}  // namespace

base::Status ProjectHandler::HandleGetProjectAreas(platform::http::Ctx& c) {
  auto list = repo_.Project.GetProjectAreas(c.Param("id"));
  if (!list) return ReplyError(c, 500, "Failed to retrieve project areas");
  Json out = nullptr;
  for (const auto& a : *list) out.push_back(areaJson(a));
  return ReplyJSON(c, 200, Json{{"areas", out}});
}

base::Status ProjectHandler::HandleCreateProjectArea(platform::http::Ctx& c) {
  auto body = base::json::DecodeText<database::ProjectArea>(c.Body());
  if (!body) return ReplyError(c, 400, "Invalid area data");
  database::ProjectArea a = std::move(*body);
  if (a.ID.empty()) a.ID = base::NewUUID();
  a.ProjectID = std::string(c.Param("id"));
  if (!repo_.GetProject(a.ProjectID)) return ReplyError(c, 404, "Project not found");
  if (a.Icon.empty()) a.Icon = std::string(kDefaultAreaIcon);
  if (a.Color.empty()) a.Color = std::string(kDefaultAreaColor);
  a.CreatedAt = a.UpdatedAt = base::Time::Now();
  if (auto st = repo_.Project.CreateProjectArea(a); !st)
    return ReplyError(c, 500, "Failed to create project area: " + st.error().message());
  return ReplyJSON(c, 201, Json{{"area", areaJson(a)}});
}

base::Status ProjectHandler::HandleGetProjectArea(platform::http::Ctx& c) {
  auto a = repo_.Project.GetProjectArea(c.Param("areaId"));
  if (!a) return ReplyError(c, 404, "Project area not found");
  return ReplyJSON(c, 200, Json{{"area", areaJson(*a)}});
}

base::Status ProjectHandler::HandleUpdateProjectArea(platform::http::Ctx& c) {
  auto body = base::json::DecodeText<database::ProjectArea>(c.Body());
  if (!body) return ReplyError(c, 400, "Invalid area data");
  auto stored = repo_.Project.GetProjectArea(c.Param("areaId"));
  if (!stored) return ReplyError(c, 404, "Project area not found");
  database::ProjectArea a = std::move(*stored);
  a.Name = body->Name;
  a.RelativePath = body->RelativePath;
  a.Icon = body->Icon;
  a.Color = body->Color;
  a.Description = body->Description;
  a.ContextPrompt = body->ContextPrompt;
  a.IncludePatterns = body->IncludePatterns;
  a.ExcludePatterns = body->ExcludePatterns;
  a.UpdatedAt = base::Time::Now();
  if (auto st = repo_.Project.UpdateProjectArea(a); !st)
    return ReplyError(c, 500, "Failed to update project area: " + st.error().message());
  return ReplyJSON(c, 200, Json{{"area", areaJson(a)}});
}

base::Status ProjectHandler::HandleDeleteProjectArea(platform::http::Ctx& c) {
  if (auto st = repo_.Project.DeleteProjectArea(c.Param("areaId")); !st)
    return ReplyError(c, 500, "Failed to delete project area: " + st.error().message());
  return ReplyJSON(c, 200, Json{{"status", "success"}, {"message", "Project area deleted successfully"}});
}

base::Status ProjectHandler::HandleDetectProjectAreas(platform::http::Ctx& c) {
  auto project = repo_.GetProject(c.Param("id"));
  if (!project) return ReplyError(c, 404, "Project not found");
  areas::AreaDetector detector(project->Path, kDetectionDepth);

  const bool use_ai = c.Query("use_ai", "false") == "true";
  if (use_ai) {
    if (std::string key = aiKey(); !key.empty()) {
      if (auto st = detector.EnableAIEnrichment(key, ""); !st)
        std::printf("⚠️  warning: failed to enable AI enrichment: %s\n", st.error().message().c_str());
    }
  }
  const bool enriched = detector.AIEnabled();
  const std::string project_type = detector.DetectProjectType();
  auto found = detector.DetectAreas();
  if (!found) return ReplyError(c, 500, "Failed to detect areas: " + found.error().message());
  std::vector<areas::DetectedArea> proposals = std::move(*found);

  if (enriched && !proposals.empty()) {
    if (std::string key = aiKey(); !key.empty()) {
      auto readme = detector.ReadREADME();
      // The key goes to the evaluator's own CLI child only (its option environment).
      auto evaluator = areas::NewAIEvaluator(key, "", readme ? *readme : "", project_type);
      auto [ctx, cancel] = base::WithTimeout(c.Context(), kEvaluationTimeout);
      const std::size_t before = proposals.size();
      if (auto evaluated = evaluator->EvaluateDetectionQuality(ctx, proposals)) proposals = std::move(*evaluated);
      cancel();
      std::printf("✨ AI evaluation: filtered %zu areas to %zu\n", before, proposals.size());
    }
  }

  auto records = detector.ConvertToProjectAreas(project->ID, proposals);
  Json results = Json::array();
  for (std::size_t i = 0; i < records.size(); ++i) {
    results.push_back(Json{{"area", areaJson(records[i])},
                           {"confidence", proposals[i].Confidence},
                           {"detected_type", proposals[i].DetectedType},
                           {"subdomain_type", proposals[i].SubdomainType},
                           {"ai_enhanced", enriched}});
  }
  return ReplyJSON(c, 200,
                   Json{{"areas", results},
                        {"count", records.size()},
                        {"project_type", project_type},
                        {"ai_enrichment", enriched}});
}

base::Status ProjectHandler::HandleGenerateAreaContext(platform::http::Ctx& c) {
  auto body = base::json::DecodeText<ContextRequest>(c.Body());
  if (!body) return ReplyError(c, 400, "Invalid request body");
  if (body->area_name.empty() || body->area_path.empty())
    return ReplyError(c, 400, "area_name and area_path are required");
  if (verbose_)
    std::printf("🤖 Generating context with AI for area: %s (path: %s)\n", body->area_name.c_str(),
                body->area_path.c_str());
  auto generator = areas::NewAIContextGenerator("", "haiku", "", "");
  auto [ctx, cancel] = base::WithTimeout(c.Context(), kContextTimeout);
  auto text = generator->GenerateContextPrompt(ctx, body->area_name, "", body->area_path, body->area_description);
  cancel();
  if (!text) {
    std::printf("⚠️  failed to generate context: %s\n", text.error().message().c_str());
    return ReplyError(c, 500, "Failed to generate context: " + text.error().message());
  }
  return ReplyJSON(c, 200, Json{{"context_prompt", *text}});
}

}  // namespace rezaza::server::handlers
