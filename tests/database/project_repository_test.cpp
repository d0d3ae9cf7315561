// The projects repository over a real file: projects and areas, what a project deletion
// takes with it, the session figures, and list and figure reads that fail.
#include "database/project_repository.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_codec.h"
#include "base/time_text.h"
#include "content_fixture.h"
#include "database/sql/sql_error.h"

namespace rezaza::database::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> ProjectIds(const std::vector<Project>& list) {
  std::vector<std::string> ids;
  for (const Project& p : list) ids.push_back(p.ID);
  return ids;
}

class ProjectRepositoryTest : public ContentTest {
 protected:
  void SetCreatedAt(const std::string& table, const std::string& id, const std::string& at) {
    RZ_ASSERT_OK(pool().Exec("UPDATE " + table + " SET created_at = ? WHERE id = ?", at, id));
  }
};

TEST_F(ProjectRepositoryTest, CreatedProjectReadsBackWithDatabaseTimes) {
  Project p;
  p.ID = "p1";
  p.Name = "One";
  p.Path = "/work/one";
  p.Description = "desc";
  p.DefaultModel = "model";
  p.DefaultProvider = "provider";
  p.Settings = R"({"owner":"me"})";
  p.Color = "#8b5cf6";
  p.DefaultSkillIDs = R"(["s1"])";
  p.IsActive = true;
  p.CreatedAt = base::Date(2001, 2, 3, 4, 5, 6, 7, base::Location::UTC());
  p.UpdatedAt = p.CreatedAt;
  // CURRENT_TIMESTAMP drops the fraction, so the stamp may lie up to a second before now.
  const base::Time before = base::Time::Now().Add(-std::chrono::seconds(2));
  RZ_ASSERT_OK(projects().CreateProject(p));

  RZ_ASSERT_OK_AND_ASSIGN(Project got, projects().GetProject("p1"));
  EXPECT_EQ(got.SystemPrompt, "");
  EXPECT_EQ(got.Settings, p.Settings);
  EXPECT_EQ(got.DefaultSkillIDs, p.DefaultSkillIDs);
  // The database's UTC time to the second, not the record's.
  EXPECT_FALSE(got.CreatedAt.Before(before));
  EXPECT_EQ(got.CreatedAt.Nanosecond(), 0);
  EXPECT_EQ(got.CreatedAt.location(), base::Location::UTC());
  EXPECT_EQ(got.UpdatedAt, got.CreatedAt);
  Project want = p;
  want.CreatedAt = got.CreatedAt;
  want.UpdatedAt = got.UpdatedAt;
  EXPECT_EQ(got, want);
  // The caller's record is not touched by the write.
  EXPECT_EQ(p.CreatedAt, base::Date(2001, 2, 3, 4, 5, 6, 7, base::Location::UTC()));

  RZ_ASSERT_OK_AND_ASSIGN(Project by_path, projects().GetProjectByPath("/work/one"));
  EXPECT_EQ(by_path, got);
}

TEST_F(ProjectRepositoryTest, SecondProjectOnSamePathIsRefused) {
  AddProject("p1");
  Project dup;
  dup.ID = "p2";
  dup.Name = "Other";
  dup.Path = "/work/p1";
  auto st = projects().CreateProject(dup);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to create project: UNIQUE constraint failed: projects.path");
  RZ_ASSERT_OK_AND_ASSIGN(Project first, projects().GetProject("p1"));
  EXPECT_EQ(first.Name, "Project p1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects"), 1);
}

TEST_F(ProjectRepositoryTest, MissingRowsAreErrorsNamingTheRead) {
  struct Case {
    base::Status status;
    std::string want;
  };
  const Case cases[] = {
      {StatusOf(projects().GetProject("nope")), "failed to get project: sql: no rows in result set"},
      {StatusOf(projects().GetProjectByPath("/nope")),
       "failed to get project by path: sql: no rows in result set"},
      {StatusOf(projects().GetProjectArea("nope")),
       "failed to get project area: sql: no rows in result set"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status.ok());
    EXPECT_EQ(c.status.error().message(), c.want);
    EXPECT_TRUE(sql::IsNoRows(c.status.error())) << c.want;
  }
}

TEST_F(ProjectRepositoryTest, ListsAreNewestFirstAndActiveLeavesOutInactive) {
  AddProject("old");
  AddProject("idle", /*active=*/false);
  AddProject("new");
  SetCreatedAt("projects", "old", "2024-01-01 00:00:00");
  SetCreatedAt("projects", "idle", "2024-01-02 00:00:00");
  SetCreatedAt("projects", "new", "2024-01-03 00:00:00");
  RZ_ASSERT_OK_AND_ASSIGN(auto all, projects().GetAllProjects());
  EXPECT_THAT(ProjectIds(all), ElementsAre("new", "idle", "old"));
  RZ_ASSERT_OK_AND_ASSIGN(auto active, projects().GetActiveProjects());
  EXPECT_THAT(ProjectIds(active), ElementsAre("new", "old"));
}

TEST_F(ProjectRepositoryTest, UpdateWritesFieldsAndUnknownIdChangesNothing) {
  AddProject("p1");
  RZ_ASSERT_OK(pool().Exec("UPDATE projects SET updated_at = '2000-01-01 00:00:00' WHERE id = 'p1'"));
  RZ_ASSERT_OK_AND_ASSIGN(Project p, projects().GetProject("p1"));
  p.Name = "Renamed";
  p.SystemPrompt = "Be brief.";
  p.IsActive = false;
  RZ_ASSERT_OK(projects().UpdateProject(p));
  RZ_ASSERT_OK_AND_ASSIGN(Project got, projects().GetProject("p1"));
  EXPECT_EQ(got.Name, "Renamed");
  EXPECT_EQ(got.SystemPrompt, "Be brief.");
  EXPECT_FALSE(got.IsActive);
  EXPECT_EQ(got.CreatedAt, p.CreatedAt);
  EXPECT_TRUE(got.UpdatedAt.After(p.UpdatedAt));

  Project ghost = got;
  ghost.ID = "ghost";
  ghost.Path = "/work/ghost";
  RZ_EXPECT_OK(projects().UpdateProject(ghost));
  RZ_EXPECT_OK(projects().DeleteProject("ghost"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects"), 1);
}

TEST_F(ProjectRepositoryTest, DeletingProjectTakesAreasMemoriesAndWorktreesButKeepsSessions) {
  AddProject("p1");
  AddArea("a1", "p1");
  AddArea("a2", "p1");
  AddSession("s1", "p1", 1000, 0.5);
  for (const char* title : {"m1", "m2", "m3"}) {
    Memory m = NewMemory("p1", title);
    m.AreaID = "a1";
    RZ_ASSERT_OK(memories().CreateMemory(m));
  }
  RZ_ASSERT_OK(pool().Exec("INSERT INTO worktrees (id, project_id, worktree_path, branch_name) "
                           "VALUES ('w1', 'p1', '/work/p1-wt', 'feature')"));

  RZ_ASSERT_OK(projects().DeleteProject("p1"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_areas"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM memories"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM worktrees"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_sessions WHERE project_id = 'p1'"), 1);
  RZ_ASSERT_OK_AND_ASSIGN(ProjectStats stats, projects().GetProjectStats("p1"));
  EXPECT_EQ(stats.SessionCount, 1);
}

TEST_F(ProjectRepositoryTest, DeletingAreaKeepsItsMemoriesWithoutArea) {
  AddProject("p1");
  AddArea("a1", "p1");
  Memory m = NewMemory("p1", "kept");
  m.AreaID = "a1";
  RZ_ASSERT_OK(memories().CreateMemory(m));
  RZ_ASSERT_OK(projects().DeleteProjectArea("a1"));
  RZ_ASSERT_OK_AND_ASSIGN(auto got, memories().GetMemory(m.ID));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ProjectID, "p1");
  EXPECT_FALSE(got->AreaID.has_value());
}

TEST_F(ProjectRepositoryTest, AreasOfUnknownProjectAreRefused) {
  ProjectArea a;
  a.ID = "a1";
  a.ProjectID = "missing";
  a.Name = "Backend";
  a.RelativePath = "backend";
  auto st = projects().CreateProjectArea(a);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to create project area: FOREIGN KEY constraint failed");
}

TEST_F(ProjectRepositoryTest, AreasListNewestFirstAndUpdateKeepsTheProject) {
  AddProject("p1");
  AddProject("p2");
  AddArea("a1", "p1");
  AddArea("a2", "p1");
  AddArea("other", "p2");
  SetCreatedAt("project_areas", "a1", "2024-01-01 00:00:00");
  SetCreatedAt("project_areas", "a2", "2024-01-02 00:00:00");
  RZ_ASSERT_OK_AND_ASSIGN(auto areas, projects().GetProjectAreas("p1"));
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(areas[0].ID, "a2");
  EXPECT_EQ(areas[1].ID, "a1");

  ProjectArea a = areas[1];
  a.ProjectID = "p2";
  a.Name = "Backend";
  a.ContextPrompt = "Focus on the server.";
  a.IncludePatterns = R"(["backend/**"])";
  RZ_ASSERT_OK(projects().UpdateProjectArea(a));
  RZ_ASSERT_OK_AND_ASSIGN(ProjectArea got, projects().GetProjectArea("a1"));
  EXPECT_EQ(got.ProjectID, "p1");
  EXPECT_EQ(got.Name, "Backend");
  EXPECT_EQ(got.ContextPrompt, "Focus on the server.");
  EXPECT_EQ(got.IncludePatterns, R"(["backend/**"])");
  EXPECT_EQ(got.Description, "");
}

TEST_F(ProjectRepositoryTest, StatsOfProjectWithoutSessionsAreZero) {
  AddProject("p1");
  RZ_ASSERT_OK_AND_ASSIGN(ProjectStats stats, projects().GetProjectStats("p1"));
  EXPECT_EQ(stats, ProjectStats{.ProjectID = "p1"});
}

TEST_F(ProjectRepositoryTest, StatsCountSessionsMessagesCostAndMeanDuration) {
  AddProject("p1");
  AddSession("s1", "p1", 1000, 0.25, "2024-05-01 10:00:00");
  AddSession("s2", "p1", 2000, 0.5, "2024-05-03 09:00:00");
  AddSession("s3", "p1", 0, 0.25, "2024-05-02 08:00:00");
  AddSession("elsewhere", "p2", 9000, 9, "2025-01-01 00:00:00");
  for (int i = 0; i < 3; ++i) {
    RZ_ASSERT_OK(pool().Exec(
        "INSERT INTO agent_messages (id, session_id, sequence, role, content) VALUES (?, ?, ?, 'user', 'hi')",
        "m" + std::to_string(i), i == 2 ? "elsewhere" : "s1", i));
  }
  RZ_ASSERT_OK_AND_ASSIGN(ProjectStats stats, projects().GetProjectStats("p1"));
  EXPECT_EQ(stats.SessionCount, 3);
  EXPECT_EQ(stats.MessageCount, 2);
  EXPECT_DOUBLE_EQ(stats.TotalCost, 1.0);
  EXPECT_EQ(stats.AvgSessionLength, 1500);  // the 0 ms session does not count
  EXPECT_EQ(stats.LastActivity, "2024-05-03 09:00:00");

  RZ_ASSERT_OK(pool().Exec("UPDATE agent_sessions SET duration_ms = 2500 WHERE id = 's3'"));
  RZ_ASSERT_OK_AND_ASSIGN(stats, projects().GetProjectStats("p1"));
  EXPECT_EQ(stats.AvgSessionLength, 1833);  // 5500 / 3, fraction dropped
}

// A figure that cannot be read is an error, not a zero that looks like "no sessions".
TEST_F(ProjectRepositoryTest, StatsReportAFailedFigure) {
  AddProject("p1");
  AddSession("s1", "p1", 1000);
  RZ_ASSERT_OK(pool().ExecScript("DROP TABLE agent_messages"));
  auto stats = projects().GetProjectStats("p1");
  ASSERT_FALSE(stats.ok());
  EXPECT_EQ(stats.error().message(), "failed to get message count: no such table: agent_messages");
}

// A read that breaks off while stepping is reported, not returned as a short list.
TEST_F(ProjectRepositoryTest, ListsReportAnIterationError) {
  AddProject("p1");
  AddArea("a1", "p1");
  BreakReadsOf("projects");
  BreakReadsOf("project_areas");
  auto all = projects().GetAllProjects();
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().message(), "failed to get all projects: malformed JSON");
  auto active = projects().GetActiveProjects();
  ASSERT_FALSE(active.ok());
  EXPECT_EQ(active.error().message(), "failed to get active projects: malformed JSON");
  auto areas = projects().GetProjectAreas("p1");
  ASSERT_FALSE(areas.ok());
  EXPECT_EQ(areas.error().message(), "failed to get project areas: malformed JSON");
}

TEST(ProjectJsonTest, OmitsEmptyTextsAndKeepsJsonTextsAsStrings) {
  namespace json = base::json;
  Project p;
  p.ID = "p1";
  p.Name = "One";
  p.Path = "/work/one";
  p.DefaultSkillIDs = R"(["a"])";
  p.IsActive = true;
  p.CreatedAt = base::Date(2024, 3, 5, 7, 8, 9, 0, base::Location::UTC());
  p.UpdatedAt = p.CreatedAt;
  const std::string text = json::Dump(json::Value(p));
  EXPECT_EQ(text,
            R"({"id":"p1","name":"One","path":"/work/one","default_skill_ids":"[\"a\"]",)"
            R"("is_active":true,"created_at":"2024-03-05T07:08:09Z","updated_at":"2024-03-05T07:08:09Z"})");
  RZ_ASSERT_OK_AND_ASSIGN(Project back, json::DecodeText<Project>(text));
  EXPECT_EQ(back, p);
}

}  // namespace
}  // namespace rezaza::database::testing
