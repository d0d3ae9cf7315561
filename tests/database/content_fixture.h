// A database file with the repositories of projects, memories and skills over it, and small
// writers of the rows those tests need (projects, areas, agent sessions).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/memory_repository.h"
#include "database/project_repository.h"
#include "database/skill_repository.h"
#include "db_fixture.h"
#include "testing/status_matchers.h"

namespace rezaza::database::testing {

// The status of a result: OK, or its error.
template <class T>
base::Status StatusOf(const base::Result<T>& r) {
  if (r) return base::OkStatus();
  return r.error();
}

inline std::vector<std::string> MemoryTitles(const std::vector<Memory>& list) {
  std::vector<std::string> titles;
  for (const Memory& m : list) titles.push_back(m.Title);
  return titles;
}

class ContentTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    ASSERT_NE(db_, nullptr);
    projects_ = std::make_unique<ProjectRepository>(*db_);
    memories_ = std::make_unique<MemoryRepository>(*db_);
    skills_ = std::make_unique<SkillRepository>(*db_);
  }

  ProjectRepository& projects() { return *projects_; }
  MemoryRepository& memories() { return *memories_; }
  SkillRepository& skills() { return *skills_; }

  // A project with that id whose path is "/work/<id>".
  void AddProject(const std::string& id, bool active = true) {
    Project p;
    p.ID = id;
    p.Name = "Project " + id;
    p.Path = "/work/" + id;
    p.DefaultSkillIDs = "[]";
    p.IsActive = active;
    RZ_ASSERT_OK(projects_->CreateProject(p));
  }

  void AddArea(const std::string& id, const std::string& project_id) {
    ProjectArea a;
    a.ID = id;
    a.ProjectID = project_id;
    a.Name = "Area " + id;
    a.RelativePath = id;
    a.Icon = "x";
    a.Color = "#000000";
    RZ_ASSERT_OK(projects_->CreateProjectArea(a));
  }

  void AddSession(const std::string& id, const std::string& project_id, std::int64_t duration_ms = 0,
                  double cost = 0, const std::string& updated_at = "2024-01-01 00:00:00") {
    RZ_ASSERT_OK(pool().Exec(
        "INSERT INTO agent_sessions (id, project_id, duration_ms, cost_usd, updated_at) "
        "VALUES (?, ?, ?, ?, ?)",
        id, project_id, duration_ms, cost, updated_at));
  }

  // Turns `table` into a view over its renamed rows whose reading fails with "malformed
  // JSON" while the statement steps (after the query itself was prepared).
  void BreakReadsOf(const std::string& table) {
    RZ_ASSERT_OK(pool().ExecScript("ALTER TABLE " + table + " RENAME TO " + table + "_base; " +
                                   "CREATE VIEW " + table + " AS SELECT * FROM " + table +
                                   "_base WHERE json_extract('{', '$') IS NULL"));
  }

  // A memory of the project with the given fields, written through the repository.
  Memory NewMemory(const std::string& project_id, const std::string& title) {
    Memory m;
    m.ProjectID = project_id;
    m.MemoryType = "note";
    m.Title = title;
    m.Content = "content of " + title;
    m.Tags = "[]";
    m.Importance = 5;
    m.Source = "user";
    return m;
  }

  std::unique_ptr<ProjectRepository> projects_;
  std::unique_ptr<MemoryRepository> memories_;
  std::unique_ptr<SkillRepository> skills_;
};

}  // namespace rezaza::database::testing
