/*
 * Turns agent SDK messages, session updates and permission requests into JSON payloads.
 * buildAgentMessage branches on the message's role, fills one AgentMessageResponse and returns
 * nothing for a message that is not to be sent. The response carries its content either as encoded
 * text in ContentText, which wins when it is not empty, or as a tree in Content. AgentMessageJson
 * and AppendAgentMessageFrame render that same response, one as a tree and one as text, and
 * extractAssistantContent and AppendAssistantContent are a like pair, so a key changed in one half
 * of a pair has to change in the other.
 */
#include "agentsocket/agent_payloads.h"

#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_codec.h"
#include "base/time_text.h"
#include "base/time_value.h"
#include "base/uuid.h"
#include "logging/logger.h"
#include "policy/permission_description.h"

namespace rezaza::server::agents {

namespace types = sdk::claude::types;
using base::json::Value;

namespace {

constexpr std::string_view kErrorResultFallback = "An error occurred during agent execution";
constexpr std::string_view kAgentOutputTool = "AgentOutputTool";
constexpr std::string_view kAskUserQuestion = "AskUserQuestion";

// The result is a view into `s`, so it must not outlive that text. Blank input gives an empty
// view; for "  hi\n" the first hit is 2 and the last 3, which gives substr(2, 2), "hi".
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The first object of a content list whose `type` is the string "image".
const Value* firstImage(const types::JsonValue& content) {
  // The pointer returned refers to an element of the list, not to a copy; null stands both for a
  // content that is no list and for a list without an image.
  if (!content.is_array()) return nullptr;
  for (const Value& item : content.get()) {
    if (!item.is_object()) continue;
    auto it = item.find("type");
    // The is_string test has to come before get_ref, which throws on a value of another type.
    if (it != item.end() && it->is_string() && it->get_ref<const std::string&>() == "image") return &item;
  }
  return nullptr;
}

// Turns an unset value into an explicit JSON null, so that the key stays in the payload.
Value orNull(const types::JsonValue& v) { return v.has_value() ? v.get() : Value(nullptr); }

// An empty list is sent as null, never as []. AppendAssistantContent writes the same null by hand,
// so the two must agree.
Value listOrNull(Value list) { return list.empty() ? Value(nullptr) : std::move(list); }

// The content of a user message, or nothing when it holds only tool results none of which
// carries an image.
std::optional<Value> userContent(const types::UserMessage& m) {
  Value content = Value::object();
  content["type"] = "user";
  // Plain text is taken as it stands, neither trimmed nor dropped when blank; the filter below
  // applies only to block lists.
  if (const auto* text = std::get_if<std::string>(&m.Content)) {
    content["content"] = *text;
    content["tool_results"] = nullptr;
    return content;
  }
  const auto& blocks = std::get<types::ContentBlocks>(m.Content);
  std::string joined;
  Value results = Value::array();
  bool any_image = false;
  for (const types::ContentBlockPtr& block : blocks) {
    if (const auto* t = dynamic_cast<const types::TextBlock*>(block.get())) {
      joined += t->Text;
      // The newline separates this block from the next, and trimSpace removes the last one: blocks
      // "a" and "b" join to "a\nb\n" and are sent as "a\nb".
      joined += '\n';
    } else if (const auto* r = dynamic_cast<const types::ToolResultBlock*>(block.get())) {
      Value result = Value::object();
      result["tool_use_id"] = r->ToolUseID;
      result["content"] = orNull(r->Content);
      // Null keeps "not stated" apart from an explicit false.
      result["is_error"] = r->IsError ? Value(*r->IsError) : Value(nullptr);
      result["status"] = "completed";
      if (const Value* image = firstImage(r->Content)) {
        // A copy of the first image only; the full list is still in "content".
        result["image_preview"] = *image;
        any_image = true;
      }
      results.push_back(std::move(result));
    }
  }
  const std::string_view text = trimSpace(joined);
  // All three conditions are needed: a message with neither text nor results is still sent, with
  // "" as its content, and a single image keeps the whole message. This must run before `results`
  // is moved from below.
  if (text.empty() && !results.empty() && !any_image) return std::nullopt;
  content["content"] = text;
  content["tool_results"] = listOrNull(std::move(results));
  return content;
}

// Besides returning the content, the error branch changes response.Type, so the frame's type and
// the content's type both read "agent_error". The two branches differ in keys: an unset cost is a
// null "total_cost_usd" on error, but on success "cost_usd" is left out.
Value resultContent(const types::ResultMessage& r, AgentMessageResponse& response, std::string_view session_id) {
  Value content = Value::object();
  if (r.IsError) {
    response.Type = "agent_error";
    // The fallback covers both a missing result and an empty one, so "error" is never blank.
    const std::string error = r.Result && !r.Result->empty() ? *r.Result : std::string(kErrorResultFallback);
    // Logs the length of the error and not its text.
    logging::Warning("SDK error result for session {} ({} chars)", session_id, error.size());
    content["type"] = "agent_error";
    content["error"] = error;
    content["duration_ms"] = r.DurationMs;
    content["duration_api_ms"] = r.DurationAPIMs;
    content["num_turns"] = r.NumTurns;
    content["total_cost_usd"] = r.TotalCostUSD ? Value(*r.TotalCostUSD) : Value(nullptr);
    content["usage"] = orNull(r.Usage);
    return content;
  }
  content["type"] = "result";
  content["success"] = true;
  content["num_turns"] = r.NumTurns;
  content["duration_ms"] = r.DurationMs;
  content["is_error"] = false;
  if (r.TotalCostUSD) content["cost_usd"] = *r.TotalCostUSD;
  if (r.Usage.has_value()) content["usage"] = r.Usage.get();
  return content;
}

// Null means that the key is missing; a key that holds JSON null still gives a pointer.
const Value* requestKey(const Value& request, std::string_view key) {
  auto it = request.find(key);
  return it == request.end() ? nullptr : &*it;
}

// Either key is enough, and a "tool_name" that is missing or no string does not stop the look at
// "tool".
bool namesAskUserQuestion(const Value& request) {
  for (std::string_view key : {"tool_name", "tool"}) {
    const Value* v = requestKey(request, key);
    if (v != nullptr && v->is_string() && v->get_ref<const std::string&>() == kAskUserQuestion) return true;
  }
  return false;
}

// The content of a system message or control request; nothing for a question, which the
// question flow carries.
std::optional<Value> systemContent(const types::SystemMessage& m, std::string_view role,
                                   AgentMessageResponse& response) {
  Value content = Value::object();
  // A control request whose body is no object falls through to the system shape below and keeps
  // the response type its caller set.
  if (role == "control_request" && m.Request.is_object()) {
    const Value& request = m.Request.get();
    if (namesAskUserQuestion(request)) return std::nullopt;
    response.Type = "permission_request";
    content["type"] = "permission_request";
    for (std::string_view key : {"permission_id", "tool", "action"}) {
      const Value* v = requestKey(request, key);
      // A missing key becomes null, so the three keys are present in each permission request;
      // "details" holds the request in full.
      content[std::string(key)] = v != nullptr ? *v : Value(nullptr);
    }
    content["details"] = request;
    logging::Debug("Permission request detected: tool={}, permission_id={}", base::json::Dump(content["tool"]),
                   base::json::Dump(content["permission_id"]));
    return content;
  }
  content["type"] = "system";
  content["subtype"] = m.Subtype;
  content["data"] = orNull(m.Data);
  return content;
}

// Serves the log line for messages that are not sent; a class not tested here reads as "other".
std::string kindName(const types::Message& m) {
  if (dynamic_cast<const types::StreamEvent*>(&m)) return "StreamEvent";
  if (dynamic_cast<const types::RateLimitEvent*>(&m)) return "RateLimitEvent";
  if (dynamic_cast<const types::UserMessage*>(&m)) return "UserMessage";
  if (dynamic_cast<const types::SystemMessage*>(&m)) return "SystemMessage";
  if (dynamic_cast<const types::ResultMessage*>(&m)) return "ResultMessage";
  if (dynamic_cast<const types::StreamErrorMessage*>(&m)) return "StreamErrorMessage";
  return "other";
}

}  // namespace

Value AgentMessageJson(const AgentMessageResponse& r) {
  Value v = Value::object();
  // Provider and model are left out when empty, while type, id, session_id and role are written
  // even when empty.
  if (!r.Provider.empty()) v["provider"] = r.Provider;
  if (!r.ModelName.empty()) v["model_name"] = r.ModelName;
  v["type"] = r.Type;
  v["id"] = r.ID;
  v["session_id"] = r.SessionID;
  v["role"] = r.Role;
  if (r.ContentText.empty()) {
    v["content"] = r.Content.get();
  } else {
    // Numbers as their literal text, so that the tree's encoding is the text's own bytes.
    auto content = base::json::Parse(r.ContentText, {.literal_numbers = true});
    // Text that does not parse yields null content here instead of an error.
    v["content"] = content ? std::move(*content) : Value(nullptr);
  }
  if (r.UserID) v["user_id"] = *r.UserID;
  if (r.Username) v["username"] = *r.Username;
  Value metadata = Value::object();
  if (!r.GitBranch.empty()) metadata["git_branch"] = r.GitBranch;
  if (r.CreatedAt) metadata["created_at"] = base::FormatRFC3339(*r.CreatedAt);
  // Written even when it is empty, so a reader finds the "metadata" object in each message.
  v["metadata"] = std::move(metadata);
  return v;
}

base::Status AppendAgentMessageFrame(std::string& out, const AgentMessageResponse& r, std::string_view author) {
  // `out` may already hold other text; this mark lets a failure remove only what this call added.
  const std::size_t start = out.size();
  // Keys are plain ASCII: written as they are, in AgentMessageJson's order.
  auto text = [&](std::string_view key, std::string_view value) {
    // `key` carries its own leading comma, quotes and colon, and is not escaped; only the value
    // is.
    out.append(key);
    base::json::AppendString(out, value);
  };
  out.push_back('{');
  if (!r.Provider.empty()) text("\"provider\":", r.Provider);
  // The comma depends on whether a key came before. With no provider and model "m" the frame
  // starts {"model_name":"m","type":..., and with neither it starts {"type":....
  if (!r.ModelName.empty()) text(r.Provider.empty() ? "\"model_name\":" : ",\"model_name\":", r.ModelName);
  text(r.Provider.empty() && r.ModelName.empty() ? "\"type\":" : ",\"type\":", r.Type);
  text(",\"id\":", r.ID);
  text(",\"session_id\":", r.SessionID);
  text(",\"role\":", r.Role);
  out.append(",\"content\":");
  base::Status written = base::OkStatus();
  if (r.ContentText.empty()) {
    written = base::json::MarshalAppend(out, r.Content.get());
  } else {
    // Copied without a check, so ContentText must be one complete JSON value.
    out.append(r.ContentText);
  }
  // A non-empty author replaces both the id and the name of the response, and is written under
  // both keys. AgentMessageJson has no such override.
  if (written && !author.empty()) {
    text(",\"user_id\":", author);
    text(",\"username\":", author);
  } else if (written) {
    if (r.UserID) text(",\"user_id\":", *r.UserID);
    if (r.Username) text(",\"username\":", *r.Username);
  }
  if (written) {
    out.append(",\"metadata\":{");
    if (!r.GitBranch.empty()) text("\"git_branch\":", r.GitBranch);
    if (r.CreatedAt) {
      out.append(r.GitBranch.empty() ? "\"created_at\":\"" : ",\"created_at\":\"");
      base::AppendRFC3339(out, *r.CreatedAt);
      out.push_back('"');
    }
    out.push_back('}');
  }
  if (!written) {
    // Cuts off the half-written frame, so after an error `out` is as the caller passed it.
    out.resize(start);
    return written;
  }
  out.push_back('}');
  return base::OkStatus();
}

// Sorts the blocks into three lists by kind. Order holds within a list, but how text, thinking and
// tool calls were interleaved is lost; other kinds of block are left out.
Value extractAssistantContent(const types::AssistantMessage& message) {
  Value text = Value::array();
  Value thinking = Value::array();
  Value tools = Value::array();
  for (const types::ContentBlockPtr& block : message.Content) {
    if (const auto* t = dynamic_cast<const types::TextBlock*>(block.get())) {
      text.push_back(t->Text);
    } else if (const auto* th = dynamic_cast<const types::ThinkingBlock*>(block.get())) {
      thinking.push_back(th->Thinking);
    } else if (const auto* use = dynamic_cast<const types::ToolUseBlock*>(block.get())) {
      Value tool = Value::object();
      tool["id"] = use->ID;
      tool["name"] = use->Name;
      tool["input"] = orNull(use->Input);
      // A tool call starts as "running"; userContent reports its result as "completed" under
      // "tool_use_id".
      tool["status"] = "running";
      tools.push_back(std::move(tool));
    }
  }
  Value content = Value::object();
  content["type"] = "assistant";
  content["text"] = listOrNull(std::move(text));
  content["thinking"] = listOrNull(std::move(thinking));
  content["tools"] = listOrNull(std::move(tools));
  return content;
}

// Writes the object extractAssistantContent builds without building the tree. On failure it
// restores `out` and returns the error.
base::Status AppendAssistantContent(std::string& out, const types::AssistantMessage& message) {
  const std::size_t start = out.size();
  // One list of the blocks of kind B: "[...]" with `each` writing an element, "null" when none.
  auto list = [&]<typename B>(std::type_identity<B>, auto each) -> base::Status {
    // Each call walks the whole message again, so the three lists cost three passes and need no
    // storage in between.
    bool any = false;
    for (const types::ContentBlockPtr& block : message.Content) {
      const auto* b = dynamic_cast<const B*>(block.get());
      if (b == nullptr) continue;
      // The bracket is opened only by the first match, which lets an empty list end as plain null.
      // Texts "a" and "b" give ["a", then ,"b", then the closing bracket.
      out.push_back(any ? ',' : '[');
      any = true;
      RZ_TRY(each(*b));
    }
    out.append(any ? "]" : "null");
    return base::OkStatus();
  };
  // Room for the texts and the rest at once, so that the usual message grows `out` once.
  std::size_t room = 64;
  // Only an estimate: the 8 allows for quotes, comma and a few escapes, so a lone text of 100
  // bytes reserves 64 + 108 = 172. A large tool input may still make `out` grow again.
  for (const types::ContentBlockPtr& block : message.Content) {
    if (const auto* t = dynamic_cast<const types::TextBlock*>(block.get())) {
      room += t->Text.size() + 8;
    } else if (const auto* th = dynamic_cast<const types::ThinkingBlock*>(block.get())) {
      room += th->Thinking.size() + 8;
    } else {
      room += 128;
    }
  }
  out.reserve(out.size() + room);
  out.append("{\"type\":\"assistant\",\"text\":");
  (void)list(std::type_identity<types::TextBlock>(), [&](const types::TextBlock& t) -> base::Status {
    base::json::AppendString(out, t.Text);
    return base::OkStatus();
  });
  out.append(",\"thinking\":");
  (void)list(std::type_identity<types::ThinkingBlock>(), [&](const types::ThinkingBlock& t) -> base::Status {
    base::json::AppendString(out, t.Thinking);
    return base::OkStatus();
  });
  out.append(",\"tools\":");
  // The only writer of the three that can fail, through the tool's input; the two above return OK
  // in every case, which is why their status is dropped.
  auto tool = [&](const types::ToolUseBlock& use) -> base::Status {
    out.append("{\"id\":");
    base::json::AppendString(out, use.ID);
    out.append(",\"name\":");
    base::json::AppendString(out, use.Name);
    out.append(",\"input\":");
    if (use.Input.has_value()) {
      RZ_TRY(base::json::MarshalAppend(out, use.Input.get()));
    } else {
      out.append("null");
    }
    out.append(",\"status\":\"running\"}");
    return base::OkStatus();
  };
  if (base::Status written = list(std::type_identity<types::ToolUseBlock>(), tool); !written) {
    // Also removes the text and thinking lists already written.
    out.resize(start);
    return written;
  }
  out.push_back('}');
  return base::OkStatus();
}

namespace {

// An assistant message's content (written straight to text; as a tree only when that
// fails, so that the frame fails as the tree's encoding does), an `agent_tool_use` event per
// tool call and the "AgentOutputTool" calls.
void assistantContent(const types::AssistantMessage& message, AgentMessageOutput& out, std::string_view session_id) {
  // The blocks are walked here for the counts and events; the content itself is written at the end
  // by a separate walk.
  AgentMessageResponse& r = out.response;
  std::size_t blocks[3] = {0, 0, 0};
  for (const types::ContentBlockPtr& block : message.Content) {
    if (dynamic_cast<const types::TextBlock*>(block.get())) {
      ++blocks[0];
    } else if (dynamic_cast<const types::ThinkingBlock*>(block.get())) {
      ++blocks[1];
    } else if (auto use = std::dynamic_pointer_cast<const types::ToolUseBlock>(block)) {
      ++blocks[2];
      Value event = Value::object();
      event["type"] = "agent_tool_use";
      event["session_id"] = session_id;
      event["tool"] = use->Name;
      event["parameters"] = orNull(use->Input);
      out.toolUseEvents.push_back(std::move(event));
      // The cast shares ownership, so the block can outlive the message. The move empties `use`,
      // so it must follow the reads for the event above.
      if (use->Name == kAgentOutputTool) out.agentOutputTools.push_back(std::move(use));
    } else {
      // A null block lands here too, since each cast of it gives null; hence the test before
      // GetType.
      logging::Debug("Skipping assistant content block of type {} (session={})", block ? block->GetType() : "",
                     session_id);
    }
  }
  logging::Debug("Assistant message: {} text, {} thinking, {} tool_use blocks (session={})", blocks[0], blocks[1],
                 blocks[2], session_id);
  // A failed append leaves ContentText empty again, and that emptiness is what makes both
  // renderers turn to Content.
  if (!AppendAssistantContent(r.ContentText, message)) r.Content = extractAssistantContent(message);
}

}  // namespace

// Returns nothing in three cases: a user message of tool results without text or image, a control
// request for the question tool, and a role that is not handled.
std::optional<AgentMessageOutput> buildAgentMessage(const types::Message& message, const SenderInfo& sender,
                                                    std::string_view session_id, const MessageSessionView& session,
                                                    const std::optional<StoredAttribution>& recovered) {
  AgentMessageOutput out;
  AgentMessageResponse& r = out.response;
  // The default; resultContent and systemContent overwrite it for errors and permission requests.
  r.Type = "agent_message";
  r.ID = base::NewUUID();
  r.SessionID = session_id;
  r.Role = message.GetMessageType();

  if (r.Role == "user") {
    // The first entry is the user's id and the second the name. Without an id the name is ignored
    // as well, and the flag tells the caller that the message has no sender yet.
    if (!sender.empty() && !sender[0].empty()) {
      r.UserID = sender[0];
      if (sender.size() > 1 && !sender[1].empty()) r.Username = sender[1];
    } else {
      out.attributeFromConn = true;
    }
  }

  const auto* assistant = dynamic_cast<const types::AssistantMessage*>(&message);
  if (r.Role == "user") {
    if (const auto* user = dynamic_cast<const types::UserMessage*>(&message)) {
      auto content = userContent(*user);
      // The whole message is dropped here, not just its content.
      if (!content) return std::nullopt;
      r.Content = std::move(*content);
    }
  } else if (r.Role == "result") {
    if (const auto* result = dynamic_cast<const types::ResultMessage*>(&message)) {
      r.Content = resultContent(*result, r, session_id);
    }
  } else if (r.Role == "assistant") {
    if (assistant != nullptr) {
      assistantContent(*assistant, out, session_id);
    } else {
      logging::Warning("Message of role assistant is no assistant message (session={})", session_id);
    }
  } else if (r.Role == "system" || r.Role == "control_request") {
    if (const auto* system = dynamic_cast<const types::SystemMessage*>(&message)) {
      auto content = systemContent(*system, r.Role, r);
      if (!content) return std::nullopt;
      r.Content = std::move(*content);
    }
  } else if (assistant != nullptr && r.Role.empty()) {
    logging::Debug("Recovered AssistantMessage with empty Type field, routing as assistant (session={})",
                   session_id);
    // Must be set before the provider and model are chosen below, as the session's values are used
    // only for the role "assistant".
    r.Role = "assistant";
    assistantContent(*assistant, out, session_id);
  } else {
    // An assistant message with an unknown, non-empty role also ends here; only an empty role is
    // recovered.
    logging::Debug("Not sending message of type \"{}\" ({}) for session {}", r.Role, kindName(message), session_id);
    return std::nullopt;
  }

  if (assistant != nullptr) r.ModelName = assistant->Model;
  // Stored attribution goes first: it replaces the model the message names, whatever the role, and
  // the session is then not consulted.
  if (recovered) {
    r.Provider = recovered->Provider;
    r.ModelName = recovered->Model;
  } else if (session.live && r.Role == "assistant") {
    r.Provider = !session.provider.empty() ? session.provider : session.options_provider;
    if (r.ModelName.empty()) {
      // The session only fills a gap, in the order running model, options, configuration. If the
      // message and model_name are both empty and options_model is "x", the result is "x".
      r.ModelName = !session.model_name.empty()      ? session.model_name
                    : !session.options_model.empty() ? session.options_model
                                                     : session.configured_model;
    }
  }

  // Applies to any role, unlike provider and model; without a live session the branch stays empty
  // and is left out of the metadata.
  if (session.live) r.GitBranch = session.git_branch;
  r.CreatedAt = base::Time::Now().UTC();
  return out;
}

// Uses the same firstImage test as userContent, so a message that gives true here is one
// userContent does not drop. Only images inside tool results count; plain text content gives
// false.
bool userMessageHasImage(const types::Message& message) {
  const auto* user = dynamic_cast<const types::UserMessage*>(&message);
  if (user == nullptr) return false;
  const auto* blocks = std::get_if<types::ContentBlocks>(&user->Content);
  if (blocks == nullptr) return false;
  for (const types::ContentBlockPtr& block : *blocks) {
    const auto* r = dynamic_cast<const types::ToolResultBlock*>(block.get());
    if (r != nullptr && firstImage(r->Content) != nullptr) return true;
  }
  return false;
}

Value SessionUpdatedPayload(const Session& session, std::string_view session_id) {
  Value v = Value::object();
  v["type"] = "session_updated";
  v["session_id"] = session_id;
  v["status"] = session.Status;
  // Converts the whole session; status and branch are repeated at the top level, the branch only
  // when it is not empty.
  v["session"] = session;
  if (!session.GitBranch.empty()) v["git_branch"] = session.GitBranch;
  return v;
}

// Has the same type as the content systemContent builds, but "details" is the tool's input alone
// and is left out when there is none, and "action" is fixed.
Value PermissionRequestPayload(std::string_view session_id, const PermissionRequest& request) {
  Value v = Value::object();
  v["type"] = "permission_request";
  v["session_id"] = session_id;
  v["permission_id"] = request.RequestID;
  v["tool"] = request.ToolName;
  v["action"] = "use_tool";
  if (request.Input.has_value()) v["details"] = request.Input.get();
  v["description"] = formatPermissionDescription(request.ToolName, request.Input);
  return v;
}

}  // namespace rezaza::server::agents
