// The "/api/config" routes over loopback HTTP.
#include <gtest/gtest.h>

#include "agent_config_fixture.h"

namespace rezaza::server::handlers {
namespace {

using testing_config::ConfigCaller;
using testing_config::FileText;
using testing_config::json;
using testing_config::Reply;
namespace fs = std::filesystem;

// Tests plant a settings file, send requests and then compare both the reply and the file on disk.
// The file matters as much as the reply, since several tests are about what must not be written.
class ConfigRoutesTest : public testing_config::AgentConfigServerTest {
 protected:
  // The same layout holds for the server's own folder and for a session's folder, so tests can
  // look in either to see where a write landed.
  fs::path SettingsFile(const std::string& dir) const { return fs::path(dir) / ".claude" / "settings.local.json"; }
  // The text is written as it stands, without parsing, so a test can also plant a file that is not
  // JSON.
  void WriteSettings(const std::string& dir, const std::string& text) {
    fs::create_directories(SettingsFile(dir).parent_path());
    RZ_ASSERT_OK(base::WriteFileAtomic(SettingsFile(dir).string(), text, 0644));
  }
  // Building the body through the JSON library escapes the permission string properly, whatever
  // characters it holds.
  static std::string Body(std::string_view permission) { return json{{"permission", permission}}.dump(); }
};

TEST_F(ConfigRoutesTest, ReadingWithoutAFileAnswersAnEmptyListWithANote) {
  Start(ConfigCaller::kAPIKey);  // reads carry no guard
  Reply r = Do("GET", "/api/config/permissions");
  ASSERT_EQ(r.status, 200) << r.body;
  // A missing file is not a failure: the status stays 200 and the note travels in "error", beside
  // the path that was looked for. Clients must therefore not take the presence of "error" alone as
  // a failed request.
  EXPECT_EQ(r.json_body, (json{{"total", 0},
                               {"categories", json::object()},
                               {"file_path", SettingsFile(WorkDir()).string()},
                               {"error", "settings.local.json not found"}}));
  EXPECT_EQ(Do("GET", "/api/config/cwd").json_body, (json{{"cwd", WorkDir()}}));
}

TEST_F(ConfigRoutesTest, StoredStringsAreGroupedByTheFirstMatchingPrefix) {
  WriteSettings(WorkDir(), R"J({"permissions": {"allow": ["Bash(git:*)", "mcp__db__query", "WebFetch(domain:x.org)",
    "bash(ls:*)", "Read", "Bash(git:*)", "Task(review)", "WebSearch(*)", "Glob(//src/*)"]}, "model": "opus"})J");
  Start();
  Reply r = Do("GET", "/api/config/permissions");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body["total"], 9) << "duplicates count as stored";
  EXPECT_FALSE(r.json_body.contains("error"));
  const json& cats = r.json_body["categories"];
  struct Case {
    std::string key;
    json permissions;
  };
  // Matching is case-sensitive and needs the full prefix, so "bash(ls:*)" in lower case and the
  // bare "Read" both end up in "other". The groups add up to the total: 2 + 1 + 1 + 2 + 1 + 1 + 1
  // = 9.
  const Case cases[] = {
      {"bash", {"Bash(git:*)", "Bash(git:*)"}}, {"mcp", {"mcp__db__query"}}, {"webfetch", {"WebFetch(domain:x.org)"}},
      {"other", {"bash(ls:*)", "Read"}},        {"task", {"Task(review)"}},  {"websearch", {"WebSearch(*)"}},
      {"glob", {"Glob(//src/*)"}},
  };
  // Comparing the number of groups ensures that categories without entries are left out and not
  // sent with a count of 0.
  EXPECT_EQ(cats.size(), std::size(cases)) << cats.dump();
  for (const Case& c : cases) {
    EXPECT_EQ(cats[c.key], (json{{"count", c.permissions.size()}, {"permissions", c.permissions}})) << c.key;
  }
}

TEST_F(ConfigRoutesTest, AddingRefusesBadStringsAndWritesNothing) {
  Start();
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The checks differ in kind: "Bash" lacks the parentheses, while "Bash(*)" has the right form
  // and is refused for being too broad. Bare names already in a file are still listed on reading,
  // so the format rule binds only what is added.
  const Case cases[] = {
      {"not json", 400, "Invalid request body"},
      {Body(""), 400, "Permission cannot be empty"},
      {Body("Bash"), 400, "Invalid permission format. Expected: ToolName(pattern)"},
      {Body("Bash(*)"), 400,
       "unsafe always-allow rule: \"Bash(*)\" would allow every Bash command; use a prefix such as Bash(git:*)"},
  };
  for (const Case& c : cases) {
    Reply r = Do("POST", "/api/config/permissions", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.json_body["error"], c.error) << c.body;
  }
  // The file did not exist before, so a refused request must not even create an empty one.
  EXPECT_FALSE(fs::exists(SettingsFile(WorkDir())));
}

TEST_F(ConfigRoutesTest, AddingKeepsTheRestOfTheFileAndAnswersTheNewList) {
  // The repeated "Read" entry is there to be collapsed, and the "deny", "env" and "sandbox" parts
  // are there to survive the rewrite.
  WriteSettings(WorkDir(), R"J({"permissions": {"allow": ["Read(//src/**)", "Read(//src/**)"], "deny": ["Read(.env)"]},
    "env": {"A": "1"}, "sandbox": {"enabled": true}})J");
  Start();
  Reply r = Do("POST", "/api/config/permissions", Body("Bash(git:*)"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body["success"], true);
  EXPECT_EQ(r.json_body["message"], "Permission added successfully");
  // The file's two equal entries shrink to one and the new string makes two; plain appending would
  // have given three.
  EXPECT_EQ(r.json_body["total"], 2) << "the manager keeps each string once";
  const json file = json::parse(FileText(SettingsFile(WorkDir())));
  EXPECT_EQ(file["permissions"]["allow"], (json{"Read(//src/**)", "Bash(git:*)"}));
  EXPECT_EQ(file["permissions"]["deny"], (json{"Read(.env)"}));
  EXPECT_EQ(file["env"], (json{{"A", "1"}}));
  EXPECT_EQ(file["sandbox"], (json{{"enabled", true}}));

  // A string already present is no error and changes nothing.
  const std::string before = FileText(SettingsFile(WorkDir()));
  // Adding the same string again answers 200, and comparing the raw text shows that the file was
  // not changed even in its formatting.
  Reply again = Do("POST", "/api/config/permissions", Body("Bash(git:*)"));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(FileText(SettingsFile(WorkDir())), before);
}

TEST_F(ConfigRoutesTest, WritesNeedASignedInUser) {
  Start(ConfigCaller::kAPIKey);
  for (const std::string method : {"POST", "DELETE", "PUT"}) {
    // PUT takes a list under "permissions" and the other methods a single "permission". Each body
    // is one that a signed-in user could send, so the 403 can only come from the check on the
    // caller.
    Reply r = Do(method, "/api/config/permissions", method == "PUT" ? R"J({"permissions": []})J" : Body("Bash(git:*)"));
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_EQ(r.json_body, (json{{"code", "user_required"},
                                 {"error", "Changing project permissions requires a signed-in user"}}))
        << method;
  }
  EXPECT_FALSE(fs::exists(SettingsFile(WorkDir())));
}

TEST_F(ConfigRoutesTest, EveryRouteFollowsTheSessionsFolder) {
  const std::string session_dir = (home_.path() / "session-folder").string();
  fs::create_directories(session_dir);
  // The session is tied to a folder other than the server's, so a route that ignored session_id
  // would write to the wrong file and be noticed.
  const std::string id = AddLiveSession(session_dir);
  Start();
  const std::string q = "/api/config/permissions?session_id=" + id;
  // Two additions and one removal leave only the npm rule, which shows that all three requests
  // worked on the same file.
  ASSERT_EQ(Do("POST", q, Body("Bash(git:*)")).status, 200);
  ASSERT_EQ(Do("POST", q, Body("Bash(npm test:*)")).status, 200);
  ASSERT_EQ(Do("DELETE", q, Body("Bash(git:*)")).status, 200);
  EXPECT_FALSE(fs::exists(SettingsFile(WorkDir()))) << "nothing lands in the server's folder";
  EXPECT_EQ(json::parse(FileText(SettingsFile(session_dir)))["permissions"]["allow"], (json{"Bash(npm test:*)"}));
  // PUT replaces the list instead of adding to it, so the later read finds one entry and not two.
  ASSERT_EQ(Do("PUT", q, R"J({"permissions": ["Edit(//src/**)"]})J").status, 200);
  Reply read = Do("GET", q);
  EXPECT_EQ(read.json_body["file_path"], SettingsFile(session_dir).string());
  EXPECT_EQ(read.json_body["total"], 1);

  // A session that is not stored is no session a signed-in user may use; the API key,
  // which no ownership binds, falls back to the server's folder; a malformed id is refused.
  const std::string unknown = base::NewUUID();
  // A fresh UUID has the right form, so it passes the format check and fails only when the session
  // is looked up.
  Reply refused = Do("GET", "/api/config/permissions?session_id=" + unknown);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.json_body["error"], "session not found: " + unknown);
  // Start is called again to switch the kind of caller; the same unknown ID now leads to the
  // server's folder instead of a 404.
  Start(ConfigCaller::kAPIKey);
  Reply other = Do("GET", "/api/config/permissions?session_id=" + unknown);
  EXPECT_EQ(other.json_body["file_path"], SettingsFile(WorkDir()).string());
  Start(ConfigCaller::kUser);
  // "nope" is not a UUID, so it is refused with 400 before any lookup, unlike the unknown but
  // well-formed ID above.
  Reply bad = Do("POST", "/api/config/permissions?session_id=nope", Body("Bash(git:*)"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json_body["error"], "Invalid session_id format");
}

TEST_F(ConfigRoutesTest, RemovingAStringThatIsNotThereFails) {
  WriteSettings(WorkDir(), R"J({"permissions": {"allow": ["Bash(git:*)"]}})J");
  Start();
  Reply r = Do("DELETE", "/api/config/permissions", Body("Bash(ls:*)"));
  EXPECT_EQ(r.status, 500);
  // Removing an absent string is an error, while adding a present one is not. The text joins the
  // route's prefix with the underlying reason.
  EXPECT_EQ(r.json_body["error"], "Failed to remove permission: permission not found: Bash(ls:*)");
  Reply ok = Do("DELETE", "/api/config/permissions", Body("Bash(git:*)"));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json_body["message"], "Permission removed successfully");
  EXPECT_EQ(ok.json_body["total"], 0);
  // With the last string gone, the categories are an empty object and not null.
  EXPECT_EQ(ok.json_body["categories"], json::object());
}

TEST_F(ConfigRoutesTest, ReplacingChecksEveryStringBeforeWriting) {
  WriteSettings(WorkDir(), R"J({"permissions": {"allow": ["Read(//a/**)"], "ask": ["Bash(rm:*)"]}})J");
  Start();
  struct Case {
    json permissions;
    std::string error;
  };
  // Every list begins with a valid string, so a handler that wrote entries as it checked them
  // would leave "Bash(git:*)" in the file. The format message names the offending entry here,
  // which a list needs and a single addition does not.
  const Case cases[] = {
      {{"Bash(git:*)", ""}, "Permissions cannot contain empty strings"},
      {{"Bash(git:*)", "Glob"}, "Invalid permission format: Glob. Expected: ToolName(pattern)"},
      {{"Bash(git:*)", "Bash(*)"},
       "unsafe always-allow rule: \"Bash(*)\" would allow every Bash command; use a prefix such as Bash(git:*)"},
  };
  const std::string before = FileText(SettingsFile(WorkDir()));
  for (const Case& c : cases) {
    Reply r = Do("PUT", "/api/config/permissions", json{{"permissions", c.permissions}}.dump());
    EXPECT_EQ(r.status, 400) << c.permissions;
    EXPECT_EQ(r.json_body["error"], c.error);
  }
  EXPECT_EQ(FileText(SettingsFile(WorkDir())), before);

  Reply r = Do("PUT", "/api/config/permissions", R"J({"permissions": ["Bash(git:*)", "Bash(git:*)"]})J");
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply and the file differ on purpose: the total counts both strings sent, while the file
  // checked below keeps one of them.
  EXPECT_EQ(r.json_body["total"], 2) << "the count of what was sent";
  const json file = json::parse(FileText(SettingsFile(WorkDir())));
  EXPECT_EQ(file["permissions"]["allow"], (json{"Bash(git:*)"}));
  // Only "allow" is replaced; the "ask" list next to it must stay.
  EXPECT_EQ(file["permissions"]["ask"], (json{"Bash(rm:*)"}));

  // An empty list is a valid request that clears the rules, unlike an empty string inside a list.
  // The key stays in the file as an empty array.
  Reply empty = Do("PUT", "/api/config/permissions", R"J({"permissions": []})J");
  EXPECT_EQ(empty.json_body["total"], 0);
  EXPECT_EQ(empty.json_body["categories"], json::object());
  EXPECT_EQ(json::parse(FileText(SettingsFile(WorkDir())))["permissions"]["allow"], json::array());
}

TEST_F(ConfigRoutesTest, AFileThatIsNotJSONIsReportedAndLeftAlone) {
  WriteSettings(WorkDir(), "{not json");
  Start();
  // A damaged file answers 500, whereas a missing one answers 200 with a note, so the two cases
  // can be told apart.
  Reply read = Do("GET", "/api/config/permissions");
  EXPECT_EQ(read.status, 500);
  // Only the start is compared, because the rest is the parser's own wording.
  EXPECT_THAT(read.json_body["error"].get<std::string>(), ::testing::StartsWith("Failed to parse settings file: "));
  Reply add = Do("POST", "/api/config/permissions", Body("Bash(git:*)"));
  EXPECT_EQ(add.status, 500);
  EXPECT_THAT(add.json_body["error"].get<std::string>(),
              ::testing::StartsWith("Failed to add permission: failed to parse settings file: "));
  Reply put = Do("PUT", "/api/config/permissions", R"J({"permissions": ["Bash(git:*)"]})J");
  EXPECT_EQ(put.status, 500);
  EXPECT_THAT(put.json_body["error"].get<std::string>(), ::testing::StartsWith("Failed to load settings: "));
  // Neither write may replace the broken file with a fresh one, as that would lose whatever the
  // user had in it.
  EXPECT_EQ(FileText(SettingsFile(WorkDir())), "{not json");
}

TEST_F(ConfigRoutesTest, TheAPIKeyGoesOnlyToSignedInUsersOnAnAllowedPage) {
  Start();
  struct Case {
    std::string origin;
    int status;
    json body;
  };
  // A request without an Origin header is accepted, and one with the header must match the allowed
  // value exactly: a trailing slash is enough for a 403.
  const Case cases[] = {
      {"", 200, {{"apiKey", testing_config::kServerAPIKey}}},
      {std::string(testing_config::kAllowedOrigin), 200, {{"apiKey", testing_config::kServerAPIKey}}},
      {"http://localhost:5173/", 403, {{"error", "Forbidden"}}},
      {"http://evil.example", 403, {{"error", "Forbidden"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // For the empty case the header is left out altogether, which is not the same as sending it
    // with an empty value.
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    Reply r = Do("GET", "/api/config/api-key", "", headers);
    EXPECT_EQ(r.status, c.status) << c.origin;
    EXPECT_EQ(r.json_body, c.body) << c.origin;
  }
  // A caller who already holds the API key is still refused, even without an Origin header, so the
  // check on the caller stands apart from the one on the page.
  Start(ConfigCaller::kAPIKey);
  Reply r = Do("GET", "/api/config/api-key");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json_body["error"], "Fetching the API key requires a signed-in user");
}

}  // namespace
}  // namespace rezaza::server::handlers
