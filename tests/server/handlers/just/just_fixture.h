// The just recipe routes over loopback HTTP through the program's route table, behind its
// real request authentication (user sign-in on), over a real database file in a temporary
// HOME, with the pinned real `just` first on PATH. Two projects ("proj-1", "proj-2") whose
// folders a test fills with small justfiles.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../api_call.h"
#include "../signed_in.h"

#include "base/files.h"
#include "connectors/crypto.h"
#include "database/database.h"
#include "database/repository.h"
#include "platform/httpclient/client.h"
#include "platform/server_fixture.h"
#include "server/auth/auth_middleware.h"
#include "server/auth/user_store.h"
#include "server/config/config.h"
#include "server/handlers/justfile_handler.h"
#include "server/principal/principal.h"
#include "server/routes/route_table.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::handlers::testing_just {

namespace fs = std::filesystem;
namespace http = platform::http;
using json = nlohmann::json;
using Reply = testing_api::Reply;
using namespace std::chrono_literals;

inline constexpr std::string_view kJustAPIKey = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// The processes of group `pgid` that still run (zombies left out).
inline int LiveGroupMembers(pid_t pgid) {
  int live = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // getline, not a stream-buffer iterator: a read failing because the process just ended
    // then marks the stream instead of throwing.
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After "(comm)": state, ppid, pgrp.
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++live;
  }
  ::closedir(proc);
  return live;
}

class JustRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RZ_ASSERT_OK_AND_ASSIGN(auto s, testing_api::OpenSignedIn(ConfigDir(), kJustAPIKey, {{"ann", true}}));
    db_ = std::move(s.db), store_ = std::move(s.store), repo_ = std::move(s.repo), login_token_ = s.tokens["ann"];
    for (const char* id : {"proj-1", "proj-2"}) {
      fs::create_directories(ProjectDir(id));
      RZ_ASSERT_OK(repo_->Project.CreateProject({.ID = id, .Name = id, .Path = ProjectDir(id)}));
    }
    RZ_ASSERT_OK(repo_->Project.CreateProject({.ID = "no-path", .Name = "no-path", .Path = ""}));
    const char* path = std::getenv("PATH");
    path_ = std::make_unique<rezaza::testing::ScopedEnv>(
        "PATH", std::string(REZAZA_JUST_BIN_DIR) + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    Start();
  }

  void TearDown() override {
    servers_.clear();
    if (handler_) handler_->Close();
    handler_.reset();
    principal::SetEnforced(false);
    repo_.reset();
    store_.reset();
    if (db_) RZ_EXPECT_OK(db_->Close());
  }

  std::string ConfigDir() const { return (home_.path() / ".claude" / "rezaza").string(); }
  std::string ProjectDir(std::string_view id = "proj-1") const { return (home_.path() / "projects" / id).string(); }

  void WriteJustfile(const std::string& text, std::string_view project = "proj-1", std::string_view name = "justfile") {
    RZ_ASSERT_OK(base::WriteFileAtomic(base::JoinPath(ProjectDir(project), name), text, 0644));
  }

  void Start() {
    servers_.clear();
    principal::SetEnforced(true);
    handler_ = std::make_unique<JustfileHandler>(*repo_);
    session_mw_ = std::make_unique<SessionAuthMiddleware>(*store_, true, false);
    auto server = std::make_unique<platform::testing::TestServer>();
    // Counts the event streams being served, to see when one has ended.
    server->router().Use([this](http::Ctx& c) {
      const bool stream = c.Path().ends_with("/stream");
      if (stream) ++streams_in_flight_;
      base::Status st = c.Next();
      if (stream) --streams_in_flight_;
      return st;
    });
    server->router().Use(session_mw_->Handler());
    routes::RegisterRoutes(server->router(), routes::RouteTable{.justfile = handler_.get()});
    server->Start();
    servers_.push_back(std::move(server));
  }

  Reply Do(const std::string& method, const std::string& path, const std::string& body = "", bool api_key = false) {
    testing_api::Credential cred{
        .via = api_key ? testing_api::Credential::Via::kAPIKey : testing_api::Credential::Via::kLoginCookie,
        .login_token = login_token_,
        .api_key = std::string(kJustAPIKey)};
    return testing_api::CallAPI(client_, servers_.back()->url(path), method, body, cred);
  }

  // Runs `recipe` of proj-1 with `args`; returns the job's answer.
  Reply Run(const std::string& recipe, const std::vector<std::string>& args = {}, std::string_view project = "proj-1") {
    json body = {{"recipe", recipe}};
    if (!args.empty()) body["args"] = args;
    return Do("POST", "/api/projects/" + std::string(project) + "/just/run", body.dump());
  }

  std::string JobPath(const std::string& id, std::string_view project = "proj-1") const {
    return "/api/projects/" + std::string(project) + "/just/jobs/" + id;
  }

  // The job once it is no longer running (or as it is after `limit`).
  json WaitEnded(const std::string& id, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    json job;
    do {
      job = Do("GET", JobPath(id)).json_body["job"];
      if (job["status"] != "running") return job;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    ADD_FAILURE() << "job " << id << " still running";
    return job;
  }

  // Runs `recipe` and waits for its end.
  json RunToEnd(const std::string& recipe, const std::vector<std::string>& args = {}) {
    Reply r = Run(recipe, args);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return json();
    return WaitEnded(r.json_body["job"]["id"]);
  }

  // The contents of `file` once it exists and ends in a line feed.
  std::string WaitForFile(const fs::path& file, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto text = base::ReadFile(file.string());
      if (text.ok() && text->ends_with('\n')) return *text;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << file << " never written";
    return {};
  }

  rezaza::testing::TempHome home_;
  std::unique_ptr<rezaza::testing::ScopedEnv> path_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<UserStore> store_;
  std::string login_token_;
  std::unique_ptr<database::Repository> repo_;
  std::unique_ptr<JustfileHandler> handler_;
  std::unique_ptr<SessionAuthMiddleware> session_mw_;
  std::atomic<int> streams_in_flight_{0};
  std::vector<std::unique_ptr<platform::testing::TestServer>> servers_;
  platform::httpclient::Client client_;
};

}  // namespace rezaza::server::handlers::testing_just
