// The pieces of one prompt turn that the client and the one-shot query share: the user
// message line written to the CLI and the forwarding of a turn's messages.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "sdk/claude/log/logger.h"
#include "sdk/claude/query.h"
#include "sdk/claude/transport/transport.h"
#include "sdk/claude/types/json_value.h"
#include "sdk/claude/types/options.h"

namespace rezaza::sdk::claude {

// The user message line:
// {"message":{"content":<content>,"role":"user"},"parent_tool_use_id":null,"session_id":<id>,"type":"user"}.
// `content` is written as it is (a text, or content blocks built by the caller). Fails with
// the encoder's error for a value JSON cannot hold.
base::Result<std::string> MarshalUserMessage(const types::JsonValue& content, std::string_view session_id);

// The subprocess transport for `options` (not connected): the options' CLIPath, else the
// CLI lookup (whose error is returned unchanged); the options' working folder, a copy of
// their environment and their resume id. The transport shares `options`.
// The options a client or one-shot query runs with: a copy of `options` (an empty record
// when null) with the permission callback's prompt tool "stdio" set. Errors:
// "can_use_tool callback cannot be used with permission_prompt_tool_name".
base::Result<std::shared_ptr<types::ClaudeAgentOptions>> PrepareOptions(
    const std::shared_ptr<types::ClaudeAgentOptions>& options);

base::Result<std::shared_ptr<transport::Transport>> NewCLITransport(
    const std::shared_ptr<types::ClaudeAgentOptions>& options, std::shared_ptr<log::Logger> logger);

// Moves messages from `from` to `to` until it has moved a message that ends the turn,
// `from` is closed, or `ctx` ends. Does not close `to`. Runs on the caller's thread.
void ForwardTurn(const base::ContextPtr& ctx, MessageQueue& from, MessageQueue& to);

}  // namespace rezaza::sdk::claude
