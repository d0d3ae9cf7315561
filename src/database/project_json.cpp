#include "database/project.h"

#include "base/json_codec.h"

namespace rezaza::database {

void to_json(base::json::Value& j, const Project& project) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "id", project.ID);
  json::Put(j, "name", project.Name);
  json::Put(j, "path", project.Path);
  json::PutOmitEmpty(j, "description", project.Description);
  json::PutOmitEmpty(j, "default_model", project.DefaultModel);
  json::PutOmitEmpty(j, "default_provider", project.DefaultProvider);
  json::PutOmitEmpty(j, "settings", project.Settings);
  json::PutOmitEmpty(j, "color", project.Color);
  json::PutOmitEmpty(j, "default_skill_ids", project.DefaultSkillIDs);
  json::PutOmitEmpty(j, "system_prompt", project.SystemPrompt);
  json::Put(j, "is_active", project.IsActive);
  json::Put(j, "created_at", project.CreatedAt);
  json::Put(j, "updated_at", project.UpdatedAt);
}

void to_json(base::json::Value& j, const ProjectArea& area) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "id", area.ID);
  json::Put(j, "project_id", area.ProjectID);
  json::Put(j, "name", area.Name);
  json::Put(j, "relative_path", area.RelativePath);
  json::Put(j, "icon", area.Icon);
  json::Put(j, "color", area.Color);
  json::PutOmitEmpty(j, "description", area.Description);
  json::PutOmitEmpty(j, "context_prompt", area.ContextPrompt);
  json::PutOmitEmpty(j, "include_patterns", area.IncludePatterns);
  json::PutOmitEmpty(j, "exclude_patterns", area.ExcludePatterns);
  json::Put(j, "created_at", area.CreatedAt);
  json::Put(j, "updated_at", area.UpdatedAt);
}

void to_json(base::json::Value& j, const ProjectStats& stats) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "project_id", stats.ProjectID);
  json::Put(j, "session_count", stats.SessionCount);
  json::Put(j, "message_count", stats.MessageCount);
  json::Put(j, "total_cost", stats.TotalCost);
  json::Put(j, "avg_session_length_ms", stats.AvgSessionLength);
  json::Put(j, "last_activity", stats.LastActivity);
}

void DecodeJson(base::json::ObjectDecoder& d, Project& project) {
  d.Field("id", project.ID)
      .Field("name", project.Name)
      .Field("path", project.Path)
      .Field("description", project.Description)
      .Field("default_model", project.DefaultModel)
      .Field("default_provider", project.DefaultProvider)
      .Field("settings", project.Settings)
      .Field("color", project.Color)
      .Field("default_skill_ids", project.DefaultSkillIDs)
      .Field("system_prompt", project.SystemPrompt)
      .Field("is_active", project.IsActive)
      .Field("created_at", project.CreatedAt)
      .Field("updated_at", project.UpdatedAt);
}

void DecodeJson(base::json::ObjectDecoder& d, ProjectArea& area) {
  d.Field("id", area.ID)
      .Field("project_id", area.ProjectID)
      .Field("name", area.Name)
      .Field("relative_path", area.RelativePath)
      .Field("icon", area.Icon)
      .Field("color", area.Color)
      .Field("description", area.Description)
      .Field("context_prompt", area.ContextPrompt)
      .Field("include_patterns", area.IncludePatterns)
      .Field("exclude_patterns", area.ExcludePatterns)
      .Field("created_at", area.CreatedAt)
      .Field("updated_at", area.UpdatedAt);
}

}  // namespace rezaza::database
