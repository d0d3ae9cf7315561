/*
 * Feeds JSON text to the event and item parsers and checks the typed variants that come out. A
 * line becomes one event, which may carry an item; the accessors reach the item without knowing
 * which event holds it. Kinds the parser does not know are kept with their source text instead of
 * failing, while malformed lines give an error that carries the line and the reason.
 */
#include "sdk/codex/events.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::sdk::codex {
namespace {

TEST(ParseThreadEventTest, ReadsWhatTheCliPrints) {
  // Lines that `codex exec --json` printed for a turn that ran one command.
  std::ifstream in(testing::FixturesDir() / "codex_cli" / "exec_echo.jsonl");
  std::vector<ThreadEvent> events;
  for (std::string line; std::getline(in, line);) {
    RZ_ASSERT_OK_AND_ASSIGN(ThreadEvent event, ParseThreadEvent(line));
    events.push_back(std::move(event));
  }
  // A fixture that cannot be opened yields no lines at all, so this check also guards the indexing
  // below.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(std::get<ThreadStartedEvent>(events[0]).ThreadID, "01a27aec-014e-7211-97e7-58020861e819");
  EXPECT_EQ(EventType(events[1]), "turn.started");
  // Events without an item give a null pointer, so callers have to test it before dereferencing.
  EXPECT_EQ(EventItem(events[1]), nullptr);

  const auto& started = std::get<ItemStartedEvent>(events[3]);
  const auto& running = std::get<CommandExecutionItem>(started.Item);
  EXPECT_EQ(running.Command, "/bin/bash -lc 'echo hi'");
  // A command still running has no exit code, which keeps it apart from one that ended with 0.
  EXPECT_FALSE(running.ExitCode.has_value());
  EXPECT_EQ(running.Status, "in_progress");

  ASSERT_NE(EventItem(events[4]), nullptr);
  const auto& done = std::get<CommandExecutionItem>(*EventItem(events[4]));
  EXPECT_EQ(ItemID(*EventItem(events[4])), "item_1");
  EXPECT_EQ(done.AggregatedOutput, "hi\n");
  // An empty optional never equals 0, so this also proves that the code was present.
  EXPECT_EQ(done.ExitCode, 0);
  // std::get throws when the variant holds another alternative, so a wrongly chosen kind fails the
  // test here.
  EXPECT_EQ(std::get<AgentMessageItem>(std::get<ItemCompletedEvent>(events[2]).Item).Text, "I will run it.");

  const Usage& usage = std::get<TurnCompletedEvent>(events[6]).Usage;
  EXPECT_EQ(usage.InputTokens, 18548);
  EXPECT_EQ(usage.OutputTokens, 174);
}

TEST(ParseThreadEventTest, ReadsEveryKind) {
  RZ_ASSERT_OK_AND_ASSIGN(ThreadEvent failed, ParseThreadEvent(R"({"type":"turn.failed","error":{"message":"boom"}})"));
  EXPECT_EQ(std::get<TurnFailedEvent>(failed).Error.Message, "boom");
  RZ_ASSERT_OK_AND_ASSIGN(ThreadEvent error, ParseThreadEvent(R"({"type":"error","message":"lost"})"));
  EXPECT_EQ(std::get<ThreadErrorEvent>(error).Message, "lost");

  // The second entry leaves out "completed", and the item must still parse.
  RZ_ASSERT_OK_AND_ASSIGN(ThreadEvent updated, ParseThreadEvent(
      R"({"type":"item.updated","item":{"id":"t","type":"todo_list","items":[{"text":"a","completed":true},{"text":"b"}]}})"));
  const auto& todo = std::get<TodoListItem>(std::get<ItemUpdatedEvent>(updated).Item);
  ASSERT_EQ(todo.Items.size(), 2u);
  EXPECT_TRUE(todo.Items[0].Completed);
  EXPECT_EQ(todo.Items[1].Text, "b");

  struct Case {
    std::string_view item, type;
  };
  // Items are parsed here without an event around them. "error" names both an event and an item
  // kind; the parser called decides which one is meant.
  for (auto [item, type] : {Case{R"({"id":"r","type":"reasoning","text":"hm"})", "reasoning"},
                            Case{R"({"id":"f","type":"file_change","changes":[{"path":"a.go","kind":"add"}],"status":"completed"})", "file_change"},
                            Case{R"({"id":"w","type":"web_search","query":"q"})", "web_search"},
                            Case{R"({"id":"e","type":"error","message":"m"})", "error"}}) {
    RZ_ASSERT_OK_AND_ASSIGN(ThreadItem parsed, ParseThreadItem(item));
    EXPECT_EQ(ItemType(parsed), type);
  }
  RZ_ASSERT_OK_AND_ASSIGN(ThreadItem change, ParseThreadItem(
      R"({"id":"f","type":"file_change","changes":[{"path":"a.go","kind":"add"}],"status":"completed"})"));
  EXPECT_EQ(std::get<FileChangeItem>(change).Changes.at(0).Kind, "add");
}

TEST(ParseThreadEventTest, KeepsRawMembersAndUnknownKindsByteForByte) {
  const std::string_view mcp =
      R"({"id":"m","type":"mcp_tool_call","server":"s","tool":"t","arguments":{"b": 1.0e2, "a":"\u00e9"},)"
      R"("result":{"content":[{"type":"text", "text":"x"}, 7],"structured_content":{"k" :[]}},"status":"completed"})";
  RZ_ASSERT_OK_AND_ASSIGN(ThreadItem item, ParseThreadItem(mcp));
  const auto& call = std::get<McpToolCallItem>(item);
  EXPECT_EQ(call.Arguments.bytes(), R"({"b": 1.0e2, "a":"\u00e9"})");
  ASSERT_TRUE(call.Result.has_value());
  // Content elements may be any JSON value: the second one is the bare number 7.
  ASSERT_EQ(call.Result->Content.size(), 2u);
  EXPECT_EQ(call.Result->Content[0].bytes(), R"({"type":"text", "text":"x"})");
  EXPECT_EQ(call.Result->StructuredContent.bytes(), R"({"k" :[]})");
  // An absent raw member is empty, whereas an absent result or error is an empty optional.
  EXPECT_TRUE(call.Result->Meta.empty());
  EXPECT_FALSE(call.Error.has_value());

  // The space after the first comma makes any re-encoding of the item visible. Raw must hold the
  // item alone, not the event line around it.
  const std::string_view unknown_item = R"({"id":"i9", "type":"image_view","path":"/x.png"})";
  const std::string line = std::string(R"({"type":"item.completed","item":)") + std::string(unknown_item) + "}";
  RZ_ASSERT_OK_AND_ASSIGN(ThreadEvent event, ParseThreadEvent(line));
  const auto& unknown = std::get<UnknownItem>(std::get<ItemCompletedEvent>(event).Item);
  EXPECT_EQ(unknown.ID, "i9");
  EXPECT_EQ(unknown.Type, "image_view");
  EXPECT_EQ(unknown.Raw, unknown_item);

  const std::string_view future = R"({"type":"thread.paused","reason":{"why":1}})";
  RZ_ASSERT_OK_AND_ASSIGN(ThreadEvent other, ParseThreadEvent(future));
  EXPECT_EQ(std::get<UnknownEvent>(other).Type, "thread.paused");
  // For an unknown event Raw is the whole line.
  EXPECT_EQ(std::get<UnknownEvent>(other).Raw, future);
}

TEST(ParseThreadEventTest, ReportsWhatDoesNotParse) {
  struct Case {
    std::string line, want;
  };
  // Each message quotes the offending text with escapes, then gives the reason. An empty type
  // counts as missing. In the fourth case the item is quoted rather than the full line, because
  // the failure lies inside it. The last two reasons follow the wording of Go's encoding/json.
  const Case cases[] = {
      {R"({"type":"item.completed"})",
       R"(failed to parse codex event "{\"type\":\"item.completed\"}": item.completed event is missing "item")"},
      {R"({"item":{}})", R"(failed to parse codex event "{\"item\":{}}": event is missing "type")"},
      {R"({"type":""})", R"(failed to parse codex event "{\"type\":\"\"}": event is missing "type")"},
      {R"({"type":"item.started","item":{"id":"x"}})",
       R"(failed to parse codex event "{\"id\":\"x\"}": item is missing "type")"},
      {R"({"type":"turn.completed","usage":{"input_tokens":"many"}})",
       R"(failed to parse codex event "{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":\"many\"}}": )"
       R"(json: cannot unmarshal string into Go struct field Usage.usage.input_tokens of type int64)"},
      {"nope", R"(failed to parse codex event "nope": invalid character 'o' in literal null (expecting 'u'))"},
  };
  for (const auto& c : cases) {
    RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, ParseThreadEvent(c.line));
    EXPECT_EQ(err.message(), c.want);
    // Every failure, whether of syntax or of content, can be found as a parse error and not just
    // by its text.
    ASSERT_NE(FindParseError(err), nullptr);
  }

  // A long line is shown by its first 200 bytes.
  const std::string long_line = "{" + std::string(299, 'x');
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, ParseThreadEvent(long_line));
  EXPECT_EQ(err.message(), "failed to parse codex event \"{" + std::string(199, 'x') +
                               "...\": invalid character 'x' looking for beginning of object key string");
  // Only the message is shortened: of the 300 bytes it shows the brace and 199 x's, while the
  // error keeps the full line.
  EXPECT_EQ(FindParseError(err)->Line, long_line);
  // The cause holds the reason without the quoted line in front.
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->message(), "invalid character 'x' looking for beginning of object key string");
}

}  // namespace
}  // namespace rezaza::sdk::codex
