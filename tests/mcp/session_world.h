// A tool server over a real database file with stored sessions, the session manager of a
// tool-server process made over them (it loads the sessions not ended, as the program does),
// projects to file memories under, and real git folders.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time_value.h"
#include "base/uuid.h"
#include "database/project.h"
#include "database/user_records.h"
#include "engine/session_manager.h"
#include "engine/sqlite_session_storage.h"
#include "engine/stored_options.h"
#include "git/git_runner.h"
#include "mcp_test_support.h"

namespace rezaza::mcp::testing {

struct StoredSession {
  std::string status = "processing";
  std::string dir;     // the working directory option ("" for none)
  std::string branch;
  std::optional<std::string> project;  // the options' project
  std::optional<std::string> area;     // the options' area
  std::optional<std::string> owner;
  std::optional<std::string> system_prompt;
  std::string model = "sonnet";
  base::Time created = base::Time::Now();
};

class SessionWorld : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = std::make_shared<server::agents::SQLiteSessionStorage>(db_->GetDB());
    // Session owners name accounts.
    for (std::string name : {"alice", "bob"}) {
      database::DBUser user;
      user.Username = name;
      user.AuthMethod = "password";
      RZ_ASSERT_OK(repo_->User.CreateUser(user));
    }
  }
  void TearDown() override {
    server_.reset();
    manager_.reset();
    store_.reset();
    StoreTest::TearDown();
  }

  // Stores a session row under `id` (a new one when empty) and returns the id.
  std::string Store(const StoredSession& s, std::string id = "") {
    if (id.empty()) id = base::NewUUID();
    server::agents::SessionOptions options;
    if (!s.dir.empty()) options.WorkingDirectory = s.dir;
    options.ProjectID = s.project;
    options.ProjectAreaID = s.area;
    options.SystemPrompt = s.system_prompt;
    server::agents::SessionMetadata m;
    m.ID = id;
    m.Status = s.status;
    m.CreatedAt = m.UpdatedAt = s.created;
    m.OptionsJSON = server::agents::MarshalStoredOptions(options, nullptr);
    m.GitBranch = s.branch;
    m.ModelName = s.model;
    m.MessageCount = 3;
    m.CostUSD = 0.25;
    m.OwnerUserID = s.owner;
    RZ_EXPECT_OK(store_->SaveSession(m));
    return id;
  }
  // `n` new ids in the manager's order (it keeps sessions by id).
  static std::vector<std::string> OrderedIDs(std::size_t n) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(base::NewUUID());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  void SetStatus(const std::string& id, std::string status) {
    auto row = store_->GetSession(id);
    ASSERT_TRUE(row.ok());
    row->Status = std::move(status);
    RZ_ASSERT_OK(store_->UpdateSession(*row));
  }
  void SetOwner(const std::string& id, std::optional<std::string> owner) {
    auto row = store_->GetSession(id);
    ASSERT_TRUE(row.ok());
    row->OwnerUserID = std::move(owner);
    RZ_ASSERT_OK(store_->UpdateSession(*row));
  }
  std::string Project(std::string path = "") {
    database::Project p;
    p.ID = base::NewUUID();
    p.Name = "p-" + p.ID.substr(0, 8);
    p.Path = path.empty() ? "/projects/" + p.ID : path;
    p.IsActive = true;
    RZ_EXPECT_OK(repo_->Project.CreateProject(p));
    return p.ID;
  }
  std::string Area(const std::string& project, std::string name) {
    database::ProjectArea a;
    a.ID = base::NewUUID();
    a.ProjectID = project;
    a.Name = std::move(name);
    a.RelativePath = a.Name;
    a.Icon = "x";
    a.Color = "#000000";
    RZ_EXPECT_OK(repo_->Project.CreateProjectArea(a));
    return a.ID;
  }
  // A git repository in a new folder, on `branch`, with one commit.
  std::string GitFolder(const std::string& branch) {
    const std::string path = git_dirs_.emplace_back(std::make_unique<rezaza::testing::TempDir>())->str();
    for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q", "-b", branch},
                                          {"-c", "user.email=t@example.com", "-c", "user.name=t", "commit", "-q",
                                           "--allow-empty", "-m", "first"}}) {
      auto run = git::RunGit({.dir = path, .args = std::move(args)});
      EXPECT_TRUE(run.status.ok()) << run.err;
    }
    return path;
  }

  // The manager of a tool-server process started now, and a server over it running in
  // `work_dir`, with `control` (none: outside a Rezaza session).
  void Start(std::string work_dir = "", std::unique_ptr<ControlClient> control = nullptr) {
    server_.reset();
    manager_ = server::agents::NewSessionManager(server::agents::Config{.Model = "sonnet"}, db_->GetDB(), repo_.get());
    server_ = std::make_unique<MCPServer>(std::make_shared<const StoreGate>(Stores{manager_.get(), repo_.get()}),
                                          std::move(control), std::move(work_dir));
  }

  rezaza::testing::ScopedEnv no_caller_{"REZAZA_SESSION_ID", std::nullopt};
  rezaza::testing::ScopedEnv no_control_{"REZAZA_CONTROL_URL", std::nullopt};
  std::shared_ptr<server::agents::SQLiteSessionStorage> store_;
  std::unique_ptr<server::agents::SessionManager> manager_;
  std::unique_ptr<MCPServer> server_;
  std::vector<std::unique_ptr<rezaza::testing::TempDir>> git_dirs_;
};

}  // namespace rezaza::mcp::testing
