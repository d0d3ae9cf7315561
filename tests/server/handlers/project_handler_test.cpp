#include "server/handlers/project_handler.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "connectors/crypto.h"
#include "database/database.h"
#include "database/repository.h"
#include "platform/httpclient/client.h"
#include "platform/server_fixture.h"
#include "engine/sqlite_session_storage.h"
#include "server/principal/principal.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::handlers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using rezaza::testing::ScopedEnv;
using rezaza::testing::TempDir;

// The projects API over loopback HTTP on a real database file. A request with the header
// "X-Test-User" carries that signed-in user, as the sign-in layer would leave it.
class ProjectAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    RZ_ASSERT_OK_AND_ASSIGN(db_, database::Open((home_.path() / ".claude" / "rezaza").string()));
    repo_ = database::NewRepository(*db_, connectors::ConnectorKey(std::string(connectors::kConnectorKeySize, 'k')));
    sessions_ = std::make_unique<agents::SQLiteSessionStorage>(db_->GetDB());
    handler_ = std::make_unique<ProjectHandler>(*repo_, sessions_.get(), false);
    auto api = server_.router().Group("/api", [](platform::http::Ctx& c) -> base::Status {
      if (auto user = c.Get("X-Test-User"); !user.empty())
        principal::Set(c, principal::Principal{.kind = principal::Kind::kUser, .username = std::string(user)});
      return c.Next();
    });
    RegisterProject(api, *handler_);
    server_.Start();
  }
  void TearDown() override {
    handler_.reset();
    sessions_.reset();
    repo_.reset();
    if (db_) RZ_EXPECT_OK(db_->Close());
  }

  struct Reply {
    int status = 0;
    json body;
  };
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& user = "") {
    platform::httpclient::Request req{.method = method, .url = server_.url(path), .body = body};
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    if (!user.empty()) req.headers.Set("X-Test-User", user);
    auto res = client_.Do(base::Background(), req);
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    if (!res.ok()) return {};
    return {res->status, res->body.empty() ? json() : json::parse(res->body)};
  }
  std::string Create(const json& body) {
    auto r = Call("POST", "/api/projects", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.body["project"]["id"];
  }
  void AddSession(const std::string& id, const std::string& project, const std::string& owner) {
    auto st = db_->GetDB().Exec(
        "INSERT INTO agent_sessions (id, status, project_id, owner_user_id, options) VALUES (?, 'idle', ?, NULLIF(?, ''), ?)",
        id, project, owner, R"({"model":"sonnet","api_key":"sk-secret"})");
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  rezaza::testing::TempHome home_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<database::Repository> repo_;
  std::unique_ptr<agents::SQLiteSessionStorage> sessions_;
  std::unique_ptr<ProjectHandler> handler_;
  platform::testing::TestServer server_;
  platform::httpclient::Client client_;
};

TEST_F(ProjectAPITest, CreateListAndDuplicatePath) {
  EXPECT_EQ(Call("GET", "/api/projects").body, (json{{"projects", nullptr}}));

  auto r = Call("POST", "/api/projects", R"({"is_active":false})");
  ASSERT_EQ(r.status, 201);
  const json& p = r.body["project"];
  EXPECT_TRUE(p["is_active"].get<bool>());
  EXPECT_EQ(p["id"].get<std::string>().size(), 36u);
  EXPECT_THAT(p["color"].get<std::string>(), ::testing::MatchesRegex("#[0-9a-f]{6}"));

  Create({{"path", "/srv/app"}, {"color", "#123456"}, {"name", "a"}});
  auto dup = Call("POST", "/api/projects", R"({"path":"/srv/app"})");
  EXPECT_EQ(dup.status, 500);
  EXPECT_THAT(dup.body["error"].get<std::string>(), ::testing::StartsWith("Failed to create project: "));
  auto list = Call("GET", "/api/projects").body["projects"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(Call("POST", "/api/projects", "not json").body, (json{{"error", "Invalid project data"}}));

  // "~/" is the home folder.
  auto home = Call("POST", "/api/projects", R"({"path":"~/code/x"})");
  EXPECT_EQ(home.body["project"]["path"], (home_.path() / "code/x").string());
}

TEST_F(ProjectAPITest, PutReplacesEveryEditableField) {
  std::string id = Create({{"name", "old"},
                           {"path", "/p"},
                           {"description", "d"},
                           {"default_model", "opus"},
                           {"system_prompt", "be brief"}});
  auto r = Call("PUT", "/api/projects/" + id, R"({"name":"new"})");
  ASSERT_EQ(r.status, 200);
  auto stored = Call("GET", "/api/projects/" + id).body["project"];
  EXPECT_EQ(stored["name"], "new");
  EXPECT_FALSE(stored.contains("description"));
  EXPECT_FALSE(stored.contains("default_model"));
  EXPECT_FALSE(stored.contains("system_prompt"));
  EXPECT_EQ(stored["path"], "");
  EXPECT_FALSE(stored["is_active"].get<bool>());
  EXPECT_EQ(Call("PUT", "/api/projects/nope", R"({"name":"x"})").status, 404);
  EXPECT_EQ(Call("PUT", "/api/projects/nope", "{").body["error"], "Invalid project data");
  EXPECT_EQ(Call("GET", "/api/projects/nope").body, (json{{"error", "Project not found"}}));
  EXPECT_EQ(Call("DELETE", "/api/projects/nope").body,
            (json{{"status", "success"}, {"message", "Project deleted successfully"}}));
}

TEST_F(ProjectAPITest, DefaultSkills) {
  std::string id = Create({{"name", "p"}});
  const std::string base = "/api/projects/" + id + "/default-skills";
  EXPECT_EQ(Call("GET", base).body, (json{{"skill_ids", nullptr}}));
  EXPECT_EQ(Call("PUT", base, R"({"skill_ids":["a","b","a"]})").body, (json{{"skill_ids", {"a", "b", "a"}}}));
  EXPECT_EQ(Call("POST", base + "/toggle", R"({"skill_name":"a"})").body,
            (json{{"skill_ids", {"b"}}, {"added", false}, {"skill", "a"}}));
  EXPECT_EQ(Call("POST", base + "/toggle", R"({"skill_name":"b"})").body,
            (json{{"skill_ids", json::array()}, {"added", false}, {"skill", "b"}}));
  RZ_ASSERT_OK_AND_ASSIGN(auto p, repo_->GetProject(id));
  EXPECT_EQ(p.DefaultSkillIDs, "[]");
  EXPECT_EQ(Call("POST", base + "/toggle", R"({"skill_name":"c"})").body["added"], true);
  EXPECT_EQ(Call("POST", base + "/toggle", R"({})").body["error"], "skill_name is required");

  EXPECT_EQ(Call("PUT", base, "{}").body, (json{{"skill_ids", nullptr}}));
  RZ_ASSERT_OK_AND_ASSIGN(auto cleared, repo_->GetProject(id));
  EXPECT_EQ(cleared.DefaultSkillIDs, "null");
  EXPECT_EQ(Call("GET", base).body, (json{{"skill_ids", nullptr}}));
  EXPECT_EQ(Call("PUT", "/api/projects/nope/default-skills", "{").status, 404);
}

TEST_F(ProjectAPITest, SessionsAreFilteredByOwnerWithoutTheirKey) {
  std::string id = Create({{"name", "p"}});
  std::string other = Create({{"name", "q"}, {"path", "/q"}});
  for (const char* user : {"alice", "bob"})
    RZ_ASSERT_OK(db_->GetDB().Exec("INSERT INTO users (username, password_hash, auth_method) VALUES (?, '', 'password')", user));
  AddSession("11111111-1111-4111-8111-111111111111", id, "");
  AddSession("22222222-2222-4222-8222-222222222222", id, "alice");
  AddSession("33333333-3333-4333-8333-333333333333", id, "bob");
  AddSession("44444444-4444-4444-8444-444444444444", other, "");

  auto all = Call("GET", "/api/projects/" + id + "/sessions").body["sessions"];
  EXPECT_EQ(all.size(), 3u);
  auto alice = Call("GET", "/api/projects/" + id + "/sessions", "", "alice").body["sessions"];
  ASSERT_EQ(alice.size(), 2u);
  for (const auto& s : alice) {
    EXPECT_NE(s["id"], "33333333-3333-4333-8333-333333333333");
    EXPECT_EQ(s.dump().find("sk-secret"), std::string::npos) << s.dump();
  }
  EXPECT_EQ(Call("GET", "/api/projects/none/sessions").body, (json{{"sessions", nullptr}}));
  EXPECT_EQ(Call("GET", "/api/projects/none/stats").body["stats"]["session_count"], 0);
}

TEST_F(ProjectAPITest, Areas) {
  std::string id = Create({{"name", "p"}});
  auto made = Call("POST", "/api/projects/" + id + "/areas", R"({"name":"API","relative_path":"api"})");
  ASSERT_EQ(made.status, 201);
  EXPECT_EQ(made.body["area"]["icon"], "📁");
  EXPECT_EQ(made.body["area"]["color"], "#8B5CF6");
  const std::string area = made.body["area"]["id"];
  EXPECT_EQ(Call("POST", "/api/projects/nope/areas", R"({"name":"x"})").body["error"], "Project not found");

  auto put = Call("PUT", "/api/projects/" + id + "/areas/" + area, R"({"name":"Only"})");
  EXPECT_EQ(put.body["area"]["icon"], "");
  EXPECT_EQ(put.body["area"]["color"], "");
  EXPECT_EQ(Call("GET", "/api/projects/" + id + "/areas").body["areas"].size(), 1u);
  EXPECT_EQ(Call("DELETE", "/api/projects/" + id + "/areas/" + area).body["message"],
            "Project area deleted successfully");
  EXPECT_EQ(Call("GET", "/api/projects/" + id + "/areas").body, (json{{"areas", nullptr}}));
  EXPECT_EQ(Call("GET", "/api/projects/" + id + "/areas/" + area).body["error"], "Project area not found");
  EXPECT_EQ(Call("POST", "/api/areas/generate-context", R"({"area_name":"x"})").body["error"],
            "area_name and area_path are required");
}

// A stand-in `claude` on PATH for the AI review: it answers every prompt with `keep` Backend.
class ProjectDetectionTest : public ProjectAPITest {
 protected:
  void SetUp() override {
    ProjectAPITest::SetUp();
    auto cli = bin_.Write("claude",
                          "#!/bin/bash\n"
                          "if [ \"$1\" = --version ]; then echo '2.1.347 (Claude Code)'; exit 0; fi\n"
                          "read -r line\n"
                          "printf '%s' \"$ANTHROPIC_API_KEY\" > \"$RECORD_KEY\"\n"
                          "echo '{\"type\":\"assistant\",\"message\":{\"model\":\"m\",\"content\":[{\"type\":\"text\","
                          "\"text\":\"{\\\"keep\\\":[\\\"Backend\\\"]}\"}]}}'\n"
                          "echo '{\"type\":\"result\",\"subtype\":\"success\",\"session_id\":\"s\",\"is_error\":false}'\n"
                          "cat >/dev/null\n");
    ::chmod(cli.c_str(), 0755);
    fs::create_directories(tree_.path() / "server");
    fs::create_directories(tree_.path() / "docs");
    tree_.Write("go.mod", "module x\n");
    id_ = Create({{"name", "p"}, {"path", tree_.str()}});
  }

  TempDir bin_, tree_;
  ScopedEnv path_{"PATH", bin_.str() + ":" + std::getenv("PATH")};
  ScopedEnv record_{"RECORD_KEY", (bin_.path() / "key").string()};
  ScopedEnv no_key_{"ANTHROPIC_API_KEY", std::nullopt};
  ScopedEnv no_key2_{"CLAUDE_API_KEY", std::nullopt};
  std::string id_;
};

TEST_F(ProjectDetectionTest, HeuristicOnlyUnlessUseAIIsExactlyTrue) {
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-test");
  for (const std::string q : {"", "?use_ai=True", "?use_ai=1"}) {
    auto r = Call("POST", "/api/projects/" + id_ + "/areas/detect" + q);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body["ai_enrichment"], false) << q;
    EXPECT_EQ(r.body["count"], 2) << q;
    EXPECT_EQ(r.body["project_type"], "go");
    EXPECT_EQ(r.body["areas"][0]["area"]["name"], "Documentation (docs)");
    EXPECT_EQ(r.body["areas"][0]["ai_enhanced"], false);
  }
  EXPECT_FALSE(fs::exists(bin_.path() / "key")) << "the CLI ran without use_ai=true";
}

TEST_F(ProjectDetectionTest, AIReviewFiltersAndStoresNothing) {
  auto without_key = Call("POST", "/api/projects/" + id_ + "/areas/detect?use_ai=true");
  EXPECT_EQ(without_key.body["ai_enrichment"], false);

  ScopedEnv key("ANTHROPIC_API_KEY", "sk-test");
  auto r = Call("POST", "/api/projects/" + id_ + "/areas/detect?use_ai=true");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["ai_enrichment"], true);
  ASSERT_EQ(r.body["count"], 1);
  EXPECT_EQ(r.body["areas"][0]["area"]["name"], "Backend (server)");
  EXPECT_EQ(r.body["areas"][0]["ai_enhanced"], true);
  EXPECT_EQ(*base::ReadFile((bin_.path() / "key").string()), "sk-test");
  EXPECT_EQ(Call("GET", "/api/projects/" + id_ + "/areas").body["areas"], nullptr);

  fs::remove_all(tree_.path());
  auto gone = Call("POST", "/api/projects/" + id_ + "/areas/detect");
  EXPECT_EQ(gone.status, 500);
  EXPECT_THAT(gone.body["error"].get<std::string>(), ::testing::StartsWith("Failed to detect areas: "));
}

TEST_F(ProjectAPITest, FeaturesStayInsideTheProject) {
  TempDir project, outside;
  std::string id = Create({{"name", "p"}, {"path", project.str()}});
  const std::string base = "/api/projects/" + id + "/features";
  EXPECT_EQ(Call("GET", base).body, (json{{"features", json::array()}}));
  // Percent-encoded, as a client that does not resolve dot segments itself sends them.
  for (const std::string name : {"%2E%2E", "%2E", "a%2F%2E%2E"}) {
    EXPECT_EQ(Call("GET", "/api/projects/nope/features/" + name).body["error"], "invalid feature name");
    EXPECT_EQ(Call("PUT", "/api/projects/nope/features/" + name, R"({"content":"x"})").status, 400);
    EXPECT_EQ(Call("DELETE", "/api/projects/nope/features/" + name).status, 400);
  }
  EXPECT_EQ(Call("GET", "/api/projects/nope/features/login").body["error"], "Project not found");

  EXPECT_EQ(Call("PUT", base + "/login", R"({"content":"# Login\n"})").body,
            (json{{"name", "login"}, {"content", "# Login\n"}}));
  EXPECT_EQ(*base::ReadFile((project.path() / ".claude/features/login.md").string()), "# Login\n");
  project.Write(".claude/features/notes.txt", "x");
  fs::create_directories(project.path() / ".claude/features/dir.md");
  EXPECT_EQ(Call("GET", base).body, (json{{"features", {{{"name", "login"}}}}}));
  EXPECT_EQ(Call("GET", base + "/login").body["content"], "# Login\n");
  EXPECT_EQ(Call("DELETE", base + "/login").body, (json{{"message", "Feature deleted"}}));
  EXPECT_EQ(Call("DELETE", base + "/login").body, (json{{"error", "Feature not found"}}));

  // Links planted at the note, at `features` and at `.claude` are never followed.
  fs::create_symlink(outside.path() / "target.md", project.path() / ".claude/features/planted.md");
  EXPECT_EQ(Call("PUT", base + "/planted", R"({"content":"owned"})").status, 500);
  EXPECT_EQ(Call("GET", base + "/planted").status, 500);
  EXPECT_FALSE(fs::exists(outside.path() / "target.md"));

  TempDir linked;
  fs::create_directory_symlink(outside.path(), linked.path() / ".claude");
  std::string linked_id = Create({{"name", "l"}, {"path", linked.str()}});
  EXPECT_EQ(Call("PUT", "/api/projects/" + linked_id + "/features/x", R"({"content":"owned"})").status, 500);
  EXPECT_FALSE(fs::exists(outside.path() / "features"));
}

}  // namespace
}  // namespace rezaza::server::handlers
