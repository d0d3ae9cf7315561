// The tool server's answers to each method, in-process: the catalogue, the routing of a
// call and the shapes of its errors.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/mcp_server.h"
#include "mcp_test_support.h"
#include "testing/temp_dir.h"

namespace rezaza::mcp {
namespace {

using testing::CallTool;
using testing::Handle;
using testing::json;

// A record's JSON form, as a plain json value.
template <class T>
json J(const T& record) {
  // Going through the dumped text means the tests compare what is written out, so a field the
  // record leaves out is truly absent here. The contains checks on isError rely on that.
  return json::parse(base::json::Dump(base::json::Value(record)));
}

// GoogleTest builds a new fixture for each test, so every test below starts with its own server
// and none sees what another one called.
class ProtocolTest : public ::testing::Test {
 protected:
  // No control client: the environment names none.
  rezaza::testing::ScopedEnv no_control_{"REZAZA_CONTROL_URL", std::nullopt};
  // Must stay below no_control_: members are initialised in declaration order, so the variable is
  // already out of the way when the server is built. Swapped, a REZAZA_CONTROL_URL from the
  // developer's shell could reach the server.
  std::unique_ptr<MCPServer> server_ = NewMCPServer(nullptr, nullptr);
};

TEST_F(ProtocolTest, InitializeIgnoresItsParams) {
  const json want = {{"protocolVersion", "2024-11-05"},
                     {"capabilities", {{"tools", json::object()}}},
                     {"serverInfo", {{"name", "rezaza-agent-ecosystem"}, {"version", "1.3.0"}}}};
  // Null, an empty object, an unknown version and an array all give the same answer: a client that
  // asks for 2099-01-01 is told 2024-11-05. An array is no error here, while tools/call answers
  // one with -32602.
  for (const json& params : {json(nullptr), json::object(), json{{"protocolVersion", "2099-01-01"}}, json::array()}) {
    json r = Handle(*server_, "initialize", params);
    EXPECT_EQ(r["result"], want) << params.dump();
    EXPECT_EQ(r["jsonrpc"], "2.0");
    EXPECT_FALSE(r.contains("error"));
  }
}

TEST_F(ProtocolTest, ToolsListHoldsExactlyTheServedToolsInCatalogueOrder) {
  // The cursor is there to show that it changes nothing: the whole list comes back in one answer.
  json r = Handle(*server_, "tools/list", {{"cursor", "x"}});
  std::vector<std::string> names;
  for (const json& t : r["result"]["tools"]) names.push_back(t["name"]);
  // Vectors compare element by element, so a moved tool fails as surely as a missing one. A newly
  // served tool has to be added here at its catalogue position.
  EXPECT_EQ(names, (std::vector<std::string>{"get_current_session", "list_sessions", "create_handover",
                                             "accept_handover", "list_skills", "invoke_skill", "get_hook_status",
                                             "create_skill_from_handover", "store_memory", "recall_memories", "Bash",
                                             "Read", "Write", "Edit", "Glob", "Grep", "deploy_app",
                                             "list_deployed_apps", "undeploy_app", "gpu_launch", "gpu_run",
                                             "gpu_push", "gpu_pull", "gpu_status", "gpu_stop", "gpu_terminate",
                                             "gpu_resume", "gpu_templates", "gpu_resize", "gpu_list_volumes",
                                             "gpu_create_volume", "gpu_delete_volume"}));

  // Every listed name is routed (it reaches its handler, which answers a tool result), and
  // every catalogue entry without a handler is neither listed nor routed.
  for (const ToolGroup& group : Catalogue()) {
    for (const ToolEntry& e : group.entries) {
      // No arguments are sent, so a handler may well answer with a tool error. That still arrives
      // under "result" with isError set, whereas a name that is not routed gives a JSON-RPC
      // "error", and this difference is what the last check reads.
      json call = Handle(*server_, "tools/call", {{"name", e.tool.Name}});
      const bool listed = std::find(names.begin(), names.end(), e.tool.Name) != names.end();
      EXPECT_EQ(listed, e.handler != nullptr) << e.tool.Name;
      EXPECT_EQ(call.contains("result"), listed) << call.dump();
    }
  }
}

TEST_F(ProtocolTest, SchemasCarryTypesDefaultsAndRequiredInOrder) {
  json tools = Handle(*server_, "tools/list")["result"]["tools"];
  // The indexes count from zero in the order the previous test fixes: 5 is invoke_skill, 6
  // get_hook_status and 0 get_current_session. A tool inserted ahead of them shifts all three.
  const json invoke = tools[5];
  EXPECT_EQ(invoke["inputSchema"],
            json::parse(R"J({"type":"object","properties":{
              "arguments":{"type":"string","description":"Arguments to pass to the skill (replaces $ARGUMENTS in the skill body)"},
              "name":{"type":"string","description":"Name of the skill to invoke"}},"required":["name"]})J"));
  // The default has to be the number 20; the string "20" would not compare equal.
  EXPECT_EQ(tools[6]["inputSchema"]["properties"]["limit"],
            json::parse(R"J({"type":"number","description":"Maximum number of executions to return (default: 20)","default":20})J"));
  // With nothing required the key is left out altogether, not sent as an empty array.
  EXPECT_FALSE(tools[0]["inputSchema"].contains("required"));
  // get_current_session has neither properties nor required, create_skill_from_handover
  // requires its two names in order.
  const auto& entries = Catalogue().front().entries;
  // Read from the catalogue record itself, not from an answer. Comparing the whole object also
  // proves that "properties" is absent.
  EXPECT_EQ(J(entries[0].tool.Schema), json::parse(R"({"type":"object"})"));
  // An array comparison, so session_id has to come before skill_name.
  EXPECT_EQ(J(entries[7].tool.Schema)["required"], json::parse(R"(["session_id","skill_name"])"));
  EXPECT_EQ(J(entries[1].tool.Schema)["properties"]["status"]["enum"],
            json::parse(R"(["idle","processing","completed","error"])"));
}

TEST_F(ProtocolTest, MethodsAndCallErrors) {
  struct Case {
    std::string method;
    json params;
    int code;  // 0: a result
    std::string message;
  };
  // Names are case-sensitive: "Initialize" and "bash" are unknown although "initialize" and "Bash"
  // exist. For tools/call, null params count as an empty name and give -32601, while an array, a
  // string, a numeric name or array arguments give -32602. The notification gets an error here,
  // though the program writes nothing when it arrives without an id.
  for (const Case& c : {
           Case{"ping", nullptr, 0, ""},
           Case{"Initialize", nullptr, -32601, "Method not found: Initialize"},
           Case{"resources/list", nullptr, -32601, "Method not found: resources/list"},
           Case{"notifications/initialized", nullptr, -32601, "Method not found: notifications/initialized"},
           Case{"tools/call", {{"name", "bash"}}, -32601, "Unknown tool: bash"},
           Case{"tools/call", nullptr, -32601, "Unknown tool: "},
           Case{"tools/call", {{"name", "list_skills"}, {"arguments", json::array()}}, -32602, "Invalid params"},
           Case{"tools/call", {{"name", 7}}, -32602, "Invalid params"},
           Case{"tools/call", json::array({"list_skills"}), -32602, "Invalid params"},
           Case{"tools/call", "list_skills", -32602, "Invalid params"},
       }) {
    json r = Handle(*server_, c.method, c.params);
    if (c.code == 0) {
      EXPECT_EQ(r["result"], json::object()) << c.method;
      continue;
    }
    // The whole error object is compared, so an extra member such as "data" would fail too.
    EXPECT_EQ(r["error"], (json{{"code", c.code}, {"message", c.message}})) << c.method << " " << c.params.dump();
    EXPECT_FALSE(r.contains("result"));
  }
}

TEST_F(ProtocolTest, AProxiedNameWithoutProxyIsAToolError) {
  // Two spellings, a vorn_ prefix and a double underscore, take the same path. Neither is in the
  // catalogue, yet both get a tool error with advice instead of the -32601 that an unknown name
  // like "bash" gets.
  for (const char* name : {"vorn_repo_create", "github__create_issue"}) {
    auto a = CallTool(*server_, name);
    EXPECT_TRUE(a.is_error);
    EXPECT_EQ(a.text,
              R"({"error":"vorn is not available in this session. Connect vorn in Rezaza → Connectors and enable it for this session."})");
  }
}

TEST_F(ProtocolTest, GuardedToolsAreRefusedWithoutAControlClientBeforeRouting) {
  // gpu_launch needs the user's approval: refused as a tool error, never reaching routing;
  // gpu_stop only has an effect: it passes the guard and reaches the GPU bridge, which
  // needs the sidecar's environment.
  auto refused = CallTool(*server_, "gpu_launch", {{"tier", "pro"}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.body["error"],
            "gpu_launch needs the user's approval in Rezaza, but this rezaza-tools process is not connected to an "
            "Rezaza session, so it cannot ask. Ask the user to run it from an Rezaza session.");
  // Cleared so that gpu_stop stops at the missing variable on every machine. With a value from the
  // developer's shell the call could get further and the message below would differ.
  rezaza::testing::ScopedEnv no_gpu("REZAZA_CONTROL_PLANE_URL", std::nullopt);
  auto passed = CallTool(*server_, "gpu_stop");
  EXPECT_TRUE(passed.is_error);
  // The text shows how far the call got: the refusal above speaks of approval, this one of the
  // sidecar, so gpu_stop went past the guard.
  EXPECT_EQ(passed.body["error"], "GPU sidecar not available: REZAZA_CONTROL_PLANE_URL environment variable is not set");
}

TEST_F(ProtocolTest, ResultsAndErrorsHaveTheirShapes) {
  // The text is itself JSON and is escaped twice: a "b" becomes {"error":"a \"b\""}, and each of
  // those inner escapes turns into three backslashes inside the outer string. Comparing raw text
  // also fixes the member order.
  EXPECT_EQ(base::json::Dump(base::json::Value(MCPErrorResult("a \"b\""))), R"({"content":[{"type":"text","text":"{\"error\":\"a \\\"b\\\"\"}"}],"isError":true})");
  // Keys come out sorted at both levels (b, a becomes a, b and d, c becomes c, d) with two spaces
  // of indent, and an empty array stays on one line.
  EXPECT_EQ(J(JSONResult(base::json::Value::parse(R"({"b":1,"a":{"d":[],"c":"x"}})"))).at("content")[0]["text"],
            "{\n  \"a\": {\n    \"c\": \"x\",\n    \"d\": []\n  },\n  \"b\": 1\n}");
  // Success is shown by leaving isError out, not by sending false, so readers need a default, as
  // in value("isError", false).
  EXPECT_FALSE(J(TextResult("t")).contains("isError"));
}

}  // namespace
}  // namespace rezaza::mcp
