// The projects repository: the user's projects and their areas in `projects` and
// `project_areas`, and the figures of a project's agent sessions.
//
// Records are stored and returned as given; ids are chosen by the callers. Writes never
// store the record's times: the database stamps CURRENT_TIMESTAMP (UTC to the second), and
// the caller's record keeps whatever times it had. Deleting a project deletes its areas,
// memories and worktree records through the schema's cascades; its agent sessions keep the
// project id. Deleting an area leaves its memories with the project, without an area.
//
// Errors are "failed to <action>: <cause>" (see each operation). Updates and deletes of an
// unknown id succeed and change nothing.
//
// Threads: safe from any thread. Writes hold the Database lock exclusively, reads hold it
// shared until their last row is read.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "database/project.h"

namespace rezaza::database {

class Database;

class ProjectRepository {
 public:
  explicit ProjectRepository(Database& db) : db_(db) {}

  // Inserts the project. "failed to create project: %w" (a second project with the same
  // path or id is refused by the table).
  base::Status CreateProject(const Project& project);
  // The project with that id. A missing project, like any read failure, is "failed to get
  // project: %w" (the cause then is the no-rows error).
  base::Result<Project> GetProject(std::string_view id);
  // The project whose path equals `path` exactly; "failed to get project by path: %w".
  base::Result<Project> GetProjectByPath(std::string_view path);
  // All projects, newest first; "failed to get all projects: %w", "failed to scan project: %w".
  base::Result<std::vector<Project>> GetAllProjects();
  // Active projects, newest first; "failed to get active projects: %w",
  // "failed to scan project: %w".
  base::Result<std::vector<Project>> GetActiveProjects();
  // Writes every field but the id and the times; "failed to update project: %w".
  base::Status UpdateProject(const Project& project);
  // "failed to delete project: %w".
  base::Status DeleteProject(std::string_view id);

  // The figures of the project's agent sessions. Each figure's query failing fails the call:
  // "failed to get session count: %w", "failed to get message count: %w",
  // "failed to get total cost: %w", "failed to get average session length: %w",
  // "failed to get last activity: %w".
  base::Result<ProjectStats> GetProjectStats(std::string_view project_id);

  // Inserts the area; "failed to create project area: %w" (an unknown project is refused).
  base::Status CreateProjectArea(const ProjectArea& area);
  // "failed to get project area: %w", a missing area included.
  base::Result<ProjectArea> GetProjectArea(std::string_view id);
  // The project's areas, newest first; "failed to get project areas: %w",
  // "failed to scan project area: %w".
  base::Result<std::vector<ProjectArea>> GetProjectAreas(std::string_view project_id);
  // Writes every field but the id, the project and the times;
  // "failed to update project area: %w".
  base::Status UpdateProjectArea(const ProjectArea& area);
  // "failed to delete project area: %w".
  base::Status DeleteProjectArea(std::string_view id);

 private:
  base::Result<std::vector<Project>> listProjects(std::string_view sql, std::string_view action);

  Database& db_;
};

}  // namespace rezaza::database
