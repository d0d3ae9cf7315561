// Listing a project's recipes and the checks in front of a run, with the real `just`.
#include <algorithm>

#include <gtest/gtest.h>

#include "just_fixture.h"

namespace rezaza::server::handlers {
namespace {

using testing_just::json;
using testing_just::Reply;

// Checks what the recipe listing answers for different justfiles and which run requests are
// refused before a job exists. The two halves are linked: the names from the listing are what a
// run is checked against, and where no list can be made that check is skipped. Tests write a
// justfile, or leave the folder empty, then compare the answer's fields or its exact body.
// Refusals are followed by a look at the job list or the project folder, to show that nothing was
// started.
class JustListingTest : public testing_just::JustRoutesTest {};
namespace fs = std::filesystem;

constexpr std::string_view kRecipesPath = "/api/projects/proj-1/just/recipes";

// Covers a default value, a `*` and a `+` parameter, recipes with and without a doc comment, and
// one without parameters.
constexpr std::string_view kDocumentedJustfile = R"(# Build one target
build target="all" *flags:
    @echo build {{target}} {{flags}}

# Ship it
deploy env +hosts:
    @echo {{env}} {{hosts}}

clean:
    @true
)";

// Puts the recipes in a fixed order, so the comparison does not depend on the order in which the
// route lists them.
json sortedByName(json recipes) {
  std::sort(recipes.begin(), recipes.end(), [](const json& a, const json& b) { return a["name"] < b["name"]; });
  return recipes;
}

TEST_F(JustListingTest, ListsRecipesWithDocsAndParameterNamesFromTheDump) {
  WriteJustfile(std::string(kDocumentedJustfile));
  Reply r = Do("GET", std::string(kRecipesPath));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body["has_justfile"], true);
  EXPECT_FALSE(r.json_body.contains("parse_error")) << r.body;
  // Parameters are bare names here: `target="all"` gives target, and `*flags` and `+hosts` lose
  // their signs. A recipe without parameters has no such key at all, while a missing doc comment
  // still gives an empty description.
  EXPECT_EQ(sortedByName(r.json_body["recipes"]), (json{
                                                        {{"name", "build"}, {"description", "Build one target"}, {"parameters", {"target", "flags"}}},
                                                        {{"name", "clean"}, {"description", ""}},
                                                        {{"name", "deploy"}, {"description", "Ship it"}, {"parameters", {"env", "hosts"}}},
                                                    }));
}

TEST_F(JustListingTest, FindsEachJustfileNameAndTellsWhenThereIsNone) {
  // The raw body is compared to pin an empty array; the job list answers null in the like case.
  EXPECT_EQ(Do("GET", std::string(kRecipesPath)).body, R"({"recipes":[],"has_justfile":false})");
  for (std::string_view name : {"Justfile", ".justfile"}) {
    const fs::path dir = ProjectDir("proj-2");
    // The folder is emptied for each name, so the justfile of the round before cannot be the one
    // that is found.
    fs::remove_all(dir);
    fs::create_directories(dir);
    WriteJustfile("only:\n    @true\n", "proj-2", name);
    Reply r = Do("GET", "/api/projects/proj-2/just/recipes");
    EXPECT_EQ(r.json_body["has_justfile"], true) << name;
    EXPECT_EQ(r.json_body["recipes"], (json{{{"name", "only"}, {"description", ""}}})) << name;
  }
}

TEST_F(JustListingTest, ABrokenJustfileGivesTheParseErrorAndARunThereSkipsTheRecipeCheck) {
  WriteJustfile("build {{\n");
  Reply r = Do("GET", std::string(kRecipesPath));
  ASSERT_EQ(r.status, 200);
  // A justfile that cannot be parsed is still a 200: has_justfile stays true and the failure is
  // told in parse_error.
  EXPECT_EQ(r.body, R"({"recipes":[],"has_justfile":true,"parse_error":"just --list failed: exit status 1"})");

  // No recipe list to check against: the run starts, and `just` itself fails.
  Reply run = Run("anything");
  ASSERT_EQ(run.status, 200) << run.body;
  json job = WaitEnded(run.json_body["job"]["id"]);
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["exit_code"], 1);
  EXPECT_NE(job["output"].get<std::string>().find("error"), std::string::npos) << job["output"];
}

TEST_F(JustListingTest, FallsBackToTheListingWhenTheDumpFails) {
  rezaza::testing::ScopedEnv real("REZAZA_REAL_JUST", std::string(REZAZA_JUST_BIN_DIR) + "/just");
  // The old PATH is read while this argument is built, before the variable is replaced, so its
  // folders stay reachable behind the one put in front.
  rezaza::testing::ScopedEnv path("PATH", std::string(REZAZA_JUST_STANDIN_DIR) + ":" + std::getenv("PATH"));
  // The real file defines only lint-all, yet three recipes are expected below, so the list cannot
  // come from this file. lint-all has to be defined in it, because the run at the end executes it.
  WriteJustfile("lint-all +files:\n    @echo lint {{files}}\n");
  Reply r = Do("GET", std::string(kRecipesPath));
  ASSERT_EQ(r.status, 200);
  // Parameters from the listing keep their spelling, `target="all"`, `*flags` and `+files`, unlike
  // the bare names from the dump. Only the first `#` starts the description; a second one stays
  // part of it.
  EXPECT_EQ(r.json_body, (json{{"recipes",
                                {{{"name", "build"}, {"description", "Build it # all of it"}, {"parameters", {"target=\"all\"", "*flags"}}},
                                 {{"name", "test"}, {"description", ""}},
                                 {{"name", "lint-all"}, {"description", "Lint the files"}, {"parameters", {"+files"}}}}},
                               {"has_justfile", true}}));

  // The listed names are what a run is checked against.
  EXPECT_EQ(Run("clean").json_body["error"], "recipe not found in justfile");
  json job = RunToEnd("lint-all", {"a.cc"});
  EXPECT_EQ(job["output"], "lint a.cc\n");
  EXPECT_EQ(job["status"], "completed");
}

TEST_F(JustListingTest, UnknownProjectsAndProjectsWithoutAFolderAreNotFound) {
  for (const char* project : {"nope", "no-path"}) {
    // The body names a recipe in valid form, so the 404 of the run comes from the project and not
    // from the body. A project without a folder gets the same answer as an unknown one.
    for (auto [method, route] : {std::pair{"GET", "/recipes"}, std::pair{"POST", "/run"}}) {
      Reply r = Do(method, "/api/projects/" + std::string(project) + "/just" + route, R"({"recipe":"build"})");
      EXPECT_EQ(r.status, 404) << project << route;
      EXPECT_EQ(r.json_body["error"], "project not found") << project << route;
    }
  }
}

TEST_F(JustListingTest, RunRefusesBadBodiesNamesAndArgumentsInOrder) {
  WriteJustfile("deploy-prod_2 *args:\n    @echo deployed {{args}}\n");
  const std::string kName = "invalid recipe name: only alphanumeric characters, hyphens, and underscores are allowed";
  const std::string kMeta = "invalid argument: shell metacharacters are not allowed";
  const std::string kFlag = "invalid argument: flags are not allowed as recipe arguments";
  std::vector<std::string> twenty_one(21, "ok");
  // The first of the 21 arguments is also a forbidden one, so the expected answer shows that the
  // count is checked before the contents.
  twenty_one[0] = "$(id)";
  struct Case {
    std::string body;
    std::string error;  // empty: the run starts
  };
  // Both sides of each limit are tried: 21 arguments against 20, and 1025 characters against 1024.
  // `--help` and `-x` use only permitted characters and still fail, so a leading hyphen is refused
  // by itself. `deploy` is the beginning of a real name and is not found, so names match as a
  // whole. Arguments are checked one at a time: `-f` before `x;y` gives the flag error, and the
  // reverse order gives the metacharacter error.
  const Case cases[] = {
      {"not json", "invalid request body"},
      {"", "invalid request body"},
      {R"({"recipe": "deploy-prod_2", "args": "a"})", "invalid request body"},
      {R"({"recipe": "deploy-prod_2", "args": [1]})", "invalid request body"},
      {R"({"args": []})", "recipe name is required"},
      {json{{"recipe", "build:all"}}.dump(), kName},
      {json{{"recipe", "a b"}}.dump(), kName},
      {json{{"recipe", "\xc3\xa9"}}.dump(), kName},
      {json{{"recipe", "--help"}}.dump(), kName},
      {json{{"recipe", "-x"}}.dump(), kName},
      {json{{"recipe", "deploy"}}.dump(), "recipe not found in justfile"},
      {json{{"recipe", "deploy-prod_2"}, {"args", twenty_one}}.dump(), "too many arguments (max 20)"},
      {json{{"recipe", "deploy-prod_2"}, {"args", {std::string(1025, 'a')}}}.dump(), "argument too long (max 1024 chars)"},
      {json{{"recipe", "deploy-prod_2"}, {"args", {"$(id)"}}}.dump(), kMeta},
      {json{{"recipe", "deploy-prod_2"}, {"args", {"x;y"}}}.dump(), kMeta},
      {json{{"recipe", "deploy-prod_2"}, {"args", {"~"}}}.dump(), kMeta},
      {json{{"recipe", "deploy-prod_2"}, {"args", {"fine", "--force"}}}.dump(), kFlag},
      {json{{"recipe", "deploy-prod_2"}, {"args", {"-f", "x;y"}}}.dump(), kFlag},
      {json{{"recipe", "deploy-prod_2"}, {"args", {"x;y", "-f"}}}.dump(), kMeta},
      {json{{"recipe", "deploy-prod_2"}}.dump(), ""},
      {json{{"recipe", "deploy-prod_2"}, {"args", {"a b", "key=value", std::string(1024, 'z')}}}.dump(), ""},
      {json{{"recipe", "deploy-prod_2"}, {"args", std::vector<std::string>(20, "v")}}.dump(), ""},
  };
  for (const Case& c : cases) {
    Reply r = Do("POST", "/api/projects/proj-1/just/run", c.body);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200) << c.body << " " << r.body;
      // Each accepted job is waited for, so no two of them overlap and none outlives the test.
      EXPECT_EQ(WaitEnded(r.json_body["job"]["id"])["status"], "completed") << c.body;
    } else {
      EXPECT_EQ(r.status, 400) << c.body;
      EXPECT_EQ(r.json_body["error"], c.error) << c.body;
    }
  }
  // Every refused run left no job behind.
  EXPECT_EQ(Do("GET", "/api/projects/proj-1/just/jobs").json_body["jobs"].size(), 3u);
}

TEST_F(JustListingTest, OptionLikeNamesNeverReachJustWhereNothingCanBeListed) {
  // Without a justfile the recipe check is skipped: "--init" would otherwise write one.
  for (const char* name : {"--init", "--fmt", "--edit", "-l"}) {
    Reply r = Run(name);
    EXPECT_EQ(r.status, 400) << name;
  }
  // No justfile was written in this test, so the folder must still be empty; a file in it would
  // mean that an option had reached `just`.
  EXPECT_TRUE(testing_just::fs::is_empty(ProjectDir()));
  EXPECT_EQ(Do("GET", "/api/projects/proj-1/just/jobs").body, R"({"jobs":null})");
}

TEST_F(JustListingTest, RunningNeedsASignedInUser) {
  WriteJustfile("hi:\n    @echo hi\n");
  Reply r = Do("POST", "/api/projects/proj-1/just/run", R"({"recipe":"hi"})", /*api_key=*/true);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.json_body["code"], "user_required");
  // Reading is open to the API key.
  EXPECT_EQ(Do("GET", std::string(kRecipesPath), "", /*api_key=*/true).status, 200);
  // The null list also shows that the refused run created no job.
  EXPECT_EQ(Do("GET", "/api/projects/proj-1/just/jobs", "", /*api_key=*/true).body, R"({"jobs":null})");
}

}  // namespace
}  // namespace rezaza::server::handlers
