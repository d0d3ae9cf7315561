// The messages the agent socket sends about a session's agent: `agent_message` (and its
// `agent_error` and `permission_request` forms) built from an agent CLI message, the
// `agent_tool_use` events of an assistant message, `session_updated`, and the permission
// forwarder's `permission_request`.
//
// Building is pure: everything it needs of the session comes in a `MessageSessionView`
// copied beforehand, so a built message can be shared read-only by every connection's
// writer. Safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time_value.h"
#include "sdk/claude/types/content_blocks.h"
#include "sdk/claude/types/json_value.h"
#include "sdk/claude/types/messages.h"
#include "engine/permission_messages.h"
#include "engine/session_records.h"

namespace rezaza::server::agents {

// The author of a message a person wrote: user id, then user name; an entry that is
// missing or empty is not given.
using SenderInfo = std::vector<std::string>;

// Provider and model stored with an assistant message that was rebuilt from the session
// store (the delayed recovery); they win over the session's current ones, also when empty.
struct StoredAttribution {
  std::string Provider;
  std::string Model;
};

// What building needs of the session, copied under the session manager's read lock.
struct MessageSessionView {
  bool live = false;             // false: no git_branch and no provider or model defaults
  std::string git_branch;        // Session.GitBranch
  std::string provider;          // Session.Provider
  std::string options_provider;  // Session.Options.Provider
  std::string model_name;        // Session.ModelName
  std::string options_model;     // Session.Options.Model
  std::string configured_model;  // the session manager's configured model
};

// The `agent_message` payload, fields in their wire order.
struct AgentMessageResponse {
  std::string Provider;                 // "provider", left out when empty
  std::string ModelName;                // "model_name", left out when empty
  std::string Type;                     // "type"
  std::string ID;                       // "id": a fresh version 4 UUID
  std::string SessionID;                // "session_id"
  std::string Role;                     // "role": the CLI message's own type text
  sdk::claude::types::JsonValue Content;   // "content": null when none was built
  // "content" already written as JSON (an assistant message's, straight from its blocks);
  // when not empty it is what the frame carries, and Content is absent.
  std::string ContentText;
  std::optional<std::string> UserID;    // "user_id", left out when not set
  std::optional<std::string> Username;  // "username", left out when not set
  // "metadata": {"git_branch": GitBranch, left out when empty; "created_at": CreatedAt in
  // RFC 3339 to the second, left out when not set}.
  std::string GitBranch;
  std::optional<base::Time> CreatedAt;
};

// The frame's tree; a content written as text (ContentText) is read back from it.
base::json::Value AgentMessageJson(const AgentMessageResponse& response);
// Appends the frame of `response` to `out`: the bytes that Marshal(AgentMessageJson(...))
// gives, written straight from the record (no tree of the whole frame, no copy of its
// content). A non-empty `author` stands in for both UserID and Username (a connection's
// user written as the author of its copy). On failure (a value Marshal refuses, such as NaN)
// `out` is as it was.
base::Status AppendAgentMessageFrame(std::string& out, const AgentMessageResponse& response,
                                     std::string_view author = {});

// What building one agent CLI message yields.
struct AgentMessageOutput {
  AgentMessageResponse response;
  // The `agent_tool_use` events, in the order of the tool calls.
  std::vector<sdk::claude::types::JsonValue> toolUseEvents;
  // The tool calls named "AgentOutputTool".
  std::vector<std::shared_ptr<const sdk::claude::types::ToolUseBlock>> agentOutputTools;
  // A user message without an author: each receiving connection's user is written as its
  // author.
  bool attributeFromConn = false;
};

// The message as the UI is to receive it, or nothing when it is not shown: message kinds
// without a role of their own (stream and rate-limit events, ...), user messages holding
// only tool results without an image, and questions for "AskUserQuestion". `recovered`
// carries the stored provider and model of a message rebuilt from the store.
std::optional<AgentMessageOutput> buildAgentMessage(const sdk::claude::types::Message& message,
                                                    const SenderInfo& sender, std::string_view session_id,
                                                    const MessageSessionView& session,
                                                    const std::optional<StoredAttribution>& recovered = std::nullopt);

// The content of an assistant message: {"type": "assistant", "text", "thinking", "tools"},
// each list null when empty.
base::json::Value extractAssistantContent(const sdk::claude::types::AssistantMessage& message);
// The same content as Marshal writes it, appended to `out` straight from the blocks (no
// tree); on failure (a tool input Marshal refuses) `out` is as it was.
base::Status AppendAssistantContent(std::string& out, const sdk::claude::types::AssistantMessage& message);

// True only for a user message with a tool result whose content list holds an object whose
// `type` is "image".
bool userMessageHasImage(const sdk::claude::types::Message& message);

// {"type": "session_updated", "session_id", "status", "session", "git_branch" (when not
// empty)}.
base::json::Value SessionUpdatedPayload(const Session& session, std::string_view session_id);

// The permission forwarder's question, fields in their wire order; "details" is left out
// when the input is absent.
base::json::Value PermissionRequestPayload(std::string_view session_id, const PermissionRequest& request);

}  // namespace rezaza::server::agents
