/*
 * Checks the file-name search and the symbol search of the file browser through the fixture's HTTP
 * server. Both need a list of the project's files, which comes from git when the folder is a
 * repository and otherwise from a bounded walk, and which is kept for a while by the fixture's
 * test clock. The tests therefore write their files before the first search, because later ones
 * stay unseen until the clock is moved. Hits are flattened into short strings, so one comparison
 * covers both their content and their order.
 */
#include <chrono>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_browser_fixture.h"

namespace rezaza::server::handlers {
namespace {

using testing_files::FileBrowserAPITest;
using testing_files::json;
namespace fs = std::filesystem;

// "path score" of every search hit.
std::vector<std::string> searchHits(const testing_files::FileReply& r) {
  std::vector<std::string> out;
  // A search without hits answers null, which becomes an empty list here. The answer has to be an
  // object with a `results` member, since indexing a const json with a missing key is not allowed.
  if (!r.json_body["results"].is_array()) return out;
  for (const auto& h : r.json_body["results"]) {
    // dump() keeps the number as it was sent, so a full match reads "1" and not "1.0".
    out.push_back(h["path"].get<std::string>() + " " + h["score"].dump());
  }
  return out;
}

TEST_F(FileBrowserAPITest, SearchScoresOverTheGitList) {
  for (std::string f : {"src/main.go", "cmd/main.go", "main.go", "src/app.ts", "vendor/node_modules/x.js",
                        "web/app.git/config", ".config/tool.json", "README.md"}) {
    Write(f, "x");
  }
  // Written before GitAdd stages the folder, so it is in git's list like the files above.
  Write("untracked-later.txt", "x");
  GitAdd(Project());

  auto main = Get("/search", {{"q", "Main"}});
  EXPECT_EQ(main.json_body["query"], "Main");
  // Letter case is ignored. A name that begins with the query scores 0.8, a name equal to it 1, a
  // match further inside the name 0.6, and a match in the folder part alone 0.4. Equal scores are
  // ordered by path.
  EXPECT_THAT(searchHits(main), ::testing::ElementsAre("cmd/main.go 0.8", "main.go 0.8", "src/main.go 0.8"));
  EXPECT_THAT(searchHits(Get("/search", {{"q", "main.go"}})),
              ::testing::ElementsAre("cmd/main.go 1", "main.go 1", "src/main.go 1"));
  EXPECT_THAT(searchHits(Get("/search", {{"q", "src"}})), ::testing::ElementsAre("src/app.ts 0.4", "src/main.go 0.4"));
  EXPECT_THAT(searchHits(Get("/search", {{"q", "ain.g"}})),
              ::testing::ElementsAre("cmd/main.go 0.6", "main.go 0.6", "src/main.go 0.6"));
  // git lists tracked files in dot-folders; node_modules/ and .git/ paths are never answered.
  EXPECT_THAT(searchHits(Get("/search", {{"q", "config"}})), ::testing::ElementsAre(".config/tool.json 0.4"));
  EXPECT_EQ(Get("/search", {{"q", "x.js"}}).body, R"({"query":"x.js","results":null})");

  EXPECT_EQ(ErrorOf(Get("/search")), "q query parameter is required");
  EXPECT_EQ(Get("/search").status, 400);
  EXPECT_EQ(ErrorOf(Get("/search", {{"q", "a"}}, {}, "nope")), "Project not found");
  // A 100 KB query: the server refuses a head that long; the handler itself answers it.
  const std::string huge(100'000, 'q');
  EXPECT_EQ(Get("/search", {{"q", huge}}).status, 414);
  auto direct = Direct("/search", "q", huge);
  EXPECT_EQ(direct.status, 200);
  EXPECT_EQ(direct.body, R"({"query":")" + huge + R"(","results":null})");
}

// The 150 names run from f1000 to f1149 and all begin with "f1", so the limit alone decides how
// many come back.
TEST_F(FileBrowserAPITest, SearchLimitIsClamped) {
  for (int i = 0; i < 150; ++i) Write("f" + std::to_string(1000 + i) + ".txt", "");
  struct Case {
    std::string limit;
    std::size_t want;
  };
  // Numbers are forced into the range 1 to 100. Text that is no number falls back to 20, and so
  // does a value too large for a 64-bit integer, which is not treated as a large limit and cut to
  // 100.
  for (const auto& c : {Case{"0", 1}, Case{"-5", 1}, Case{"500", 100}, Case{"abc", 20}, Case{"", 20}, Case{"7", 7},
                        Case{"99999999999999999999", 20}}) {
    std::vector<std::pair<std::string, std::string>> q{{"q", "f1"}};
    if (!c.limit.empty()) q.emplace_back("limit", c.limit);
    EXPECT_EQ(searchHits(Get("/search", q)).size(), c.want) << c.limit;
  }
}

TEST_F(FileBrowserAPITest, APlainFolderIsWalkedUpToItsBound) {
  // 30 folders of 1,000 files: the walk stops after the first 20 folders in lexical order.
  for (int d = 0; d < 30; ++d) {
    // Two digits make the lexical order of the folders equal to their numeric order, on which the
    // counts below depend.
    const fs::path dir = Project() / fmt::format("d{:02}", d);
    fs::create_directories(dir);
    for (int f = 0; f < 1000; ++f) {
      FILE* file = std::fopen((dir / fmt::format("f{:04}.txt", f)).c_str(), "wb");
      ASSERT_NE(file, nullptr);
      std::fclose(file);
    }
  }
  Write(".cache/target.txt", "");
  Write("node_modules/target.txt", "");
  // The file f0999.txt is in all 30 folders and the limit of 100 leaves room for them, so 20 hits
  // mean that the walk ended after 20 * 1,000 files.
  EXPECT_THAT(searchHits(Get("/search", {{"q", "f0999"}, {"limit", "100"}})).size(), 20u);
  // d20 is the twenty-first folder, the first one past the bound.
  EXPECT_TRUE(Get("/search", {{"q", "d20/"}}).json_body["results"].is_null());
  // .cache sorts before d00, so its file would be within the bound; it is missing because the walk
  // skips that folder.
  EXPECT_TRUE(Get("/search", {{"q", "target"}}).json_body["results"].is_null());
}

TEST_F(FileBrowserAPITest, TheFileListIsCachedForFiveSeconds) {
  Write("early.txt", "");
  // This search fills the cache, and the five seconds count from here.
  EXPECT_THAT(searchHits(Get("/search", {{"q", "early"}})), ::testing::ElementsAre("early.txt 0.8"));
  Write("late.txt", "");
  EXPECT_TRUE(Get("/search", {{"q", "late"}}).json_body["results"].is_null());
  // At 4,999 ms the old list still answers, and one millisecond later it is stale. The searches in
  // between do not extend its life, or the last one would miss late.txt too.
  AdvanceClock(std::chrono::milliseconds(4999));
  EXPECT_TRUE(Get("/search", {{"q", "late"}}).json_body["results"].is_null());
  AdvanceClock(std::chrono::milliseconds(1));
  EXPECT_THAT(searchHits(Get("/search", {{"q", "late"}})), ::testing::ElementsAre("late.txt 0.8"));
}

TEST_F(FileBrowserAPITest, SymbolKindsAndAnchors) {
  Write("server.go", "package x\n\nfunc (s *Server) Start(ctx context.Context) error {\n\treturn s.Start(ctx)\n}\n"
                     "  type Indented struct{}\n");
  Write("fetch.py", "async def fetch(url):\n    pass\nclass Box:\n    def method(self):\n        pass\n");
  Write("handlers.ts", "export const handler = async (req) => {\n};\nexport const run = function () {\n};\n"
                       "  function inner() {}\nexport interface Shape {}\n");
  Write("main.rs", "pub fn main() {\n}\n    struct Point {}\n");
  Write("tool.rb", "class Greeter\n  def greet?(name)\n  end\nend\n");
  // Holds text that looks like a Go definition, but in a file type that is not searched for
  // symbols.
  Write("data.json", R"({"func Start(": 1})");

  struct Case {
    std::string name;
    std::string want;  // "path:line:column kind [context] language", or "" for no hit
  };
  // Lines and columns count from 1, and the column belongs to the untrimmed line: Point follows
  // four spaces and "struct ", so it is at 12, while the context is shown without the indent.
  // Indented definitions count in TypeScript, Rust and Ruby but not in Go or Python, hence no hit
  // for "method" and "Indented". An arrow function is a variable, and the lower-case "start" finds
  // nothing because case matters here.
  for (const auto& c : {
           Case{"Start", "server.go:3:18 function [func (s *Server) Start(ctx context.Context) error {] go"},
           Case{"fetch", "fetch.py:1:11 function [async def fetch(url):] python"},
           Case{"Box", "fetch.py:3:7 class [class Box:] python"},
           Case{"method", ""},
           Case{"Indented", ""},
           Case{"handler", "handlers.ts:1:14 variable [export const handler = async (req) => {] typescript"},
           Case{"run", "handlers.ts:3:14 function [export const run = function () {] typescript"},
           Case{"inner", "handlers.ts:5:12 function [function inner() {}] typescript"},
           Case{"Shape", "handlers.ts:6:18 type [export interface Shape {}] typescript"},
           Case{"main", "main.rs:1:8 function [pub fn main() {] rust"},
           Case{"Point", "main.rs:3:12 type [struct Point {}] rust"},
           Case{"greet?", "tool.rb:2:7 function [def greet?(name)] ruby"},
           Case{"Greeter", "tool.rb:1:7 class [class Greeter] ruby"},
           Case{"start", ""},
       }) {
    auto r = Get("/symbol", {{"name", c.name}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json_body["symbol"], c.name);
    std::string got;
    if (r.json_body["results"].is_array()) {
      for (const auto& h : r.json_body["results"]) {
        // Further hits are appended after "; ", so an unexpected extra one fails the comparison.
        got += (got.empty() ? "" : "; ") + h["path"].get<std::string>() + ":" + h["line"].dump() + ":" +
               h["column"].dump() + " " + h["kind"].get<std::string>() + " [" + h["context"].get<std::string>() + "] " +
               h["language"].get<std::string>();
      }
    } else {
      EXPECT_TRUE(r.json_body["results"].is_null()) << r.body;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(Get("/symbol").status, 400);
  EXPECT_EQ(ErrorOf(Get("/symbol")), "name query parameter is required");
  const std::string huge(100'000, 'n');
  EXPECT_EQ(Get("/symbol", {{"name", huge}}).status, 414);
  EXPECT_EQ(Direct("/symbol", "name", huge).body, R"({"symbol":")" + huge + R"(","results":null})");
}

TEST_F(FileBrowserAPITest, SymbolCandidatesAreBoundedAndContained) {
  rezaza::testing::TempDir outside;
  outside.Write("credentials.go", "func Secret() {}\n");
  fs::create_symlink(outside.path() / "credentials.go", Project() / "creds.go");
  Write("real/impl.go", "func Impl() {}\n");
  // A link that stays inside the project is read like a file, so the same definition is reported
  // under both paths.
  fs::create_symlink(Project() / "real/impl.go", Project() / "alias.go");
  // 15 bytes of code plus 1,048,576 slashes put the file just over the 1 MiB limit, so it is
  // skipped.
  Write("big.go", "func Huge() {}\n" + std::string(1 << 20, '/'));
  // The first line is 16 bytes long, so the file has exactly 1,048,576 bytes, the largest size
  // still read.
  Write("exact.go", "func Exact() {}\n" + std::string((1 << 20) - 16, '/'));
  // The NUL byte at the start marks the file as binary, so the definition on its second line is
  // not found.
  Write("bin.go", std::string("\0", 1) + "\nfunc Bin() {}\n");
  for (int i = 0; i < 25; ++i) Write(fmt::format("many/m{:02}.go", i), "func Many() {}\nfunc Many() {}\n");
  // A line whose 120th byte falls inside a two-byte character.
  const std::string long_line = "func Long() { // " + std::string(102, 'x') + "\xc3\xa9" + " tail";
  Write("long.go", long_line + "\n");

  auto names = [&](std::string_view name) {
    std::vector<std::string> out;
    auto r = Get("/symbol", {{"name", std::string(name)}});
    if (r.json_body["results"].is_array()) {
      for (const auto& h : r.json_body["results"]) out.push_back(h["path"].get<std::string>() + ":" + h["line"].dump());
    }
    return out;
  };
  EXPECT_THAT(names("Secret"), ::testing::IsEmpty());  // a link out of the project is never read
  EXPECT_THAT(names("Impl"), ::testing::ElementsAre("alias.go:1", "real/impl.go:1"));
  EXPECT_THAT(names("Huge"), ::testing::IsEmpty());
  EXPECT_THAT(names("Exact"), ::testing::ElementsAre("exact.go:1"));
  EXPECT_THAT(names("Bin"), ::testing::IsEmpty());
  // At most 20 hits, in list order: two per file, the first ten files.
  auto many = names("Many");
  // Has to be an assertion that ends the test, because front(), back() and the index below need a
  // filled vector.
  ASSERT_EQ(many.size(), 20u);
  EXPECT_EQ(many.front(), "many/m00.go:1");
  EXPECT_EQ(many[1], "many/m00.go:2");
  EXPECT_EQ(many.back(), "many/m09.go:2");

  auto r = Get("/symbol", {{"name", "Long"}});
  // The code before the x's takes 17 bytes and the x's 102, so the two-byte character occupies
  // bytes 120 and 121. A cut at 120 would leave half of it and break the UTF-8, so the text ends
  // at 119, before the dots.
  EXPECT_EQ(r.json_body["results"][0]["context"], long_line.substr(0, 119) + "...");
}

}  // namespace
}  // namespace rezaza::server::handlers
