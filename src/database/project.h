// The records of the projects repository: a project (a folder the user works in, with the
// defaults of the agent sessions started in it), an area of a project's folder, and the
// computed figures of a project's sessions. JSON keys as the UI sends and receives them;
// times travel as RFC 3339 text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time_value.h"

namespace rezaza::base::json {
class ObjectDecoder;
}  // namespace rezaza::base::json

namespace rezaza::database {

// One row of `projects`. The repository stores and returns every field as given; the JSON
// texts inside (`Settings`, `DefaultSkillIDs`) are made and read by the callers.
struct Project {
  static constexpr std::string_view kJsonTypeName = "database.Project";

  std::string ID;               // "id": chosen by the caller (a random UUID)
  std::string Name;             // "name"
  std::string Path;             // "path": the absolute folder, unique
  std::string Description;      // "description", omitempty
  std::string DefaultModel;     // "default_model", omitempty
  std::string DefaultProvider;  // "default_provider", omitempty
  std::string Settings;         // "settings", omitempty: JSON text, stored unchanged
  std::string Color;            // "color", omitempty: e.g. "#8b5cf6"
  std::string DefaultSkillIDs;  // "default_skill_ids", omitempty: JSON array text
  std::string SystemPrompt;     // "system_prompt", omitempty
  bool IsActive = false;        // "is_active"
  base::Time CreatedAt;         // "created_at": stamped by the database at insertion
  base::Time UpdatedAt;         // "updated_at": stamped at insertion and every update

  bool operator==(const Project&) const = default;
};

// One row of `project_areas`: a named part of a project's folder.
struct ProjectArea {
  static constexpr std::string_view kJsonTypeName = "database.ProjectArea";

  std::string ID;               // "id"
  std::string ProjectID;        // "project_id": never changed by an update
  std::string Name;             // "name"
  std::string RelativePath;     // "relative_path": relative to the project folder
  std::string Icon;             // "icon": one emoji
  std::string Color;            // "color"
  std::string Description;      // "description", omitempty
  std::string ContextPrompt;    // "context_prompt", omitempty
  std::string IncludePatterns;  // "include_patterns", omitempty: JSON array text
  std::string ExcludePatterns;  // "exclude_patterns", omitempty: JSON array text
  base::Time CreatedAt;         // "created_at"
  base::Time UpdatedAt;         // "updated_at"

  bool operator==(const ProjectArea&) const = default;
};

// Figures of the agent sessions of one project; computed, never stored.
struct ProjectStats {
  std::string ProjectID;               // "project_id"
  std::int64_t SessionCount = 0;       // "session_count"
  std::int64_t MessageCount = 0;       // "message_count"
  double TotalCost = 0;                // "total_cost": US dollars
  std::int64_t AvgSessionLength = 0;   // "avg_session_length_ms": fraction dropped
  std::string LastActivity;            // "last_activity": stored text, empty without sessions

  bool operator==(const ProjectStats&) const = default;
};

// JSON forms (project_json.cpp). Decoding follows the shared JSON rules: unknown keys are
// ignored, null leaves a field as it is, a member of the wrong kind fails.
void to_json(base::json::Value& j, const Project& project);
void to_json(base::json::Value& j, const ProjectArea& area);
void to_json(base::json::Value& j, const ProjectStats& stats);
void DecodeJson(base::json::ObjectDecoder& d, Project& project);
void DecodeJson(base::json::ObjectDecoder& d, ProjectArea& area);

}  // namespace rezaza::database
