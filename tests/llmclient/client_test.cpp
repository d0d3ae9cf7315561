#include "llmclient/client.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "chat_completions_standin.h"
#include "platform/httpclient/client.h"
#include "testing/status_matchers.h"

namespace rezaza::llmclient {
namespace {

using fixtures::ChatCompletionsStandIn;
using Answer = ChatCompletionsStandIn::Answer;
using namespace std::chrono_literals;

ChatCompletionRequest UserPrompt(std::string text) {
  ChatCompletionRequest req;
  req.Model = "ignored-by-the-client";
  req.Messages.push_back(ChatMessage{.Role = "user", .Content = TextContent(text)});
  return req;
}

// Every event of the answer until the stream reports its end.
std::vector<StreamEvent> Drain(EventStream& stream) {
  std::vector<StreamEvent> events;
  while (auto ev = stream.Receive()) events.push_back(std::move(*ev));
  return events;
}

std::string Describe(const StreamEvent& ev) {
  switch (ev.Type) {
    case StreamEventType::kText:
      return "text:" + ev.Text;
    case StreamEventType::kToolCalls: {
      std::string out = "tools:";
      for (const ToolCall& c : ev.ToolCalls) {
        out += "[" + std::to_string(c.Index.value_or(-1)) + "," + c.ID + "," + c.Function.Name + "," +
               c.Function.Arguments + "]";
      }
      return out;
    }
    case StreamEventType::kDone: {
      std::string out = "done:" + ev.FinishReason;
      if (ev.Usage) {
        out += "/" + std::to_string(ev.Usage->PromptTokens) + "," + std::to_string(ev.Usage->CompletionTokens) +
               "," + std::to_string(ev.Usage->TotalTokens);
      }
      return out;
    }
    case StreamEventType::kError:
      return "error:" + (ev.Error ? ev.Error->message() : std::string("?"));
  }
  return "?";
}

std::vector<std::string> Describe(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& ev : events) out.push_back(Describe(ev));
  return out;
}

class LLMClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> NewTestClient(std::string key = "sk-test") {
    return NewClient(standin_.base_url() + "/", std::move(key), "standin-model");
  }
  ChatCompletionsStandIn standin_;
};

TEST_F(LLMClientTest, RequestBodyAndHeaders) {
  auto client = NewTestClient();
  ChatCompletionRequest req = UserPrompt("hi <there>");
  req.Messages.insert(req.Messages.begin(), ChatMessage{.Role = "system", .Content = TextContent("")});
  req.Messages.push_back(ChatMessage{
      .Role = "assistant",
      .ToolCalls = {ToolCall{.ID = "call_1", .Type = "function", .Function = {.Name = "Read", .Arguments = "{}"}}}});
  req.Messages.push_back(ChatMessage{.Role = "tool", .Content = TextContent("ok"), .ToolCallID = "call_1"});
  req.Tools.push_back(Tool{.Function = {.Name = "Read", .Description = "", .Parameters = base::RawJson(R"({"type": "object"})")}});
  req.ToolChoice = base::RawJson(R"("auto")");
  req.Stream = false;
  RZ_ASSERT_OK_AND_ASSIGN(auto stream, client->ChatCompletionStream(base::Background(), req));
  Drain(*stream);

  auto requests = standin_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(requests[0].authorization, "Bearer sk-test");
  EXPECT_EQ(requests[0].body,
            R"({"model":"standin-model","messages":[)"
            R"({"role":"system","content":""},)"
            R"({"role":"user","content":"hi \u003cthere\u003e"},)"
            R"({"role":"assistant","tool_calls":[{"id":"call_1","type":"function","function":{"name":"Read","arguments":"{}"}}]},)"
            R"({"role":"tool","content":"ok","tool_call_id":"call_1"}],)"
            R"("tools":[{"type":"function","function":{"name":"Read","description":"","parameters":{"type":"object"}}}],)"
            R"("tool_choice":"auto","stream":true})");
}

TEST_F(LLMClientTest, WithoutKeyNoAuthorizationAndOptionalMembersLeftOut) {
  auto client = NewTestClient("");
  ChatCompletionRequest req = UserPrompt("x");
  req.Temperature = 0.5;
  req.MaxTokens = 100;
  RZ_ASSERT_OK_AND_ASSIGN(auto stream, client->ChatCompletionStream(base::Background(), req));
  Drain(*stream);
  auto requests = standin_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].has_authorization);
  EXPECT_EQ(requests[0].body,
            R"({"model":"standin-model","messages":[{"role":"user","content":"x"}],"stream":true,"temperature":0.5,"max_tokens":100})");
}

// How the lines of a 200 answer become events.
TEST_F(LLMClientTest, AnswerLinesBecomeEvents) {
  using S = ChatCompletionsStandIn;
  const std::string both = S::Data(
      R"({"choices":[{"index":0,"delta":{"content":"Hi","tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"Bash","arguments":""}}]},"finish_reason":"tool_calls"}]})");
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"text then finish, usage-only chunk, end marker",
       {S::RoleChunk(), S::ContentChunk("Hel"), S::ContentChunk("lo"), S::FinishChunk("stop"), S::UsageChunk(12, 3),
        S::DoneLine()},
       {"text:Hel", "text:lo", "done:stop", "done:/12,3,15", "done:"}},
      {"tool-call deltas keep their index; id and name only in the first piece",
       {S::RoleChunk(), S::ToolCallChunk(0, "call_a", "Read", ""), S::ToolCallChunk(0, "", "", R"({"pa)"),
        S::ToolCallChunk(1, "call_b", "Bash", R"({})"), S::ToolCallChunk(0, "", "", R"(th":"x"})"),
        S::FinishChunk("tool_calls"), S::DoneLine()},
       {"tools:[0,call_a,Read,]", R"(tools:[0,,,{"pa])", "tools:[1,call_b,Bash,{}]", R"(tools:[0,,,th":"x"}])",
        "done:tool_calls", "done:"}},
      {"content, tool calls and finish reason of one chunk: three events in order",
       {both, S::DoneLine()},
       {"text:Hi", "tools:[0,c1,Bash,]", "done:tool_calls", "done:"}},
      {"unparsable, choice-less and odd lines are skipped",
       {": comment\n\n", "event: message\n", "data: {not json\n\n", S::Data(R"({"choices":[]})"),
        S::Data(R"({"choices":null})"), S::Data(R"({"choices":[{"delta":{"content":5}}]})"), "id: 7\n\n",
        S::ContentChunk("ok"), S::FinishChunk("stop"), S::DoneLine()},
       {"text:ok", "done:stop", "done:"}},
      {"a finish reason that is null or empty is no done event",
       {S::Data(R"({"choices":[{"delta":{"content":"a"},"finish_reason":null}]})"),
        S::Data(R"({"choices":[{"delta":{"content":"b"},"finish_reason":""}]})"), S::DoneLine()},
       {"text:a", "text:b", "done:"}},
      {"the body ends after a finish reason without the end marker",
       {S::ContentChunk("a"), S::FinishChunk("length")},
       {"text:a", "done:length"}},
      {"the end marker without the space is no end marker: the answer is incomplete",
       {S::ContentChunk("a"), "data:[DONE]\n\n"},
       {"text:a", std::string("error:") + std::string(kIncompleteAnswer)}},
      {"a body with no finish reason and no end marker is incomplete",
       {S::RoleChunk(), S::ContentChunk("cut sh")},
       {"text:cut sh", std::string("error:") + std::string(kIncompleteAnswer)}},
      {"CRLF line ends and a last line without its end",
       {"data: " + std::string(R"({"choices":[{"delta":{"content":"x"}}]})") + "\r\n\r\n", "data: [DONE]"},
       {"text:x", "done:"}},
      {"nothing after the end marker is read",
       {S::ContentChunk("a"), S::DoneLine(), S::ContentChunk("late")},
       {"text:a", "done:"}},
  };
  auto client = NewTestClient();
  for (const Case& c : cases) {
    standin_.Push(Answer{.pieces = c.pieces});
    RZ_ASSERT_OK_AND_ASSIGN(auto stream, client->ChatCompletionStream(base::Background(), UserPrompt("go")));
    EXPECT_EQ(Describe(Drain(*stream)), c.want) << c.name;
  }
}

TEST_F(LLMClientTest, LineOverOneMebibyteEndsInErrorEvent) {
  auto client = NewTestClient();
  struct Case {
    std::size_t content_bytes;
    bool fails;
  };
  // "data: " plus a chunk around the text: the line is the text plus this much.
  const std::string prefix = R"(data: {"choices":[{"delta":{"content":")";
  const std::string suffix = R"("}}]})";
  for (Case c : {Case{kMaxLineBytes - prefix.size() - suffix.size(), false},
                 Case{kMaxLineBytes - prefix.size() - suffix.size() + 1, true}}) {
    const std::string line = prefix + std::string(c.content_bytes, 'a') + suffix;
    standin_.Push(Answer{.pieces = {line + "\n\n", ChatCompletionsStandIn::DoneLine()}});
    RZ_ASSERT_OK_AND_ASSIGN(auto stream, client->ChatCompletionStream(base::Background(), UserPrompt("go")));
    auto events = Drain(*stream);
    ASSERT_FALSE(events.empty());
    if (c.fails) {
      ASSERT_EQ(events.size(), 1u) << line.size();
      EXPECT_EQ(events[0].Type, StreamEventType::kError);
    } else {
      ASSERT_EQ(events.size(), 2u) << line.size();
      EXPECT_EQ(events[0].Text.size(), c.content_bytes);
      EXPECT_EQ(Describe(events[1]), "done:");
    }
  }
}

TEST_F(LLMClientTest, StatusOtherThan200Fails) {
  struct Case {
    int status;
    std::size_t body_bytes;
  };
  auto client = NewTestClient();
  for (Case c : {Case{401, 10 << 10}, Case{401, 10 << 20}, Case{201, 20}, Case{302, 0}, Case{500, 100}}) {
    std::string body = R"({"error":{"message":")" + std::string(c.body_bytes, 'x') + R"("}})";
    standin_.Push(Answer{.status = c.status, .content_type = "application/json", .pieces = {body}});
    auto result = client->ChatCompletionStream(base::Background(), UserPrompt("go"));
    ASSERT_FALSE(result.ok()) << c.status;
    const std::string want_prefix = "llmclient: API error (status " + std::to_string(c.status) + "): ";
    const std::string& msg = result.error().message();
    ASSERT_TRUE(msg.starts_with(want_prefix)) << msg.substr(0, 100);
    EXPECT_EQ(msg.substr(want_prefix.size()), body.substr(0, kMaxErrorBodyBytes)) << c.status;
  }
}

TEST_F(LLMClientTest, TransportFailure) {
  // A port that nobody listens on: bind one, then let it go.
  std::string url;
  {
    ChatCompletionsStandIn gone;
    url = gone.base_url();
  }
  auto client = NewClient(url, "k", "m");
  auto result = client->ChatCompletionStream(base::Background(), UserPrompt("go"));
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().message().starts_with("llmclient: request failed: Post \"" + url + "/chat/completions\": "))
      << result.error().message();

  auto bad = NewClient("http://127.0.0.1:1/v1\n", "k", "m");
  auto refused = bad->ChatCompletionStream(base::Background(), UserPrompt("go"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("llmclient: failed to create request: parse "))
      << refused.error().message();
}

// The buffer is full when the connection breaks: the error still arrives, after the rest.
TEST_F(LLMClientTest, CutWhileBufferFullStillEndsInError) {
  auto client = NewTestClient();
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < kEventBuffer; ++i) {
    pieces.push_back(ChatCompletionsStandIn::ContentChunk("d" + std::to_string(i)));
  }
  standin_.Push(Answer{.pieces = pieces, .cut = true});
  RZ_ASSERT_OK_AND_ASSIGN(auto stream, client->ChatCompletionStream(base::Background(), UserPrompt("go")));
  // The consumer sleeps until the reading task has ended with every slot taken.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!stream->ReadingEndedForTesting() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(stream->ReadingEndedForTesting());
  auto events = Drain(*stream);
  ASSERT_EQ(events.size(), kEventBuffer + 1);
  EXPECT_EQ(events[kEventBuffer - 1].Text, "d" + std::to_string(kEventBuffer - 1));
  EXPECT_EQ(events.back().Type, StreamEventType::kError) << Describe(events.back());
}

TEST_F(LLMClientTest, CutAfterTwoDeltasWhileConsumerSleeps) {
  auto client = NewTestClient();
  using S = ChatCompletionsStandIn;
  standin_.Push(Answer{.pieces = {S::ContentChunk("a"), S::ContentChunk("b")}, .cut = true});
  RZ_ASSERT_OK_AND_ASSIGN(auto stream, client->ChatCompletionStream(base::Background(), UserPrompt("go")));
  std::this_thread::sleep_for(200ms);
  auto events = Describe(Drain(*stream));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "text:a");
  EXPECT_EQ(events[1], "text:b");
  EXPECT_TRUE(events[2].starts_with("error:")) << events[2];
}

TEST_F(LLMClientTest, CancelledContextEndsTheStreamAtOnce) {
  auto client = NewTestClient();
  standin_.Push(Answer{.pieces = {ChatCompletionsStandIn::ContentChunk("first")}, .hold = true});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  RZ_ASSERT_OK_AND_ASSIGN(auto stream, client->ChatCompletionStream(ctx, UserPrompt("go")));
  auto first = stream->Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(Describe(*first), "text:first");
  const auto start = std::chrono::steady_clock::now();
  cancel();
  auto rest = Describe(Drain(*stream));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(rest, std::vector<std::string>{"error:context canceled"});
}

TEST_F(LLMClientTest, ContextEndedBeforeTheAnswerFailsTheRequest) {
  auto client = NewTestClient();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto result = client->ChatCompletionStream(ctx, UserPrompt("go"));
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().message().starts_with("llmclient: request failed: ")) << result.error().message();
  EXPECT_TRUE(base::IsContextCanceled(result.error())) << result.error().message();
}

TEST_F(LLMClientTest, CloseStopsAHeldAnswer) {
  auto client = NewTestClient();
  standin_.Push(Answer{.pieces = {ChatCompletionsStandIn::ContentChunk("x")}, .hold = true});
  RZ_ASSERT_OK_AND_ASSIGN(auto stream, client->ChatCompletionStream(base::Background(), UserPrompt("go")));
  const auto start = std::chrono::steady_clock::now();
  stream->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto events = Describe(Drain(*stream));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "error:context canceled");
}

TEST(ParseToolCallArgumentsTest, ObjectsOnly) {
  struct Case {
    std::string_view in;
    std::string want;  // the object's JSON, or the error text
    bool ok;
  };
  for (const Case& c : {Case{"", "{}", true}, Case{"{}", "{}", true}, Case{"null", "{}", true},
                        Case{R"({"b":1,"a":{"x":[true]}})", R"({"b":1,"a":{"x":[true]}})", true},
                        Case{"[1]", "json: cannot unmarshal array into Go value of type map[string]interface {}", false},
                        Case{R"("s")", "json: cannot unmarshal string into Go value of type map[string]interface {}", false},
                        Case{"{\"a\":", "unexpected end of JSON input", false}}) {
    auto got = ParseToolCallArguments(c.in);
    ASSERT_EQ(got.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(base::json::Dump(*got), c.want) << c.in;
    } else {
      EXPECT_EQ(got.error().message(), c.want) << c.in;
    }
  }
}

TEST(ContentTest, TextRoundTrip) {
  ChatMessage m{.Role = "user", .Content = TextContent("a \"b\"\n")};
  EXPECT_EQ(ContentText(m), "a \"b\"\n");
  EXPECT_EQ(ContentText(ChatMessage{.Role = "assistant"}), "");
}

}  // namespace
}  // namespace rezaza::llmclient
