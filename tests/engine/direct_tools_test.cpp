// The direct-provider path's tools (against a tool server on the pinned MCP SDK), its
// history on a real database and its system prompt.
#include "engine/direct_tools.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/repository.h"
#include "engine/session_test_support.h"

namespace rezaza::server::agents {
namespace {

using namespace std::chrono_literals;
using Access = SessionManagerTestAccess;

// Checks how a direct-provider session gets its tools, its past messages and its system prompt.
// The form tests call the conversion and prompt functions on values built in place, with no
// session or server. One fixture puts live sessions into a SessionManager, lets it start a Node
// tool server as a child process and talks to that server through the client the manager hands
// out. The other writes message rows with the store and reads them back as chat messages through
// the manager. Both fixtures build the manager on the base fixture's database pool, so they drop
// it before the base tears down.
const std::string kOwnToolsSdk = REZAZA_MCP_SDK;
const std::string kOwnToolsServer = std::string(REZAZA_MCP_SERVERS) + "/own_tools_server.mjs";

// The raw text and the typed schema are set independently, so a test can pair an unusable raw
// schema with a good typed one and see which of the two is used.
mcpclient::Tool ListedTool(std::string raw, mcpclient::InputSchema schema = {}) {
  return {.Name = "t", .Description = "d", .InputSchema = std::move(schema), .RawInputSchema = base::RawJson(raw)};
}

TEST(DirectToolFormTest, RawObjectSchemaPassesUnchangedOthersAreBuilt) {
  // The space in [1, 2] and the unsorted keys are deliberate: parsing and dumping this text again
  // would change both, so equal bytes show that the schema was forwarded as it came.
  const std::string raw = R"({"$schema":"x","type":"object","properties":{"a":{"type":"string"}},"x-k":[1, 2]})";
  EXPECT_EQ(mcpToolToOpenAI(ListedTool(raw)).Function.Parameters.bytes(), raw);

  mcpclient::InputSchema schema{.Type = "object", .Required = {"mode"}};
  // This property fills every optional field that the expected text shows, while "count" below
  // sets just its type.
  schema.Properties["mode"] = {.Type = "string", .Description = "how", .Default = base::RawJson(R"("fast")"),
                               .Enum = {"fast", "slow"}};
  schema.Properties["count"] = {.Type = "integer"};
  // Keys come out in sorted order at each level, so "count" precedes "mode" although it was added
  // second. Fields left unset, such as the description of "count", are omitted rather than written
  // empty.
  const std::string built =
      R"({"properties":{"count":{"type":"integer"},"mode":{"default":"fast","description":"how","enum":["fast","slow"],"type":"string"}},"required":["mode"],"type":"object"})";
  struct Case {
    std::string name, raw;
  };
  // Four ways for a raw schema to be unusable: absent, unparseable, valid JSON with a type other
  // than "object", and valid JSON that is no object. Each must lead to the same text built from
  // the typed schema.
  for (const auto& c : {Case{"no raw schema", ""}, Case{"not JSON", "{type: object"},
                        Case{"type is not object", R"({"type":"array"})"}, Case{"not an object", "[1]"}}) {
    const llmclient::Tool t = mcpToolToOpenAI(ListedTool(c.raw, schema));
    EXPECT_EQ(t.Type, "function") << c.name;
    EXPECT_EQ(t.Function.Name, "t") << c.name;
    EXPECT_EQ(t.Function.Parameters.bytes(), built) << c.name;
  }
  // With neither a raw nor a typed schema the type is still written, as an empty string, and
  // properties and required are left out.
  EXPECT_EQ(mcpToolToOpenAI(ListedTool("")).Function.Parameters.bytes(), R"({"type":""})");
}

TEST(DirectToolFormTest, ResultText) {
  // A null result is accepted and reads as empty text.
  EXPECT_EQ(extractMCPResultText(nullptr), "");
  // The image entry and the empty text entry are both skipped before joining, so there is one
  // newline between "one" and "two" and no blank line.
  mcpclient::CallToolResult r{.Content = {{"text", "one"}, {"image", "ignored"}, {"text", ""}, {"text", "two"}}};
  EXPECT_EQ(extractMCPResultText(&r), "one\ntwo");
  // With no text to return, the whole result is given as JSON, which keeps the error flag and the
  // kinds of content visible.
  mcpclient::CallToolResult bare{.Content = {{"image", ""}}, .IsError = true};
  EXPECT_EQ(extractMCPResultText(&bare), R"({"content":[{"type":"image","text":""}],"isError":true})");
}

TEST(DirectToolFormTest, DefaultPromptNamesToolsAndClaimsNoSandbox) {
  // Without tools there is no tool section, and the rules follow the introduction with no line
  // break between them. The expectation below pins exactly that.
  const std::string bare = buildDefaultDirectSystemPrompt({});
  EXPECT_TRUE(bare.starts_with("You are a skilled AI coding assistant. You help users by taking action, not just "
                               "giving advice.CRITICAL RULES:\n1. "))
      << bare;
  EXPECT_EQ(bare.find("sandbox"), std::string::npos) << "its tools run without one";
  EXPECT_NE(bare.find("\n\nGPU TOOLS — IMPORTANT:\n- The gpu_* tools control remote GPU servers on RunPod"),
            std::string::npos);
  llmclient::Tool bash;
  bash.Function = {.Name = "Bash", .Description = "Runs a command"};
  llmclient::Tool read;
  read.Function = {.Name = "Read", .Description = "Reads a file"};
  // With tools, a list stands between the introduction and the rules: one line per tool, in the
  // order given, set off by a blank line on each side.
  const std::string with = buildDefaultDirectSystemPrompt({bash, read});
  EXPECT_NE(with.find("giving advice.\nYou have access to the following tools:\n\n- **Bash**: Runs a command\n"
                      "- **Read**: Reads a file\n\nCRITICAL RULES:\n"),
            std::string::npos)
      << with;
}

class DirectToolsTest : public testing::SessionDbTest {
 protected:
  // The server command is replaced before a test asks for a client, because the command in force
  // at that moment is the one started.
  void SetUp() override {
    SessionDbTest::SetUp();
    manager_ = NewSessionManager(Config{.Model = "sonnet"}, pool(), nullptr);
    manager_->SetToolServerCommandForTesting("node", {kOwnToolsServer});
  }
  void TearDown() override {
    // The manager was built on the pool of the base fixture, so it has to go first.
    manager_.reset();
    SessionDbTest::TearDown();
  }
  std::shared_ptr<AgentSession> Live(SessionOptions options = {}) {
    Session record;
    // AddSession stores a row and returns its id. The live record reuses that id, so the session
    // in memory and the one in the database are the same.
    record.ID = AddSession();
    record.Status = "idle";
    record.Options = std::move(options);
    return Access::AddLive(*manager_, record);
  }
  // The offered tools of the session's client.
  std::vector<llmclient::Tool> Offered(const std::shared_ptr<DirectMCPClient>& client) {
    auto listed = client->ListTools(base::Background());
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // that returns one. The streamed message is evaluated on failure alone, so error() is not
    // asked of a good result.
    EXPECT_TRUE(listed.ok()) << listed.error().message();
    std::vector<llmclient::Tool> tools;
    if (listed.ok()) {
      for (const auto& t : *listed) tools.push_back(mcpToolToOpenAI(t));
    }
    // Conversion comes first because the filter works on the provider's tool form, not on the
    // server's.
    return filterDirectProviderTools(std::move(tools));
  }
  std::string Bash(const std::shared_ptr<DirectMCPClient>& client, const std::string& command) {
    // A failed call is recorded as a test failure and yields an empty string, so callers can
    // compare the text directly.
    auto r = client->CallTool(base::Background(), "Bash", base::json::Value{{"command", command}});
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? extractMCPResultText(&*r) : "";
  }

  // As a member this variable is set before SetUp runs and restored after TearDown, so it covers
  // every server a test starts.
  rezaza::testing::ScopedEnv sdk_{"MCP_SDK_DIR", kOwnToolsSdk};
  std::unique_ptr<SessionManager> manager_;
};

TEST_F(DirectToolsTest, OffersTheServersToolsWithoutSessionManagement) {
  auto s = Live();
  auto client = Access::DirectClient(*manager_, s);
  ASSERT_NE(client, nullptr);
  const auto tools = Offered(client);
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.Function.Name);
  // Comparing whole vectors fixes the order as well as the set. The checks below rely on it: index
  // 2 is read_schema and index 0 is Bash.
  EXPECT_EQ(names, (std::vector<std::string>{"Bash", "store_memory", "read_schema", "exit"}));
  // The server's own schema bytes, its "$schema" and unknown keys included.
  EXPECT_EQ(tools[2].Function.Parameters.bytes(),
            R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object","properties":{"path":)"
            R"({"type":"string","minLength":1}},"additionalProperties":false,"x-rezaza":{"kept":true}})");
  EXPECT_EQ(tools[0].Function.Parameters.bytes(),
            R"({"type":"object","properties":{"command":{"type":"string"}},"required":["command"]})");
}

TEST_F(DirectToolsTest, ToolServerGetsTheSessionsVariablesButNoProviderKey) {
  // Every value set here starts with the same marker, so one search of the printed environment
  // finds a leak of any of these keys.
  const std::string keys[] = {"ANTHROPIC_API_KEY", "CLAUDE_API_KEY", "OPENAI_API_KEY", "REZAZA_GLM_API_KEY",
                              "REZAZA_DEEPSEEK_API_KEY", "REZAZA_CUSTOM_PROVIDER_KEY", "REZAZA_API_KEY"};
  // The guards live in a vector to the end of the test. They must be in place before the client is
  // made, since a child process gets its environment when it starts.
  std::vector<std::unique_ptr<rezaza::testing::ScopedEnv>> env;
  for (const auto& k : keys) env.push_back(std::make_unique<rezaza::testing::ScopedEnv>(k, "parent-secret-" + k));
  env.push_back(std::make_unique<rezaza::testing::ScopedEnv>("REZAZA_SESSION_ID", "inherited-wrong-id"));
  env.push_back(std::make_unique<rezaza::testing::ScopedEnv>("REZAZA_TEST_KEEP", "kept"));

  const auto work = home_.path() / "project";
  // The folder has to exist before the server starts in it.
  std::filesystem::create_directories(work);
  SessionOptions o;
  o.WorkingDirectory = work.string();
  auto s = Live(o);
  auto client = Access::DirectClient(*manager_, s);
  ASSERT_NE(client, nullptr);
  // The server's own shell prints its environment, so this shows what the child really received
  // and not what the manager meant to pass.
  const std::string printed = Bash(client, "env");
  // The newline is part of the search, so a longer value that merely begins with the id does not
  // match.
  EXPECT_NE(printed.find("REZAZA_SESSION_ID=" + s->ID + "\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("inherited-wrong-id"), std::string::npos) << "the session's own id replaces the parent's";
  // The value is left open here; the check is that the variable is present.
  EXPECT_NE(printed.find("REZAZA_APPS_TOKEN="), std::string::npos);
  EXPECT_NE(printed.find("REZAZA_TEST_KEEP=kept"), std::string::npos) << "the rest of the environment stays";
  EXPECT_EQ(printed.find("parent-secret-"), std::string::npos) << printed;
  EXPECT_EQ(Bash(client, "pwd"), work.string() + "\n") << "the server runs in the session's folder";
}

TEST_F(DirectToolsTest, ClientIsReusedUntilToolsChangeOrTheServerExits) {
  auto s = Live();
  auto first = Access::DirectClient(*manager_, s);
  ASSERT_NE(first, nullptr);
  // Pointer equality is the test for reuse: a new connection would be a different object.
  EXPECT_EQ(Access::DirectClient(*manager_, s), first) << "connected and unchanged: reused";

  RZ_ASSERT_OK(manager_->MarkSessionToolsStale(s->ID));
  auto second = Access::DirectClient(*manager_, s);
  ASSERT_NE(second, nullptr);
  // The test still holds the first client, so its address cannot be given to the second one, and
  // its connection state can still be asked below.
  EXPECT_NE(second, first);
  EXPECT_FALSE(first->IsConnected()) << "the replaced client is closed";
  EXPECT_FALSE(s->direct_tools_stale.load()) << "the flag is taken once";
  EXPECT_EQ(Access::DirectClient(*manager_, s), second);

  // A server that ended by itself is replaced at the next call.
  (void)second->CallTool(base::Background(), "exit", base::json::Value::object());
  // The server's exit is noticed asynchronously, so this polls up to 500 times with 10 ms between
  // tries, about five seconds, and stops early once the client is disconnected.
  for (int i = 0; i < 500 && second->IsConnected(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(second->IsConnected());
  auto third = Access::DirectClient(*manager_, s);
  ASSERT_NE(third, nullptr);
  EXPECT_NE(third, second);
  // The replacement must work, not just exist, so a command is run through it.
  EXPECT_EQ(Bash(third, "echo alive"), "alive\n");

  // Interrupting the session drops it.
  RZ_ASSERT_OK(manager_->InterruptSession(s->ID));
  EXPECT_EQ(s->direct_mcp_client, nullptr);
}

TEST_F(DirectToolsTest, AServerThatDoesNotStartGivesNoToolsAndAHugeListingIsHandled) {
  auto s = Live();
  // Set after the session is live but before its first client, so the first attempt to start a
  // server is the one that fails.
  manager_->SetToolServerCommandForTesting("/nonexistent/tool-server", {});
  EXPECT_EQ(Access::DirectClient(*manager_, s), nullptr);
  EXPECT_EQ(s->direct_mcp_client, nullptr) << "nothing is stored";

  // The server reads this from its environment, so it must be set before the next client starts
  // it.
  rezaza::testing::ScopedEnv extra("OWN_TOOLS_EXTRA", "10000");
  manager_->SetToolServerCommandForTesting("node", {kOwnToolsServer});
  // The same session is used again: an earlier failure to start does not keep it from getting a
  // client later.
  auto client = Access::DirectClient(*manager_, s);
  ASSERT_NE(client, nullptr);
  // The four tools offered in the ordinary case plus the 10000 extra ones, so nothing is cut from
  // a long listing.
  EXPECT_EQ(Offered(client).size(), 10004u);
}

class DirectHistoryTest : public testing::SessionDbTest {
 protected:
  void SetUp() override {
    SessionDbTest::SetUp();
    manager_ = NewSessionManager(Config{.Model = "sonnet"}, pool(), nullptr);
  }
  void TearDown() override {
    manager_.reset();
    SessionDbTest::TearDown();
  }
  // Writes the row straight to the store, so a test chooses the sequence numbers and may store
  // tool uses that are not valid JSON.
  void Store(const std::string& session, std::int64_t seq, std::string role, std::string content,
             std::string tool_uses = "") {
    MessageRecord r = Message(session, seq, std::move(role), std::move(content));
    r.ToolUses = std::move(tool_uses);
    RZ_ASSERT_OK(store_->SaveMessage(r));
  }
  // A bound of 0 means no bound; any other value is exclusive.
  std::vector<llmclient::ChatMessage> History(const std::string& session, std::int64_t bound = 0) {
    auto h = Access::DirectHistory(*manager_, session, bound);
    EXPECT_TRUE(h.ok()) << h.error().message();
    return h.ok() ? *h : std::vector<llmclient::ChatMessage>{};
  }
  std::unique_ptr<SessionManager> manager_;
};

TEST_F(DirectHistoryTest, NewestTwoHundredUserAndAssistantRowsOldestFirst) {
  const std::string id = AddSession();
  // Odd sequence numbers are user rows and even ones assistant rows, and each text carries its
  // number, so the window can be read off the contents.
  for (int seq = 1; seq <= 250; ++seq) Store(id, seq, seq % 2 ? "user" : "assistant", "m" + std::to_string(seq));
  // The newest row is a system one. It must neither appear in the history nor take one of the 200
  // places.
  Store(id, 251, "system", "notice");
  Store(AddSession(), 1, "user", "another session");
  auto h = History(id);
  ASSERT_EQ(h.size(), 200u);
  // Of 250 rows the newest 200 are 51 to 250, and 51 is odd, hence a user row.
  EXPECT_EQ(llmclient::ContentText(h.front()), "m51");
  EXPECT_EQ(h.front().Role, "user");
  EXPECT_EQ(llmclient::ContentText(h.back()), "m250");
  // With a bound, only rows below it.
  auto bounded = History(id, 100);
  // Rows 1 to 99 lie below the bound of 100; row 100 itself is excluded.
  ASSERT_EQ(bounded.size(), 99u);
  EXPECT_EQ(llmclient::ContentText(bounded.front()), "m1");
  EXPECT_EQ(llmclient::ContentText(bounded.back()), "m99");
}

TEST_F(DirectHistoryTest, ToolUsesBecomeToolCallsAndToolMessages) {
  const std::string id = AddSession();
  Store(id, 1, "user", "look around");
  // The first call has a text result and the second has none, which covers both kinds of answer in
  // one row.
  Store(id, 2, "assistant", "",
        R"([{"id":"tu1","name":"Bash","input":{"command":"ls"},"result":"a.txt"},)"
        R"({"id":"tu2","name":"Read","input":{"path":"a.txt"}}])");
  Store(id, 3, "assistant", "done", R"([{"id":"tu3","name":"Glob","input":{},"result":{"files":[]}}])");
  // Truncated JSON, an empty list and null all count as no tool uses: the row still gives one
  // plain message and the history does not fail.
  Store(id, 4, "assistant", "broken", R"([{"id":)");
  Store(id, 5, "assistant", "", "[]");
  Store(id, 6, "assistant", "null uses", "null");
  auto h = History(id);
  // One user message, then 1 + 2 for the row with two calls, 1 + 1 for the row with one, and one
  // for each of the last three rows: 9.
  ASSERT_EQ(h.size(), 9u);
  EXPECT_EQ(h[1].Role, "assistant");
  EXPECT_TRUE(h[1].Content.empty()) << "no content at all beside the calls";
  ASSERT_EQ(h[1].ToolCalls.size(), 2u);
  EXPECT_EQ(h[1].ToolCalls[0].ID, "tu1");
  EXPECT_EQ(h[1].ToolCalls[0].Type, "function");
  EXPECT_EQ(h[1].ToolCalls[0].Function.Name, "Bash");
  EXPECT_EQ(h[1].ToolCalls[0].Function.Arguments, R"({"command":"ls"})");
  EXPECT_EQ(h[1].ToolCalls[1].Function.Name, "Read");
  struct Want {
    std::string role, content, tool_call_id;
  };
  // These are h[2] onwards. Each call is answered by a tool message right after its assistant
  // message: a missing result gets a placeholder text, and an object result is passed on as JSON
  // text.
  const Want want[] = {{"tool", "a.txt", "tu1"},
                       {"tool", std::string(kMissingToolResult), "tu2"},
                       {"assistant", "done", ""},
                       {"tool", R"({"files":[]})", "tu3"},
                       {"assistant", "broken", ""},
                       {"assistant", "", ""},
                       {"assistant", "null uses", ""}};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(h[i + 2].Role, want[i].role) << i;
    EXPECT_EQ(llmclient::ContentText(h[i + 2]), want[i].content) << i;
    EXPECT_EQ(h[i + 2].ToolCallID, want[i].tool_call_id) << i;
  }
  // h[7] is the row with empty text and an empty tool list. Unlike h[1], which has calls, it must
  // carry a content value.
  EXPECT_FALSE(h[7].Content.empty()) << "a plain message keeps even an empty content";
}

TEST_F(DirectHistoryTest, SessionPromptGoesInFrontOfTheDefault) {
  const std::string fallback = buildDefaultDirectSystemPrompt({});
  struct Case {
    std::optional<std::string> own;
    std::string want;
  };
  // Generic prompts count as no prompt and are matched after trimming and without regard to case.
  // The bare word "code" is matched exactly, so "Code" is treated as the user's own text and put
  // in front.
  const Case cases[] = {
      {std::nullopt, fallback},
      {"", fallback},
      {"code", fallback},
      {" You are a helpful AI assistant  ", fallback},
      {"you are a HELPFUL assistant", fallback},
      {"Code", "Code\n\n" + fallback},
      {"Review only Go files.", "Review only Go files.\n\n" + fallback},
  };
  for (const auto& c : cases) {
    SessionOptions o;
    o.SystemPrompt = c.own;
    Session record;
    record.ID = AddSession();
    record.Options = o;
    // Each case gets a session of its own, so no prompt carries over from the case before.
    auto s = Access::AddLive(*manager_, record);
    EXPECT_EQ(Access::DirectSystemPrompt(*manager_, s, {}), c.want) << c.own.value_or("<none>");
  }
}

}  // namespace
}  // namespace rezaza::server::agents
