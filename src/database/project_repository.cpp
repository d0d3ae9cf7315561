/*
 * Runs the SQL for projects and their areas, and computes a project's figures from the agent
 * session tables. A read starts by taking the shared lock and a write the exclusive one; the lock
 * object lives until the method returns, past the scan of the last row. Selects and scan functions
 * work as pairs: the column list fixes the order in which scanProject and scanArea fill a record.
 * A failing step leaves the method through RZ_TRY or RZ_TRY_WRAP, which puts the action text
 * before the cause. Nothing is cached between calls.
 */
#include "database/project_repository.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/try.h"
#include "database/database.h"
#include "database/sql/scan_rows.h"
#include "database/sql/time_column.h"

namespace rezaza::database {
namespace {

// system_prompt came with a later column that older rows may hold as NULL; the other text
// columns are always written as text by this repository.
#define RZ_PROJECT_COLUMNS                                                                  \
  "id, name, path, description, default_model, default_provider, settings, color, "        \
  "default_skill_ids, COALESCE(system_prompt, ''), is_active, created_at, updated_at"
// Both area selects share this list. A column added or moved here needs the same change in
// scanArea, which takes the twelve values in this order.
#define RZ_AREA_COLUMNS                                                                     \
  "id, project_id, name, relative_path, icon, color, description, context_prompt, "        \
  "include_patterns, exclude_patterns, created_at, updated_at"

// Adjacent string literals are joined at compile time, so each query is one constant, and the
// macros can be undefined once the last of them is written.
constexpr std::string_view kSelectProjectById =
    "SELECT " RZ_PROJECT_COLUMNS " FROM projects WHERE id = ?";
constexpr std::string_view kSelectProjectByPath =
    "SELECT " RZ_PROJECT_COLUMNS " FROM projects WHERE path = ?";
// Times are stamped to the second, so two projects created within the same second tie, and the
// query sets no order between them.
constexpr std::string_view kSelectAllProjects =
    "SELECT " RZ_PROJECT_COLUMNS " FROM projects ORDER BY created_at DESC";
// The test also drops a row whose is_active is NULL, because NULL = 1 is not true in SQL.
constexpr std::string_view kSelectActiveProjects =
    "SELECT " RZ_PROJECT_COLUMNS " FROM projects WHERE is_active = 1 ORDER BY created_at DESC";
constexpr std::string_view kSelectAreaById =
    "SELECT " RZ_AREA_COLUMNS " FROM project_areas WHERE id = ?";
constexpr std::string_view kSelectAreasOfProject =
    "SELECT " RZ_AREA_COLUMNS " FROM project_areas WHERE project_id = ? ORDER BY created_at DESC";

#undef RZ_PROJECT_COLUMNS
#undef RZ_AREA_COLUMNS

// Values reach the fields by position, not by column name: the tenth column, the COALESCE on
// system_prompt, lands in the tenth argument, p.SystemPrompt. Swapping two text fields here would
// still compile and mix up the data.
base::Status scanProject(const sql::RowReader& row, Project& p) {
  return row.Scan(p.ID, p.Name, p.Path, p.Description, p.DefaultModel, p.DefaultProvider,
                  p.Settings, p.Color, p.DefaultSkillIDs, p.SystemPrompt, p.IsActive,
                  p.CreatedAt, p.UpdatedAt);
}

// The second column is the project id, so ProjectID has to stay right after ID.
base::Status scanArea(const sql::RowReader& row, ProjectArea& a) {
  return row.Scan(a.ID, a.ProjectID, a.Name, a.RelativePath, a.Icon, a.Color, a.Description,
                  a.ContextPrompt, a.IncludePatterns, a.ExcludePatterns, a.CreatedAt,
                  a.UpdatedAt);
}

// One figure of the statistics: the single value of a one-row query.
template <class T>
base::Result<T> projectStatFigure(sql::Pool& pool, std::string_view sql, std::string_view project_id,
                           std::string_view action) {
  // Binds project_id to the single placeholder that each statistics query has.
  sql::Row row = RZ_TRY_WRAP(pool.QueryRow(sql, project_id), action);
  // T must suit what the query can yield. The queries meet a possible NULL either with COALESCE in
  // the SQL or with an optional T.
  return RZ_TRY_WRAP(row.Get<T>(0), action);
}

}  // namespace

base::Status ProjectRepository::CreateProject(const Project& p) {
  auto lock = db_.WriteLock();
  // Eleven values fill the eleven placeholders in column order. The remaining two of the thirteen
  // columns come from the database clock, so p.CreatedAt and p.UpdatedAt are not read.
  RZ_TRY_WRAP(db_.GetDB().Exec(
                  "INSERT INTO projects (id, name, path, description, default_model, "
                  "default_provider, settings, color, default_skill_ids, system_prompt, "
                  "is_active, created_at, updated_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
                  p.ID, p.Name, p.Path, p.Description, p.DefaultModel, p.DefaultProvider,
                  p.Settings, p.Color, p.DefaultSkillIDs, p.SystemPrompt, p.IsActive),
              "failed to create project");
  return base::OkStatus();
}

base::Result<Project> ProjectRepository::GetProject(std::string_view id) {
  auto lock = db_.ReadLock();
  // The Result of QueryRow goes into ScanRow unopened, so a failed query, a missing row and a
  // failed scan all meet in this one wrap and carry the same action text.
  return RZ_TRY_WRAP(sql::ScanRow<Project>(db_.GetDB().QueryRow(kSelectProjectById, id), scanProject),
                     "failed to get project");
}

base::Result<Project> ProjectRepository::GetProjectByPath(std::string_view path) {
  auto lock = db_.ReadLock();
  return RZ_TRY_WRAP(sql::ScanRow<Project>(db_.GetDB().QueryRow(kSelectProjectByPath, path), scanProject),
                     "failed to get project by path");
}

// Serves both project lists. The query must have no placeholders, since nothing is bound to it.
// The action text words a failed query and a broken iteration, while a row that does not scan has
// a text of its own.
base::Result<std::vector<Project>> ProjectRepository::listProjects(std::string_view sql,
                                                                   std::string_view action) {
  auto lock = db_.ReadLock();
  // Declared after the lock, so the cursor is destroyed before the lock is released.
  sql::Rows rows = RZ_TRY_WRAP(db_.GetDB().Query(sql), action);
  // An iteration that breaks off is reported like a failed query: a shortened list would
  // look complete to the caller.
  return sql::ScanAll<Project>(rows, scanProject, "failed to scan project", action);
}

base::Result<std::vector<Project>> ProjectRepository::GetAllProjects() {
  return listProjects(kSelectAllProjects, "failed to get all projects");
}

base::Result<std::vector<Project>> ProjectRepository::GetActiveProjects() {
  return listProjects(kSelectActiveProjects, "failed to get active projects");
}

base::Status ProjectRepository::UpdateProject(const Project& p) {
  auto lock = db_.WriteLock();
  // The id is bound last because its placeholder stands in the WHERE clause, after the ten SET
  // values. A new column must go into the SET list and the arguments at the same position, before
  // p.ID.
  RZ_TRY_WRAP(db_.GetDB().Exec(
                  "UPDATE projects SET name = ?, path = ?, description = ?, default_model = ?, "
                  "default_provider = ?, settings = ?, color = ?, default_skill_ids = ?, "
                  "system_prompt = ?, is_active = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                  p.Name, p.Path, p.Description, p.DefaultModel, p.DefaultProvider, p.Settings,
                  p.Color, p.DefaultSkillIDs, p.SystemPrompt, p.IsActive, p.ID),
              "failed to update project");
  return base::OkStatus();
}

base::Status ProjectRepository::DeleteProject(std::string_view id) {
  auto lock = db_.WriteLock();
  // The number of deleted rows is not looked at, which is why an unknown id ends in OkStatus.
  RZ_TRY_WRAP(db_.GetDB().Exec("DELETE FROM projects WHERE id = ?", id),
              "failed to delete project");
  return base::OkStatus();
}

// Runs five single-value queries under one shared lock, so no write that takes the Database lock
// can land between two figures. The first failing query ends the call, and the figures read until
// then are dropped.
base::Result<ProjectStats> ProjectRepository::GetProjectStats(std::string_view project_id) {
  auto lock = db_.ReadLock();
  sql::Pool& pool = db_.GetDB();
  ProjectStats stats;
  stats.ProjectID = std::string(project_id);
  // A figure that cannot be read fails the call: zeros would pass for a project without
  // sessions.
  stats.SessionCount = RZ_TRY(projectStatFigure<std::int64_t>(
      pool, "SELECT COUNT(*) FROM agent_sessions WHERE project_id = ?", project_id,
      "failed to get session count"));
  // Messages are matched through their session: the subselect collects the ids of the project's
  // sessions, and the outer query counts the messages of those.
  stats.MessageCount = RZ_TRY(projectStatFigure<std::int64_t>(
      pool,
      "SELECT COUNT(*) FROM agent_messages WHERE session_id IN "
      "(SELECT id FROM agent_sessions WHERE project_id = ?)",
      project_id, "failed to get message count"));
  // SUM over no rows is NULL, and COALESCE turns that into 0.0, so a project without sessions
  // still yields a number.
  stats.TotalCost = RZ_TRY(projectStatFigure<double>(
      pool, "SELECT COALESCE(SUM(cost_usd), 0.0) FROM agent_sessions WHERE project_id = ?",
      project_id, "failed to get total cost"));
  // The mean keeps its fraction in SQL; converting it here drops the fraction.
  const double mean = RZ_TRY(projectStatFigure<double>(
      pool,
      "SELECT COALESCE(AVG(duration_ms), 0.0) FROM agent_sessions "
      "WHERE project_id = ? AND duration_ms > 0",
      project_id, "failed to get average session length"));
  // With durations 1000, 2002, 1500 and 0, the zero is left out by the query and the mean is 4502
  // / 3 = 1500.67, stored as 1500.
  stats.AvgSessionLength = static_cast<std::int64_t>(mean);
  // Without sessions MAX still returns one row, holding NULL. The optional takes that NULL in, so
  // it is not mistaken for a failure.
  const auto last = RZ_TRY(projectStatFigure<std::optional<std::string>>(
      pool, "SELECT MAX(updated_at) FROM agent_sessions WHERE project_id = ?", project_id,
      "failed to get last activity"));
  // An empty string therefore means that no session of the project has an update time.
  stats.LastActivity = last.value_or("");
  return stats;
}

base::Status ProjectRepository::CreateProjectArea(const ProjectArea& a) {
  auto lock = db_.WriteLock();
  // The ten bound values follow the column order; both times are set by the database, as in
  // CreateProject.
  RZ_TRY_WRAP(db_.GetDB().Exec(
                  "INSERT INTO project_areas (id, project_id, name, relative_path, icon, color, "
                  "description, context_prompt, include_patterns, exclude_patterns, created_at, "
                  "updated_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
                  a.ID, a.ProjectID, a.Name, a.RelativePath, a.Icon, a.Color, a.Description,
                  a.ContextPrompt, a.IncludePatterns, a.ExcludePatterns),
              "failed to create project area");
  return base::OkStatus();
}

base::Result<ProjectArea> ProjectRepository::GetProjectArea(std::string_view id) {
  auto lock = db_.ReadLock();
  return RZ_TRY_WRAP(sql::ScanRow<ProjectArea>(db_.GetDB().QueryRow(kSelectAreaById, id), scanArea),
                     "failed to get project area");
}

base::Result<std::vector<ProjectArea>> ProjectRepository::GetProjectAreas(
    std::string_view project_id) {
  auto lock = db_.ReadLock();
  // The lock taken above must cover the scan as well, because rows are still being fetched while
  // ScanAll runs.
  sql::Rows rows = RZ_TRY_WRAP(db_.GetDB().Query(kSelectAreasOfProject, project_id),
                          "failed to get project areas");
  return sql::ScanAll<ProjectArea>(rows, scanArea, "failed to scan project area",
                              "failed to get project areas");
}

base::Status ProjectRepository::UpdateProjectArea(const ProjectArea& a) {
  auto lock = db_.WriteLock();
  // project_id is not in the SET list, so a changed a.ProjectID is ignored and an area cannot be
  // moved to another project this way. The id is again the last value bound.
  RZ_TRY_WRAP(db_.GetDB().Exec(
                  "UPDATE project_areas SET name = ?, relative_path = ?, icon = ?, color = ?, "
                  "description = ?, context_prompt = ?, include_patterns = ?, "
                  "exclude_patterns = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                  a.Name, a.RelativePath, a.Icon, a.Color, a.Description, a.ContextPrompt,
                  a.IncludePatterns, a.ExcludePatterns, a.ID),
              "failed to update project area");
  return base::OkStatus();
}

base::Status ProjectRepository::DeleteProjectArea(std::string_view id) {
  auto lock = db_.WriteLock();
  RZ_TRY_WRAP(db_.GetDB().Exec("DELETE FROM project_areas WHERE id = ?", id),
              "failed to delete project area");
  return base::OkStatus();
}

}  // namespace rezaza::database
