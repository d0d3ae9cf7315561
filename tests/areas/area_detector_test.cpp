/*
 * Checks how the folders of a project become areas and how the result is cached. Most tests build
 * a tree in a temporary folder, often with a marker file such as go.mod, and run DetectAreas,
 * which walks the tree to a depth limit and matches folder names against rules. The project type
 * found from the marker shapes the file patterns and the prompt text, so markers are written
 * before detection starts. The cache tests move a hand-set clock to check lifetime and eviction,
 * and the last test joins detector and cache.
 */
#include "areas/area_detector.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "areas/detection_cache.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::database::areas {
namespace {

namespace fs = std::filesystem;
using rezaza::testing::TempDir;

// A project folder made of the given folders (and files, where a name has a dot).
class AreaDetectorTest : public ::testing::Test {
 protected:
  // Parents are created too, so "a/b/c/tests" makes four folders, and the walk meets each of them.
  void Folders(std::initializer_list<std::string> rels) {
    for (const auto& rel : rels) fs::create_directories(dir_.path() / rel);
  }
  void File(const std::string& rel, const std::string& content = "") { dir_.Write(rel, content); }
  // Builds a new detector on every call, so no remembered project type or cached result carries
  // over. A failure is recorded and an empty list returned, which lets the calling test go on to
  // its own checks.
  std::vector<DetectedArea> Detect(int depth = 3) {
    AreaDetector d(dir_.str(), depth);
    auto areas = d.DetectAreas();
    EXPECT_TRUE(areas.ok()) << areas.error().message();
    return areas.ok() ? *areas : std::vector<DetectedArea>{};
  }
  static std::vector<std::string> Names(const std::vector<DetectedArea>& areas) {
    std::vector<std::string> out;
    for (const auto& a : areas) out.push_back(a.Name);
    return out;
  }

  TempDir dir_;
};

TEST(ProjectTypeTest, FirstMarkerRowWins) {
  struct Case {
    std::vector<std::string> files;
    std::string want;
  };
  // Several rows can match one folder, and the earlier row decides: go.mod beats package.json, and
  // the Nuxt file beats the plain "node" that package.json alone would give. A Makefile is no
  // marker, so that case ends as "generic".
  for (const auto& c : std::vector<Case>{{{"go.mod", "package.json"}, "go"},
                                         {{"package.json", "nuxt.config.ts"}, "nuxt"},
                                         {{"package.json"}, "node"},
                                         {{"setup.py"}, "python"},
                                         {{"Cargo.toml"}, "rust"},
                                         {{"pom.xml"}, "java"},
                                         {{"Makefile"}, "generic"}}) {
    TempDir dir;
    for (const auto& f : c.files) dir.Write(f, "");
    AreaDetector d(dir.str(), 3);
    EXPECT_EQ(d.DetectProjectType(), c.want) << c.files[0];
  }
}

TEST(ProjectTypeTest, GenericIsLookedUpAgain) {
  TempDir dir;
  AreaDetector d(dir.str(), 3);
  EXPECT_EQ(d.DetectProjectType(), "generic");
  // The same detector is asked again, which shows that "generic" was not stored as a final answer.
  dir.Write("go.mod", "");
  EXPECT_EQ(d.DetectProjectType(), "go");
  fs::remove(dir.path() / "go.mod");
  EXPECT_EQ(d.DetectProjectType(), "go");  // remembered once found
}

TEST(ReadmeTest, MarkdownFirstAndMissing) {
  TempDir dir;
  AreaDetector none(dir.str(), 3);
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, none.ReadREADME());
  EXPECT_EQ(err.message(), "no README file found");
  dir.Write("README", "plain");
  dir.Write("README.md", "# md");
  AreaDetector d(dir.str(), 3);
  // README.md is chosen although the plain README is there as well and was written first.
  RZ_ASSERT_OK_AND_ASSIGN(auto text, d.ReadREADME());
  EXPECT_EQ(text, "# md");
}

TEST_F(AreaDetectorTest, WalkOrderAndTheFirstRuleWins) {
  File("go.mod");
  Folders({"frontend", "backend/api", "docs"});
  // The folders were created with frontend first, yet the result is sorted by name, and a parent
  // comes before its children. Being inside an area does not stop a folder from becoming one:
  // backend and backend/api are both listed.
  EXPECT_THAT(Names(Detect()), ::testing::ElementsAre("Backend (backend)", "Backend (api)", "Documentation (docs)",
                                                      "Frontend (frontend)"));
}

TEST_F(AreaDetectorTest, SkippedFoldersDepthAndUnmatchedNames) {
  // One folder is left at depth 3. Those under node_modules, build and .git are skipped with their
  // parents, though "server" and "api" would match elsewhere. "a/b/c/tests" lies at depth 4, past
  // the limit, while "x/y/tests" is exactly at it. "src/components" matches no rule.
  Folders({"node_modules/ui", "build/server", "a/b/c/tests", "x/y/tests", "src/components", ".git/api"});
  auto areas = Detect(3);
  ASSERT_THAT(Names(areas), ::testing::ElementsAre("Tests (tests)"));
  EXPECT_EQ(areas[0].RelativePath, "x/y/tests");
}

TEST_F(AreaDetectorTest, AreaFieldsFromTheTables) {
  File("go.mod");
  Folders({"server", "internal/analytics", "Auth"});
  auto areas = Detect();
  ASSERT_EQ(areas.size(), 3u);

  EXPECT_EQ(areas[0].Name, "Authentication (Auth)");
  EXPECT_EQ(areas[0].RelativePath, "Auth");  // the case on disk
  EXPECT_EQ(areas[0].SubdomainType, "auth");
  // For this kind of area the pattern is the folder's own path. The server area below gets
  // patterns for the project's language instead, and these are not tied to its folder.
  EXPECT_EQ(areas[0].FilePatterns, std::vector<std::string>{"Auth/**"});
  EXPECT_DOUBLE_EQ(areas[0].Confidence, 0.95);

  EXPECT_EQ(areas[1].Name, "Analytics (analytics)");
  EXPECT_DOUBLE_EQ(areas[1].Confidence, 0.75);
  EXPECT_EQ(areas[1].FilePatterns, std::vector<std::string>{"internal/analytics/**"});
  EXPECT_EQ(areas[1].Icon, "📊");

  const DetectedArea& server = areas[2];
  EXPECT_EQ(server.Name, "Backend (server)");
  EXPECT_DOUBLE_EQ(server.Confidence, 0.9);
  // DetectedType holds the type of the whole project, while SubdomainType holds the kind of this
  // one area.
  EXPECT_EQ(server.DetectedType, "go");
  EXPECT_EQ(server.SubdomainType, "backend");
  EXPECT_EQ(server.FilePatterns, (std::vector<std::string>{"**/*.go", "**/*.proto"}));
  EXPECT_EQ(server.ContextPrompt,
            "You are working on the Backend area (server) of a Go backend application, backend area, handling "
            "business logic, APIs, and data processing. Follow Go best practices with proper error handling, "
            "interfaces, and goroutines for concurrency. Use idiomatic Go patterns.");
}

TEST_F(AreaDetectorTest, KindComesFromThePathNotTheRule) {
  File("requirements.txt");
  Folders({"internal/server/agents", "config/docs", "tests"});
  auto areas = Detect();
  // The walk meets six folders, but "config" and "internal" do not become areas by themselves.
  ASSERT_EQ(areas.size(), 4u);
  EXPECT_EQ(areas[0].Name, "Documentation (docs)");
  // Two separate lookups are at work. The folder name "docs" gives the title, while "config" in
  // its path gives the kind. In the same way "internal/server/agents" is titled Backend but has
  // the kind "agents", so changing one table does not change the other.
  EXPECT_EQ(areas[0].SubdomainType, "config");
  EXPECT_EQ(areas[1].Name, "Backend (server)");
  EXPECT_EQ(areas[2].Name, "Backend (agents)");
  EXPECT_EQ(areas[2].SubdomainType, "agents");
  // The patterns are Python ones because requirements.txt set the project type.
  EXPECT_EQ(areas[3].FilePatterns, (std::vector<std::string>{"**/test_*.py", "**/*_test.py"}));
  EXPECT_TRUE(areas[3].ContextPrompt.starts_with("You are working on the Tests area (tests) of a Python application, "
                                                 "testing area,"));
  EXPECT_TRUE(areas[3].ContextPrompt.ends_with("Follow AAA pattern (Arrange, Act, Assert)."));
}

TEST_F(AreaDetectorTest, GenericProjectDescription) {
  Folders({"web"});
  auto areas = Detect();
  ASSERT_EQ(areas.size(), 1u);
  // With no known type the text says just "a project", and no language advice follows the area's
  // description. The space at the end is part of the expected string.
  EXPECT_EQ(areas[0].ContextPrompt,
            "You are working on the Frontend area (web) of a project, frontend area, focusing on UI components, "
            "styling, and user interactions. ");
}

TEST_F(AreaDetectorTest, LinksAreNeverFollowed) {
  Folders({"api"});
  // This link points back to the project root, so following it would walk the same tree over and
  // over.
  fs::create_directory_symlink(dir_.path(), dir_.path() / "api" / "loop");
  // The name "server" matches a rule, so following this link would add a second Backend area.
  fs::create_directory_symlink(dir_.path() / "api", dir_.path() / "server");
  EXPECT_THAT(Names(Detect()), ::testing::ElementsAre("Backend (api)"));

  // A project path that is itself a link is a folder, but the walk does not enter it.
  TempDir other;
  fs::create_directory_symlink(dir_.path(), other.path() / "link");
  AreaDetector d((other.path() / "link").string(), 3);
  RZ_ASSERT_OK_AND_ASSIGN(auto areas, d.DetectAreas());
  // The check of the project path accepts a link to a folder, so there is no error, just an empty
  // list, even though the target contains an "api" folder.
  EXPECT_TRUE(areas.empty());
}

TEST_F(AreaDetectorTest, ProjectPathErrors) {
  File("file.txt");
  const std::string file = (dir_.path() / "file.txt").string();
  AreaDetector not_dir(file, 3);
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, not_dir.DetectAreas());
  // A path that exists but is a file gets its own message with the path in it; a path that does
  // not exist fails earlier, with the access error checked below.
  EXPECT_EQ(err.message(), "project path is not a directory: " + file);

  AreaDetector missing((dir_.path() / "nope").string(), 3);
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err2, missing.DetectAreas());
  EXPECT_TRUE(err2.message().starts_with("failed to access project path: ")) << err2.message();
}

TEST_F(AreaDetectorTest, ConvertToProjectAreas) {
  File("go.mod");
  Folders({"server"});
  DetectedArea bare{.Name = "X (x)", .RelativePath = "x"};
  AreaDetector d(dir_.str(), 3);
  RZ_ASSERT_OK_AND_ASSIGN(auto areas, d.DetectAreas());
  areas.push_back(bare);
  // The same list is converted twice so that the generated IDs can be compared.
  auto first = d.ConvertToProjectAreas("p1", areas);
  auto second = d.ConvertToProjectAreas("p1", areas);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].ProjectID, "p1");
  EXPECT_EQ(first[0].Name, "Backend (server)");
  // The pattern list is stored as one string holding a JSON array.
  EXPECT_EQ(first[0].IncludePatterns, R"(["**/*.go","**/*.proto"])");
  EXPECT_EQ(first[1].IncludePatterns, "");
  EXPECT_EQ(first[1].ExcludePatterns, "");
  EXPECT_EQ(first[0].CreatedAt, first[0].UpdatedAt);
  EXPECT_EQ(first[0].ID.size(), 36u);
  // IDs are made anew on each conversion and do not derive from the project or path, so saving the
  // same areas twice would give separate rows.
  EXPECT_NE(first[0].ID, second[0].ID);
}

TEST_F(AreaDetectorTest, EnableAIEnrichmentNeedsAKey) {
  AreaDetector d(dir_.str(), 3);
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, d.EnableAIEnrichment("", ""));
  EXPECT_EQ(err.message(), "API key is required for AI enrichment");
  // The refused call must leave enrichment switched off.
  EXPECT_FALSE(d.AIEnabled());
  RZ_ASSERT_OK(d.EnableAIEnrichment("sk-test", ""));
  EXPECT_TRUE(d.AIEnabled());
}

// A clock the test moves by hand.
DetectionCache::Clock::time_point g_now{};
// Reads the global, so a test moves the cache's time by changing g_now between calls.
DetectionCache::Clock::time_point FakeNow() { return g_now; }

TEST(DetectionCacheTest, LifetimeAndEvictionOfTheOldest) {
  using namespace std::chrono_literals;
  g_now = DetectionCache::Clock::time_point{} + 1h;
  // Entries live for 10 minutes and there is room for two.
  DetectionCache cache(10min, 2, &FakeNow);
  cache.Set("/a", {.ProjectType = "go"});
  g_now += 1min;
  cache.Set("/b", {.ProjectType = "node"});
  g_now += 1min;
  cache.Set("/c", {.ProjectType = "rust"});
  // The third entry exceeded the room for two. "/a" was just 2 minutes old and still valid, but it
  // was the oldest, so it was dropped.
  EXPECT_FALSE(cache.Get("/a").has_value());
  ASSERT_TRUE(cache.Get("/b").has_value());
  EXPECT_EQ(cache.Get("/c")->ProjectType, "rust");

  g_now += 10min;  // /b is now 11 minutes old, /c 10
  EXPECT_FALSE(cache.Get("/b").has_value());
  // An entry exactly as old as the lifetime still counts; it expires once it is older.
  EXPECT_TRUE(cache.Get("/c").has_value());
  EXPECT_EQ(cache.SizeForTesting(), 2u);  // expired entries stay until room is needed
  g_now += 1s;
  // The extra second has expired "/c" as well. Making room clears all expired entries and not just
  // the oldest, so "/d" ends up alone; dropping one entry would have left two.
  cache.Set("/d", {});
  EXPECT_EQ(cache.SizeForTesting(), 1u);  // both expired ones cleared
}

TEST_F(AreaDetectorTest, DetectionFillsTheCacheWithHints) {
  using namespace std::chrono_literals;
  File("go.mod");
  Folders({"db"});
  // The cache is shared with the detector, so the test can look at what a detection stored. The
  // lifetime of an hour keeps the entry valid for the second call.
  auto cache = std::make_shared<DetectionCache>(1h, 8);
  AreaDetector d(dir_.str(), 3, cache, /*include_hints=*/true);
  RZ_ASSERT_OK_AND_ASSIGN(auto areas, d.DetectAreas());
  ASSERT_EQ(areas.size(), 1u);
  // The entry is filed under the project path as it was given to the detector.
  auto entry = cache->Get(dir_.str());
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->ProjectType, "go");
  // Hints are keyed by the area's full name, including the folder in brackets.
  const DetectionHint& hint = entry->Hints.at("Database (db)");
  EXPECT_EQ(hint.Reason, "Detected database area based on directory patterns (db/, migrations/, etc.)");
  // The hint reports the kind of the area, "database", and not the folder name "db" that led to
  // it.
  EXPECT_EQ(hint.MatchedPattern, "database");
  EXPECT_DOUBLE_EQ(hint.Confidence, 0.85);

  // A second detection is answered from the cache, even after the folder went.
  fs::remove_all(dir_.path() / "db");
  RZ_ASSERT_OK_AND_ASSIGN(auto again, d.DetectAreas());
  // The folder is gone, so a new walk would return an empty list; equal lists show that the cached
  // one was used.
  EXPECT_EQ(again, areas);
}

}  // namespace
}  // namespace rezaza::database::areas
