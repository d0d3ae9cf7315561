// The "/api/projects/:id/mcp-config" routes over loopback HTTP.
#include <gtest/gtest.h>

#include "agent_config_fixture.h"

namespace rezaza::server::handlers {
namespace {

using testing_config::ConfigCaller;
using testing_config::FileText;
using testing_config::FileMode;
using testing_config::json;
using testing_config::Reply;
namespace fs = std::filesystem;

// Exercises reading, adding and removing MCP servers and compares both the answer and the
// `.mcp.json` left on disk. Tests put a file in place or leave it out, start a server for a
// signed-in user or for the API key, and call the routes under this path. The file is the state
// shared by all calls: it outlives a restart of the server within a test, so each step builds on
// what the last one left. Where a change is refused, the file's exact text is compared to show
// that it was not rewritten.
const std::string kConfig = "/api/projects/proj-1/mcp-config";

// Adds access to the project's `.mcp.json`. The file is written with mode 0600, which differs from
// the 0644 of a file the route creates, so a test can tell a kept mode from a fresh one.
class MCPConfigRoutesTest : public testing_config::AgentConfigServerTest {
 protected:
  fs::path File() const { return fs::path(ProjectDir()) / ".mcp.json"; }
  void WriteFile(const std::string& text) {
    fs::create_directories(ProjectDir());
    RZ_ASSERT_OK(base::WriteFileAtomic(File().string(), text, 0600));
  }
};

TEST_F(MCPConfigRoutesTest, ReadingAnswersTheWholeFileWithItsPath) {
  Start(ConfigCaller::kAPIKey);
  // A missing file is no error: it reads as an empty set of servers, together with the path the
  // file would have.
  EXPECT_EQ(Do("GET", kConfig).json_body, (json{{"mcpServers", json::object()}, {"path", File().string()}}));
  // The file has a `path` key of its own, which the answer replaces with the real path. Unknown
  // keys, at the top and inside an entry, come through unchanged.
  WriteFile(R"J({"mcpServers": {"db": {"command": "npx", "x-extra": 1}}, "path": "mine", "other": [1]})J");
  EXPECT_EQ(Do("GET", kConfig).json_body,
            (json{{"mcpServers", {{"db", {{"command", "npx"}, {"x-extra", 1}}}}}, {"other", {1}}, {"path", File().string()}}));
  EXPECT_EQ(Do("GET", "/api/projects/nope/mcp-config").json_body["error"], "Project not found");
  // Valid JSON, but an array and not an object, which counts as a parse failure.
  WriteFile("[1, 2]");
  Reply bad = Do("GET", kConfig);
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.json_body["error"], "Failed to parse .mcp.json");
}

TEST_F(MCPConfigRoutesTest, AddingWritesTheEntrySortedAndKeepsTheRest) {
  // The keys are out of order on purpose, and `db` exists already, so the add has to replace an
  // entry and sort the file.
  WriteFile(R"J({"zeta": {"b": 2, "a": 1}, "mcpServers": {"old": {"command": "uvx"}, "db": {"command": "node"}}})J");
  Start();
  Reply r = Do("POST", kConfig + "/servers",
               json{{"name", "db"},
                    {"command", "/usr/local/bin/npx"},
                    {"args", {"-y", "db-server"}},
                    {"url", "https://mcp.example.com/sse"},
                    {"env", {{"TOKEN", "t"}}},
                    {"description", ""}}
                   .dump());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json_body, (json{{"message", "MCP server 'db' added"}, {"path", File().string()}, {"success", true}}));
  // Keys are sorted at every level, even inside the unrelated `zeta`. The old `db` entry is
  // replaced as a whole, the empty description is not stored, and the command keeps its full path
  // although only its last part, npx, is on the list of allowed commands.
  EXPECT_EQ(FileText(File()), R"J({
  "mcpServers": {
    "db": {
      "args": [
        "-y",
        "db-server"
      ],
      "command": "/usr/local/bin/npx",
      "env": {
        "TOKEN": "t"
      },
      "url": "https://mcp.example.com/sse"
    },
    "old": {
      "command": "uvx"
    }
  },
  "zeta": {
    "a": 1,
    "b": 2
  }
})J");
  EXPECT_EQ(FileMode(File()), 0600u) << "an existing file keeps its mode";

  // With the file gone, the add creates it anew, and the mode is then 0644.
  fs::remove(File());
  ASSERT_EQ(Do("POST", kConfig + "/servers", R"J({"name": "fs", "command": "python3"})J").status, 201);
  EXPECT_EQ(FileMode(File()), 0644u);
}

TEST_F(MCPConfigRoutesTest, AddingRefusesBadEntriesAndLeavesTheFileAsItWas) {
  WriteFile(R"J({"mcpServers": {}})J");
  Start();
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"nope", 400, "Invalid request body"},
      {R"J({"command": "npx"})J", 400, "Server name is required"},
      {R"J({"name": "x"})J", 400, "Either command or url is required"},
      {R"J({"name": "x", "command": "/bin/bash"})J", 400,
       "MCP server command \"bash\" is not allowed. Allowed commands: npx, node, python, python3, uvx, uv, docker, "
       "deno, bun, bunx"},
      {R"J({"name": "x", "url": "http://10.0.0.5/mcp"})J", 400, "MCP server URL must not target private or loopback addresses"},
      {R"J({"name": "x", "url": "http://[::ffff:10.0.0.5]/mcp"})J", 400,
       "MCP server URL must not target private or loopback addresses"},
      {R"J({"name": "x", "url": "http://metadata.google.internal/"})J", 400,
       "MCP server URL must not target cloud metadata endpoints"},
      {R"J({"name": "x", "url": "http://[::1]:3000"})J", 400, "MCP server URL must not target localhost"},
      {R"J({"name": "x", "url": "http://0x7f.0.0.1:3000/"})J", 400,
       "MCP server URL must not target private or loopback addresses"},
      {R"J({"name": "x", "url": "http://167772161/"})J", 400, "MCP server URL must not target private or loopback addresses"},
      {R"J({"name": "x", "url": "file:///etc/passwd"})J", 400, "MCP server URL must use http:// or https:// scheme, got \"file\""},
      {R"J({"name": "a/b", "command": "npx"})J", 400, "Server name contains invalid characters"},
      {R"J({"name": "..", "command": "npx"})J", 400, "Server name contains invalid characters"},
  };
  for (const Case& c : cases) {
    Reply r = Do("POST", kConfig + "/servers", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.json_body["error"], c.error) << c.body;
  }
  // Every refused body leaves the text as it was, down to its spacing; a rewrite would have
  // indented it.
  EXPECT_EQ(FileText(File()), R"J({"mcpServers": {}})J");

  // Link-local multicast is not refused here, and a host name is not resolved.
  EXPECT_EQ(Do("POST", kConfig + "/servers", R"J({"name": "m", "url": "http://[ff02::1]/"})J").status, 201);
  EXPECT_EQ(Do("POST", kConfig + "/servers", R"J({"name": "n", "url": "http://db.internal/"})J").status, 201);

  WriteFile("{not json");
  Reply broken = Do("POST", kConfig + "/servers", R"J({"name": "x", "command": "npx"})J");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.json_body["error"], "Failed to parse .mcp.json");
  // A file that cannot be parsed is not replaced by a new one, so its contents stay there for the
  // user to repair.
  EXPECT_EQ(FileText(File()), "{not json");

  // The API key may read the configuration, as the first test does, but not change it.
  Start(ConfigCaller::kAPIKey);
  Reply denied = Do("POST", kConfig + "/servers", R"J({"name": "x", "command": "npx"})J");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.json_body["error"], "Changing MCP servers requires a signed-in user");
}

TEST_F(MCPConfigRoutesTest, RemovingDropsOneEntry) {
  Start();
  Reply missing = Do("DELETE", kConfig + "/servers/db");
  EXPECT_EQ(missing.status, 404);
  // A missing file and a missing entry are both 404, told apart by the message.
  EXPECT_EQ(missing.json_body["error"], ".mcp.json not found");

  WriteFile(R"J({"mcpServers": {"db": {"command": "npx"}, "gone": null}, "keep": true})J");
  Reply absent = Do("DELETE", kConfig + "/servers/x");
  EXPECT_EQ(absent.status, 404);
  EXPECT_EQ(absent.json_body["error"], "Server not found: x");
  // An entry whose value is null counts as absent, although its key is in the file.
  EXPECT_EQ(Do("DELETE", kConfig + "/servers/gone").json_body["error"], "Server not found: gone");

  Reply r = Do("DELETE", kConfig + "/servers/db");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body, (json{{"message", "MCP server 'db' removed"}, {"success", true}}));
  // Only `db` is gone: the null entry and the unrelated key remain, and the file is written back
  // sorted and indented, without a newline at its end.
  EXPECT_EQ(FileText(File()), "{\n  \"keep\": true,\n  \"mcpServers\": {\n    \"gone\": null\n  }\n}");
}

}  // namespace
}  // namespace rezaza::server::handlers
