// Building agent_message from agent CLI messages: what is hidden, the content by role, the
// author, and the provider and model.
#include "agentsocket/agent_payloads.h"

#include <cctype>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_codec.h"
#include "base/uuid.h"

namespace rezaza::server::agents {
namespace {

namespace types = sdk::claude::types;
using nlohmann::ordered_json;

constexpr std::string_view kPayloadSession = "0b4c3f38-4a55-4c1e-9d5e-2f6b1f0c9a11";

std::shared_ptr<const types::TextBlock> Text(std::string text) {
  auto b = std::make_shared<types::TextBlock>();
  b->Type = "text";
  b->Text = std::move(text);
  return b;
}
std::shared_ptr<const types::ThinkingBlock> Thinking(std::string text) {
  auto b = std::make_shared<types::ThinkingBlock>();
  b->Type = "thinking";
  b->Thinking = std::move(text);
  return b;
}
std::shared_ptr<const types::ToolUseBlock> ToolUse(std::string id, std::string name, ordered_json input) {
  auto b = std::make_shared<types::ToolUseBlock>();
  b->Type = "tool_use";
  b->ID = std::move(id);
  b->Name = std::move(name);
  b->Input = std::move(input);
  return b;
}
std::shared_ptr<const types::ToolResultBlock> ToolResult(std::string id, ordered_json content) {
  auto b = std::make_shared<types::ToolResultBlock>();
  b->Type = "tool_result";
  b->ToolUseID = std::move(id);
  b->Content = std::move(content);
  return b;
}
std::shared_ptr<types::UserMessage> User(types::ContentBlocks blocks, std::string type = "user") {
  auto m = std::make_shared<types::UserMessage>();
  m->Type = std::move(type);
  m->Content = std::move(blocks);
  return m;
}
std::shared_ptr<types::AssistantMessage> Assistant(types::ContentBlocks blocks, std::string model = "",
                                                   std::string type = "assistant") {
  auto m = std::make_shared<types::AssistantMessage>();
  m->Type = std::move(type);
  m->Content = std::move(blocks);
  m->Model = std::move(model);
  return m;
}
std::shared_ptr<types::SystemMessage> System(std::string type, std::string subtype, ordered_json request = nullptr,
                                             ordered_json data = nullptr) {
  auto m = std::make_shared<types::SystemMessage>();
  m->Type = std::move(type);
  m->Subtype = std::move(subtype);
  m->Request = std::move(request);
  m->Data = std::move(data);
  return m;
}

ordered_json Content(const AgentMessageOutput& out) { return out.response.Content.get(); }

const ordered_json kImage = {{"type", "image"}, {"source", {{"type", "base64"}, {"data", "iVBOR"}}}};

TEST(BuildAgentMessageTest, UserContent) {
  // Text blocks each end with a line feed, the whole is trimmed; other blocks add nothing.
  auto unknown = std::make_shared<types::UnknownBlock>();
  unknown->Type = "image";
  auto text = User({Text("  first"), unknown, Text("second \n")});
  auto out = buildAgentMessage(*text, {}, kPayloadSession, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(Content(*out), (ordered_json{{"type", "user"}, {"content", "first\nsecond"}, {"tool_results", nullptr}}));

  auto plain = std::make_shared<types::UserMessage>();
  plain->Type = "user";
  plain->Content = std::string(" as typed ");
  out = buildAgentMessage(*plain, {}, kPayloadSession, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(Content(*out), (ordered_json{{"type", "user"}, {"content", " as typed "}, {"tool_results", nullptr}}));

  // Only tool results, none with an image: not shown.
  EXPECT_FALSE(buildAgentMessage(*User({ToolResult("t1", "file text")}), {}, kPayloadSession, {}));
  EXPECT_FALSE(userMessageHasImage(*User({ToolResult("t1", "file text")})));

  // With an image in one result: shown, with the first image as preview.
  auto with_image = User({ToolResult("t1", "plain"), ToolResult("t2", ordered_json::array({{{"type", "text"}}, kImage}))});
  EXPECT_TRUE(userMessageHasImage(*with_image));
  out = buildAgentMessage(*with_image, {}, kPayloadSession, {});
  ASSERT_TRUE(out);
  const ordered_json results = Content(*out)["tool_results"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], (ordered_json{{"tool_use_id", "t1"}, {"content", "plain"}, {"is_error", nullptr},
                                      {"status", "completed"}}));
  EXPECT_EQ(results[1]["image_preview"], kImage);
  EXPECT_EQ(Content(*out)["content"], "");
}

TEST(BuildAgentMessageTest, UserAuthor) {
  struct Case {
    SenderInfo sender;
    std::optional<std::string> user_id, username;
    bool from_conn;
  };
  for (const Case& c : {Case{{"u-1", "alice"}, "u-1", "alice", false}, Case{{"u-1"}, "u-1", std::nullopt, false},
                        Case{{"u-1", ""}, "u-1", std::nullopt, false}, Case{{"", "alice"}, std::nullopt, std::nullopt, true},
                        Case{{}, std::nullopt, std::nullopt, true}}) {
    auto out = buildAgentMessage(*User({Text("hi")}), c.sender, kPayloadSession, {});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->response.UserID, c.user_id);
    EXPECT_EQ(out->response.Username, c.username);
    EXPECT_EQ(out->attributeFromConn, c.from_conn);
  }
  // Only user messages carry an author.
  auto out = buildAgentMessage(*Assistant({Text("hi")}), {"u-1", "alice"}, kPayloadSession, {});
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->response.UserID);
  EXPECT_FALSE(out->attributeFromConn);
}

TEST(BuildAgentMessageTest, AssistantContentAndToolUseEvents) {
  auto m = Assistant({Text("one"), ToolUse("toolu_1", "Read", {{"file_path", "/a"}}), Text("two"),
                      ToolUse("toolu_2", "AgentOutputTool", {{"agent_id", "x"}})},
                     "claude-sonnet");
  auto out = buildAgentMessage(*m, {}, kPayloadSession, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(Content(*out),
            (ordered_json{{"type", "assistant"},
                          {"text", {"one", "two"}},
                          {"thinking", nullptr},
                          {"tools",
                           {{{"id", "toolu_1"}, {"name", "Read"}, {"input", {{"file_path", "/a"}}}, {"status", "running"}},
                            {{"id", "toolu_2"}, {"name", "AgentOutputTool"}, {"input", {{"agent_id", "x"}}},
                             {"status", "running"}}}}}));
  ASSERT_EQ(out->toolUseEvents.size(), 2u);
  EXPECT_EQ(out->toolUseEvents[0].get(), (ordered_json{{"type", "agent_tool_use"}, {"session_id", kPayloadSession},
                                                       {"tool", "Read"}, {"parameters", {{"file_path", "/a"}}}}));
  ASSERT_EQ(out->agentOutputTools.size(), 1u);
  EXPECT_EQ(out->agentOutputTools[0]->ID, "toolu_2");

  auto only_thinking = buildAgentMessage(*Assistant({Thinking("hmm")}), {}, kPayloadSession, {});
  ASSERT_TRUE(only_thinking);
  EXPECT_EQ(Content(*only_thinking)["thinking"], ordered_json::array({"hmm"}));
  EXPECT_TRUE(Content(*only_thinking)["text"].is_null());
  EXPECT_TRUE(Content(*only_thinking)["tools"].is_null());
}

TEST(BuildAgentMessageTest, ResultForms) {
  auto ok = std::make_shared<types::ResultMessage>();
  ok->Type = "result";
  ok->NumTurns = 3;
  ok->DurationMs = 1200;
  auto out = buildAgentMessage(*ok, {}, kPayloadSession, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->response.Type, "agent_message");
  EXPECT_EQ(Content(*out), (ordered_json{{"type", "result"}, {"success", true}, {"num_turns", 3}, {"duration_ms", 1200},
                                         {"is_error", false}}));
  ok->TotalCostUSD = 0.25;
  ok->Usage = ordered_json{{"input_tokens", 10}};
  out = buildAgentMessage(*ok, {}, kPayloadSession, {});
  EXPECT_EQ(Content(*out)["cost_usd"], 0.25);
  EXPECT_EQ(Content(*out)["usage"], (ordered_json{{"input_tokens", 10}}));

  struct Case {
    std::optional<std::string> result;
    std::string want;
  };
  for (const Case& c : {Case{"rate limited", "rate limited"}, Case{std::nullopt, "An error occurred during agent execution"},
                        Case{"", "An error occurred during agent execution"}}) {
    auto err = std::make_shared<types::ResultMessage>();
    err->Type = "result";
    err->IsError = true;
    err->DurationAPIMs = 7;
    err->Result = c.result;
    out = buildAgentMessage(*err, {}, kPayloadSession, {});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->response.Type, "agent_error");
    EXPECT_EQ(out->response.Role, "result");
    EXPECT_EQ(Content(*out), (ordered_json{{"type", "agent_error"}, {"error", c.want}, {"duration_ms", 0},
                                           {"duration_api_ms", 7}, {"num_turns", 0}, {"total_cost_usd", nullptr},
                                           {"usage", nullptr}}));
  }
}

TEST(BuildAgentMessageTest, SystemAndControlRequests) {
  auto question = System("control_request", "", {{"subtype", "can_use_tool"}, {"tool_name", "AskUserQuestion"}});
  EXPECT_FALSE(buildAgentMessage(*question, {}, kPayloadSession, {}));

  const ordered_json request = {{"permission_id", "p-1"}, {"tool", "Bash"}, {"action", "use_tool"}, {"extra", 1}};
  auto out = buildAgentMessage(*System("control_request", "", request), {}, kPayloadSession, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->response.Type, "permission_request");
  EXPECT_EQ(out->response.Role, "control_request");
  EXPECT_EQ(Content(*out), (ordered_json{{"type", "permission_request"}, {"permission_id", "p-1"}, {"tool", "Bash"},
                                         {"action", "use_tool"}, {"details", request}}));

  out = buildAgentMessage(*System("control_request", "x"), {}, kPayloadSession, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(Content(*out), (ordered_json{{"type", "system"}, {"subtype", "x"}, {"data", nullptr}}));
  out = buildAgentMessage(*System("system", "compact_boundary", nullptr, {{"k", 1}}), {}, kPayloadSession, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(Content(*out), (ordered_json{{"type", "system"}, {"subtype", "compact_boundary"}, {"data", {{"k", 1}}}}));
}

TEST(BuildAgentMessageTest, WhatIsNotShownAndWhatGoesWithoutContent) {
  auto stream = std::make_shared<types::StreamEvent>();
  stream->Type = "stream_event";
  auto rate = std::make_shared<types::RateLimitEvent>();
  rate->Type = "rate_limit_event";
  // Rebuilt from stored user or system rows: no type text.
  auto stored_user = User({Text("hi")}, "");
  auto stored_system = System("", "note");
  for (const types::Message* m : std::initializer_list<const types::Message*>{stream.get(), rate.get(), stored_user.get(),
                                                                               stored_system.get()}) {
    EXPECT_FALSE(buildAgentMessage(*m, {}, kPayloadSession, {})) << m->GetMessageType();
  }
  // A task event arrives with the type "system": sent, without content.
  auto task = std::make_shared<types::TaskStartedMessage>();
  task->Type = "system";
  auto out = buildAgentMessage(*task, {}, kPayloadSession, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->response.Role, "system");
  EXPECT_TRUE(Content(*out).is_null());
  // An assistant message without a type text goes as an assistant message.
  out = buildAgentMessage(*Assistant({Text("recovered")}, "m", ""), {}, kPayloadSession, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->response.Role, "assistant");
  EXPECT_EQ(Content(*out)["text"], ordered_json::array({"recovered"}));
}

TEST(BuildAgentMessageTest, ProviderModelAndMetadata) {
  MessageSessionView live{.live = true, .git_branch = "main", .provider = "", .options_provider = "anthropic",
                          .model_name = "", .options_model = "", .configured_model = "claude-default"};
  struct Case {
    std::string what;
    std::string message_model;
    MessageSessionView view;
    std::optional<StoredAttribution> recovered;
    std::string provider, model;
  };
  MessageSessionView named = live;
  named.provider = "bedrock";
  named.model_name = "claude-session";
  named.options_model = "claude-options";
  MessageSessionView options_model = live;
  options_model.options_model = "claude-options";
  for (const Case& c : {
           Case{"configured model last", "", live, std::nullopt, "anthropic", "claude-default"},
           Case{"options model before it", "", options_model, std::nullopt, "anthropic", "claude-options"},
           Case{"session's own first", "", named, std::nullopt, "bedrock", "claude-session"},
           Case{"the message's model wins", "claude-msg", named, std::nullopt, "bedrock", "claude-msg"},
           Case{"stored attribution wins, also when empty", "claude-msg", named, StoredAttribution{"", "old-model"}, "",
                "old-model"},
           Case{"not live: no defaults", "", MessageSessionView{}, std::nullopt, "", ""},
       }) {
    auto out = buildAgentMessage(*Assistant({Text("x")}, c.message_model), {}, kPayloadSession, c.view, c.recovered);
    ASSERT_TRUE(out) << c.what;
    EXPECT_EQ(out->response.Provider, c.provider) << c.what;
    EXPECT_EQ(out->response.ModelName, c.model) << c.what;
  }
  // Defaults are for assistant messages only; the branch goes with live sessions only.
  auto user = buildAgentMessage(*User({Text("x")}), {"u"}, kPayloadSession, live);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->response.Provider, "");
  EXPECT_EQ(user->response.ModelName, "");
  EXPECT_EQ(user->response.Metadata.get()["git_branch"], "main");
  auto gone = buildAgentMessage(*User({Text("x")}), {"u"}, kPayloadSession, MessageSessionView{.git_branch = "main"});
  EXPECT_FALSE(gone->response.Metadata.get().contains("git_branch"));

  // The wire form: keys in order, empty provider left out, a fresh id, created_at to the second in UTC.
  const ordered_json wire = AgentMessageJson(user->response);
  std::string keys;
  for (const auto& [k, v] : wire.items()) keys += k + " ";
  EXPECT_EQ(keys, "type id session_id role content user_id metadata ");
  EXPECT_TRUE(base::IsValidUUID(wire["id"].get<std::string>()));
  EXPECT_NE(wire["id"], AgentMessageJson(buildAgentMessage(*User({Text("x")}), {"u"}, kPayloadSession, live)->response)["id"]);
  const std::string created = wire["metadata"]["created_at"].get<std::string>();
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  ASSERT_EQ(created.size(), shape.size()) << created;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(created[i])) != 0 : created[i] == shape[i])
        << created;
  }
}

TEST(PayloadTest, SessionUpdatedAndPermissionRequest) {
  Session s;
  s.ID = std::string(kPayloadSession);
  s.Status = "processing";
  ordered_json v = SessionUpdatedPayload(s, kPayloadSession);
  EXPECT_EQ(v["type"], "session_updated");
  EXPECT_EQ(v["status"], "processing");
  EXPECT_EQ(v["session"]["id"], kPayloadSession);
  EXPECT_FALSE(v.contains("git_branch"));
  s.GitBranch = "feature";
  EXPECT_EQ(SessionUpdatedPayload(s, kPayloadSession)["git_branch"], "feature");

  PermissionRequest req{.RequestID = "req-1", .ToolName = "Bash", .Input = ordered_json{{"command", "make test"}}};
  EXPECT_EQ(PermissionRequestPayload(kPayloadSession, req),
            (ordered_json{{"type", "permission_request"}, {"session_id", kPayloadSession}, {"permission_id", "req-1"},
                          {"tool", "Bash"}, {"action", "use_tool"}, {"details", {{"command", "make test"}}},
                          {"description", "Execute command: make test"}}));
  req.Input = {};
  EXPECT_FALSE(PermissionRequestPayload(kPayloadSession, req).contains("details"));
}

}  // namespace
}  // namespace rezaza::server::agents
