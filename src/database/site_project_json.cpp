#include "database/site_project.h"

#include "base/json_codec.h"

namespace rezaza::database {

void to_json(base::json::Value& j, const SiteProject& p) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "id", p.ID);
  json::Put(j, "user_description", p.UserDescription);
  json::PutOmitEmpty(j, "category", p.Category);
  json::PutOmitEmpty(j, "style_preferences", p.StylePreferences);
  json::PutOmitEmpty(j, "additional_notes", p.AdditionalNotes);
  json::Put(j, "provider", p.Provider);
  json::Put(j, "model", p.Model);
  json::Put(j, "status", p.Status);
  json::PutOmitEmpty(j, "current_step", p.CurrentStep);
  json::PutOmitEmpty(j, "orchestrator_plan", p.OrchestratorPlan);
  json::PutOmitEmpty(j, "workspace_path", p.WorkspacePath);
  json::Put(j, "created_at", p.CreatedAt);
  json::Put(j, "updated_at", p.UpdatedAt);
  json::PutOmitEmpty(j, "completed_at", p.CompletedAt);
  json::PutOmitEmpty(j, "error_message", p.ErrorMessage);
}

void to_json(base::json::Value& j, const SiteStep& s) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "id", s.ID);
  json::Put(j, "project_id", s.ProjectID);
  json::Put(j, "step_number", s.StepNumber);
  json::Put(j, "specialist_type", s.SpecialistType);
  json::Put(j, "status", s.Status);
  json::PutOmitEmpty(j, "input_data", s.InputData);
  json::PutOmitEmpty(j, "output_data", s.OutputData);
  json::PutOmitEmpty(j, "agent_session_id", s.AgentSessionID);
  json::Put(j, "created_at", s.CreatedAt);
  json::Put(j, "updated_at", s.UpdatedAt);
  json::PutOmitEmpty(j, "started_at", s.StartedAt);
  json::PutOmitEmpty(j, "completed_at", s.CompletedAt);
  json::PutOmitEmpty(j, "error_message", s.ErrorMessage);
}

void to_json(base::json::Value& j, const SiteArtifact& a) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "id", a.ID);
  json::Put(j, "project_id", a.ProjectID);
  json::Put(j, "step_id", a.StepID);
  json::Put(j, "artifact_type", a.ArtifactType);
  json::Put(j, "filename", a.Filename);
  json::PutOmitEmpty(j, "content", a.Content);
  json::PutOmitEmpty(j, "file_path", a.FilePath);
  json::Put(j, "created_at", a.CreatedAt);
}

void to_json(base::json::Value& j, const AvailableTemplate& t) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "id", t.ID);
  json::Put(j, "github_url", t.GitHubURL);
  json::Put(j, "template_name", t.TemplateName);
  json::PutOmitEmpty(j, "description", t.Description);
  json::PutOmitEmpty(j, "preview_image_url", t.PreviewImageURL);
  json::PutOmitEmpty(j, "categories", t.Categories);
  json::Put(j, "last_cached_at", t.LastCachedAt);
  json::Put(j, "created_at", t.CreatedAt);
}

}  // namespace rezaza::database
