// The GitHub routes over loopback HTTP through the program's route table, with user sign-in
// on and a real database file. Search and trending answer from a loopback stand-in of the
// REST search (no gh on PATH); a clone uses an https URL on the public host that real git
// rewrites to a local bare repository, so the URL checks pass and nothing leaves the machine.
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "system_routes_fixture.h"

#include "base/files.h"
#include "engine/cli_options.h"
#include "github_rest_standin.h"
#include "server/handlers/git_handler.h"

namespace rezaza::server::handlers::testing_system {
namespace {

using fixtures::GitHubRESTStandIn;
using rezaza::testing::ScopedEnv;
using rezaza::testing::TempDir;

// The same text is the URL in the request and the insteadOf key in the git config, so both must
// come from this constant or git would go to the real host.
constexpr std::string_view kGitCloneURL = "https://github.com/alice/tool.git";

// Adds a local git source and a recorder of printed lines to the system fixture. The base SetUp
// opens the database and users; each test then calls StartGit instead of the base Start, and the
// base TearDown clears the server.
class GitAPITest : public SystemRoutesTest {
 protected:
  // GIT_CONFIG_GLOBAL names a file that does not exist yet; SetUp writes it before a test clones.
  GitAPITest()
      : path_("PATH", std::string(no_gh_.str()) + ":/usr/bin:/bin"),
        global_("GIT_CONFIG_GLOBAL", (src_.path() / "gitconfig").string()) {}

  void SetUp() override {
    SystemRoutesTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the set-up would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    // A bare repository with one commit, which the public clone URL stands for.
    const std::string work = (src_.path() / "work").string();
    const std::string bare = (src_.path() / "tool.git").string();
    // {0} is the work tree and {1} the bare copy. The identity is given with -c because the global
    // config has none, and the && chain makes the first failing step the exit status that the
    // ASSERT sees.
    const std::string cmd = fmt::format(
        "git init -q -b trunk '{0}' && cd '{0}' && echo hi > README && git add README && "
        "git -c user.email=t@t -c user.name=t commit -qm one && git clone -q --bare . '{1}'",
        work, bare);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    src_.Write("gitconfig", fmt::format("[url \"file://{}\"]\n\tinsteadOf = {}\n", bare, kGitCloneURL));
  }

  // Needs repo_ and store_ from SetUp. The server goes into servers_, where Do looks for the last
  // one and TearDown drops it.
  void StartGit() {
    principal::SetEnforced(true);
    git::github::ServiceOptions service;
    service.api_base_url = rest_.base_url();
    // The lock pairs with the one in Printed, because the handler may print while it serves a
    // request on another thread. The line is copied, as a string_view does not own its text.
    service.print = [this](std::string_view line) {
      std::lock_guard lock(printed_mu_);
      printed_.emplace_back(line);
    };
    git_ = std::make_unique<GitHandler>(GitHandlerOptions{.repo = repo_.get(), .service = std::move(service)});
    session_mw_ = std::make_unique<SessionAuthMiddleware>(*store_, true, false);
    auto server = std::make_unique<platform::testing::TestServer>();
    server->router().Use(session_mw_->Handler());
    // Just the git entry is filled, so this server has no handler of the other groups behind it.
    routes::RegisterRoutes(server->router(), routes::RouteTable{.git = git_.get()});
    server->Start();
    servers_.push_back(std::move(server));
  }

  Reply Clone(const json& body, Who who = Who::kAnn) { return Do(who, "POST", "/api/git/clone", body.dump()); }
  // A complete, valid request. Tests change single members of it, so a refusal can be put down to
  // the member that was changed.
  json CloneBody() const {
    return {{"clone_url", kGitCloneURL}, {"owner", "alice"}, {"repo_name", "tool"}, {"full_name", "alice/tool"},
            {"description", "A tool"},  {"html_url", "https://github.com/alice/tool"}, {"stars", 42},
            {"language", "C++"}};
  }
  // Where a clone lands without custom_path: owner and repository name below .claude/projects in
  // the test's home.
  std::string DefaultTarget() const { return (home_.path() / ".claude" / "projects" / "alice" / "tool").string(); }
  // Returns a copy made under the lock, so a test can read it while the server still runs.
  std::vector<std::string> Printed() {
    std::lock_guard lock(printed_mu_);
    return printed_;
  }

  // Declaration order matters: the constructor reads both directories to set the two variables, so
  // the directories must be built first. Destruction runs the other way and ends the environment
  // overrides before the directories go.
  TempDir no_gh_, src_;
  ScopedEnv path_, global_;
  GitHubRESTStandIn rest_;
  // The mutex and the lines stand before git_, so they are still there when the handler that
  // prints into them is destroyed.
  std::mutex printed_mu_;
  std::vector<std::string> printed_;
  std::unique_ptr<GitHandler> git_;
};

TEST_F(GitAPITest, CloneRefusesBadURLsAndNamesBeforeAnythingIsMade) {
  StartGit();
  // The patch holds the members that differ from CloneBody, and want is the exact error text.
  struct Case {
    json patch;
    std::string want;
  };
  const std::string kHTTPS = "Only HTTPS clone URLs are allowed";
  const std::string kPrivate = "Clone URL must not target private or loopback addresses";
  const std::string kLocal = "Clone URL must not target localhost";
  const std::vector<Case> cases = {
      {{{"clone_url", ""}}, "clone_url, owner, and repo_name are required"},
      {{{"owner", ""}}, "clone_url, owner, and repo_name are required"},
      {{{"repo_name", ""}}, "clone_url, owner, and repo_name are required"},
      {{{"clone_url", "http://github.com/a/b.git"}}, kHTTPS},
      {{{"clone_url", "git://github.com/a/b.git"}}, kHTTPS},
      {{{"clone_url", "ssh://git@github.com/a/b.git"}}, kHTTPS},
      {{{"clone_url", "ext::sh -c touch% /tmp/x"}}, kHTTPS},
      {{{"clone_url", "git@github.com:a/b.git"}}, "Invalid clone URL"},
      {{{"clone_url", "https://github.com/a\nb"}}, "Invalid clone URL"},
      {{{"clone_url", "HTTPS://LOCALHOST:8443/a.git"}}, kLocal},
      {{{"clone_url", "https://localhost/a.git"}}, kLocal},
      {{{"clone_url", "https://[::1]/a.git"}}, kLocal},
      {{{"clone_url", "https://0.0.0.0/a.git"}}, kLocal},
      {{{"clone_url", "https://127.0.0.1/a.git"}}, kPrivate},
      {{{"clone_url", "https://10.1.2.3/a.git"}}, kPrivate},
      {{{"clone_url", "https://172.20.0.1/a.git"}}, kPrivate},
      {{{"clone_url", "https://192.168.0.10/a.git"}}, kPrivate},
      {{{"clone_url", "https://169.254.1.1/a.git"}}, kPrivate},
      {{{"clone_url", "https://[fd00::1]/a.git"}}, kPrivate},
      {{{"clone_url", "https://[fe80::1]/a.git"}}, kPrivate},
      {{{"clone_url", "https://[::ffff:10.0.0.1]/a.git"}}, kPrivate},
      // Other spellings of loopback that git's resolver reads as 127.0.0.1.
      {{{"clone_url", "https://127.1/a.git"}}, kPrivate},
      {{{"clone_url", "https://2130706433/a.git"}}, kPrivate},
      {{{"clone_url", "https://0x7f.0.0.1/a.git"}}, kPrivate},
      {{{"clone_url", "https://0177.0.0.1:443/a.git"}}, kPrivate},
      {{{"owner", "a/b"}}, "Invalid owner name"},
      {{{"owner", ".."}}, "Invalid owner name"},
      {{{"owner", "a\\b"}}, "Invalid owner name"},
      {{{"owner", std::string("a\0b", 3)}}, "Invalid owner name"},
      {{{"repo_name", ".."}}, "Invalid repository name"},
      {{{"repo_name", "x\ty"}}, "Invalid repository name"},
      {{{"custom_path", "/tmp/a..b"}}, "Invalid custom path"},
      {{{"custom_path", "../up"}}, "Invalid custom path"},
      {{{"custom_path", std::string("/tmp/x\0y", 8)}}, "Invalid custom path"},
  };
  for (const Case& c : cases) {
    json body = CloneBody();
    // Replaces members of the same name and adds new ones, such as custom_path, which CloneBody
    // leaves out.
    body.update(c.patch);
    Reply r = Clone(body);
    // EXPECT lets the loop go on after a failure, and the dumped patch tells which case it was.
    EXPECT_EQ(r.status, 400) << c.patch.dump();
    EXPECT_EQ(r.json_body.value("error", ""), c.want) << c.patch.dump();
  }
  Reply bad = Do(Who::kAnn, "POST", "/api/git/clone", "{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json_body.value("error", ""), "Invalid request body");
  // Checked once after the whole loop: a directory left by one refused request would fail here.
  EXPECT_FALSE(fs::exists(home_.path() / ".claude" / "projects"));
  EXPECT_FALSE(fs::exists("/tmp/a..b"));
}

TEST_F(GitAPITest, CloneStoresTheProjectAndItsToolServerRegistration) {
  StartGit();
  // A user name with a dot is an owner like any other.
  json body = CloneBody();
  Reply r = Clone(body);
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole object is compared, so an added or missing member fails too.
  EXPECT_EQ(r.json_body, (json{{"success", true},
                               {"message", "Repository cloned successfully"},
                               {"path", DefaultTarget()},
                               {"owner", "alice"},
                               {"repo", "tool"}}));
  EXPECT_TRUE(fs::exists(fs::path(DefaultTarget()) / "README"));

  RZ_ASSERT_OK_AND_ASSIGN(auto projects, repo_->GetAllProjects());
  // Points into projects, so it is valid just as long as that list. The row is found by path
  // because its ID is not known to the test.
  const database::Project* cloned = nullptr;
  for (const auto& p : projects) {
    if (p.Path == DefaultTarget()) cloned = &p;
  }
  ASSERT_NE(cloned, nullptr);
  EXPECT_EQ(cloned->Name, "tool");
  EXPECT_EQ(cloned->Description, "A tool");
  EXPECT_TRUE(cloned->IsActive);
  // ID and colour are not part of the request, so their lengths are checked and not their values.
  EXPECT_EQ(cloned->ID.size(), 36u);
  EXPECT_EQ(cloned->Color.size(), 7u);
  // Compared as text, so the sorted member order counts. The description is absent here because it
  // has its own column.
  EXPECT_EQ(cloned->Settings,
            R"({"clone_url":"https://github.com/alice/tool.git","full_name":"alice/tool",)"
            R"("html_url":"https://github.com/alice/tool","language":"C++","owner":"alice","stars":42})");

  RZ_ASSERT_OK_AND_ASSIGN(const std::string mcp, base::ReadFile(DefaultTarget() + "/.mcp.json"));
  // Doubled braces are literal ones for fmt; the single {} takes the path of the running program.
  // The match is exact, down to no newline at the end.
  EXPECT_EQ(mcp, fmt::format(R"({{
  "mcpServers": {{
    "rezaza-tools": {{
      "description": "Rezaza tools — session handover, skills, memory, deployments, and GPU management",
      "command": "{}",
      "args": [
        "mcp-server"
      ]
    }}
  }}
}})",
                             agents::OwnExecutablePath()));
  struct stat st {};
  ASSERT_EQ(::stat((DefaultTarget() + "/.mcp.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The warning of the next test is missing here, which shows that storing the row raised no
  // complaint.
  EXPECT_TRUE(Printed().empty());

  // The same target again: the clone's own refusal, as a 500.
  Reply again = Clone(body);
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.json_body.value("error", ""), "Failed to clone repository: repository already cloned at " + DefaultTarget());
}

TEST_F(GitAPITest, CloneSucceedsWhenTheProjectRowCannotBeStored) {
  StartGit();
  const std::string custom = (home_.path() / "elsewhere").string();
  // Owner and repository name are appended to a custom path as well, and the dot in the owner is
  // accepted.
  const std::string target = custom + "/user.name/tool";
  // A project with that path exists already, so the new row is refused.
  RZ_ASSERT_OK(repo_->Project.CreateProject({.ID = "taken", .Name = "x", .Path = target}));
  json body = CloneBody();
  body["owner"] = "user.name";
  body["custom_path"] = custom;
  // An explicit null must be taken like an absent depth and not fail the request.
  body["depth"] = nullptr;
  Reply r = Clone(body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body["path"], target);
  EXPECT_TRUE(fs::exists(fs::path(target) / "README"));
  const auto printed = Printed();
  ASSERT_EQ(printed.size(), 1u);
  // One warning is the sole trace of the refused row: the answer stays 200, and the clone and its
  // .mcp.json are kept.
  EXPECT_TRUE(printed[0].starts_with("⚠️  warning: Failed to save project to database: ")) << printed[0];
  EXPECT_TRUE(printed[0].ends_with("\n"));
  EXPECT_TRUE(fs::exists(target + "/.mcp.json"));
}

TEST_F(GitAPITest, CloneTakesASignedInUser) {
  StartGit();
  // The key passes authentication but names no user, hence 403 with its own code and not 401.
  Reply by_key = Clone(CloneBody(), Who::kAPIKey);
  EXPECT_EQ(by_key.status, 403);
  EXPECT_EQ(by_key.json_body.value("code", ""), "user_required");
  EXPECT_EQ(by_key.json_body.value("error", ""), "Cloning a repository requires a signed-in user");
  EXPECT_FALSE(fs::exists(DefaultTarget()));
}

TEST_F(GitAPITest, SearchAnswersGitHubsItemsAndRepeatsTheRequestedPage) {
  StartGit();
  Reply missing = Get("/api/git/search");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json_body.value("error", ""), "q (query) parameter is required");

  struct Case {
    std::string query;
    std::string searched;  // page and page size sent to GitHub
    json page, per_page;   // as answered
  };
  // Bad values are replaced in what GitHub is asked but not always in the answer: per_page=500 and
  // page=-2 are sent as 30 and 1, yet come back as 500 and -2. Text that is no number turns into
  // the default in both places.
  const std::vector<Case> cases = {
      {"", "page=1&per_page=30", 1, 30},
      {"&per_page=abc&page=x", "page=1&per_page=30", 1, 30},
      {"&per_page=0", "page=1&per_page=30", 1, 0},
      {"&per_page=500&page=-2", "page=1&per_page=30", -2, 500},
      {"&per_page=5&page=3", "page=3&per_page=5", 3, 5},
  };
  for (const Case& c : cases) {
    Reply r = Get("/api/git/search?q=rust+cli" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(rest_.Targets().back(), "/search/repositories?order=desc&" + c.searched + "&q=rust+cli&sort=stars");
    EXPECT_EQ(r.json_body["page"], c.page) << c.query;
    EXPECT_EQ(r.json_body["per_page"], c.per_page) << c.query;
  }
  // With sort and order given, they take the place of the stars and desc seen in the loop.
  Reply r = Get("/api/git/search?q=rust&sort=updated&order=asc");
  EXPECT_EQ(rest_.Targets().back(), "/search/repositories?order=asc&page=1&per_page=30&q=rust&sort=updated");
  EXPECT_EQ(r.json_body["total_count"], 40);
  ASSERT_EQ(r.json_body["results"].size(), 2u);
  // The UI's record, member by member in its order.
  EXPECT_EQ(r.body.substr(r.body.find("\"results\":[") + 11, r.body.find("},{") - r.body.find("\"results\":[") - 10),
            R"({"id":1296269,"name":"Hello-World","full_name":"octocat/Hello-World",)"
            R"("description":"This your first repo!","url":"https://github.com/octocat/Hello-World",)"
            R"("clone_url":"https://github.com/octocat/Hello-World.git","stars":80,"language":"Rust",)"
            R"("topics":["octocat","api"],"owner":"octocat","is_private":false})");
  // No gh here: every search printed the notice.
  EXPECT_EQ(Printed().size(), cases.size() + 1);

  rest_.Answer(200, R"({"total_count": 0, "incomplete_results": false, "items": []})");
  Reply none = Get("/api/git/search?q=nothing");
  // No hits must give an empty array, not null.
  EXPECT_EQ(none.json_body["results"], json::array());

  rest_.Answer(403, GitHubRESTStandIn::RateLimitAnswer());
  Reply limited = Get("/api/git/search?q=rust");
  EXPECT_EQ(limited.status, 500);
  // GitHub's refusal reaches the caller as a 500 whose text carries GitHub's body and status.
  EXPECT_EQ(limited.json_body.value("error", ""),
            "Failed to search GitHub: GitHub API error: " + GitHubRESTStandIn::RateLimitAnswer() + " (status 403)");
}

TEST_F(GitAPITest, TrendingAsksGitHubOnceWithinTheHour) {
  StartGit();
  Reply first = Get("/api/git/trending?language=rust&per_page=abc&days=x");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(rest_.Targets().size(), 1u);
  const std::string target = rest_.Targets()[0];
  // The date after "created:>" depends on the day of the run, so the target is checked before and
  // after it.
  EXPECT_TRUE(target.starts_with("/search/repositories?order=desc&page=1&per_page=30&q=created%3A%3E")) << target;
  EXPECT_TRUE(target.ends_with("+stars%3A%3E10+language%3Arust&sort=stars")) << target;
  EXPECT_EQ(first.json_body["per_page"], 30);
  // days=7 is answered from the first reply, so the unreadable days=x counted as 7 there, just as
  // per_page=abc counted as 30.
  Reply again = Get("/api/git/trending?language=rust&days=7");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json_body["results"], first.json_body["results"]);
  EXPECT_EQ(rest_.Targets().size(), 1u);
  // Another page is not covered by the stored reply and needs a second request.
  Reply page2 = Get("/api/git/trending?language=rust&page=2");
  EXPECT_EQ(page2.json_body["page"], 2);
  EXPECT_EQ(rest_.Targets().size(), 2u);

  rest_.Answer(403, GitHubRESTStandIn::RateLimitAnswer());
  // A language not asked for before, so the stored replies cannot hide the refusal.
  Reply limited = Get("/api/git/trending?language=go");
  EXPECT_EQ(limited.status, 500);
  EXPECT_EQ(limited.json_body.value("error", ""),
            "Failed to fetch trending repositories: failed to fetch trending repositories: GitHub API error: " +
                GitHubRESTStandIn::RateLimitAnswer() + " (status 403)");
  EXPECT_TRUE(Printed().empty());  // trending never tries gh
}

}  // namespace
}  // namespace rezaza::server::handlers::testing_system
