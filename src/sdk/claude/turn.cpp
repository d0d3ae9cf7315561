/*
 * Prepares and carries one prompt turn. Options are copied and checked first, then a transport is
 * built from them but not connected, and a user message is encoded as one JSON line for it.
 * ForwardTurn then pumps messages from one queue to another on the caller's thread, trying without
 * waiting first and blocking only when a queue is empty or full.
 */
#include "sdk/claude/turn.h"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/select.h"
#include "base/try.h"
#include "sdk/claude/context_signal.h"
#include "sdk/claude/transport/find_cli.h"
#include "sdk/claude/transport/subprocess_cli_transport.h"

namespace rezaza::sdk::claude {
namespace {

}  // namespace

base::Result<std::shared_ptr<types::ClaudeAgentOptions>> PrepareOptions(
    const std::shared_ptr<types::ClaudeAgentOptions>& given) {
  // A copy: the caller's record stays as it was, for other clients too.
  auto options = given ? std::make_shared<types::ClaudeAgentOptions>(*given) : types::NewClaudeAgentOptions();
  // Preparing an already prepared record fails when it has a callback, because "stdio" then counts
  // as a given tool name.
  if (options->CanUseTool) {
    if (options->PermissionPromptToolName) {
      return base::Error("can_use_tool callback cannot be used with permission_prompt_tool_name");
    }
    // The CLI then asks its permission questions over the control protocol.
    options->PermissionPromptToolName = "stdio";
  }
  return options;
}

// Keys are set in alphabetical order at both levels, so a sorted and an insertion-ordered object
// give the same text. No line ending is added, as Transport::Write expects.
base::Result<std::string> MarshalUserMessage(const types::JsonValue& content, std::string_view session_id) {
  types::Json message = types::Json::object();
  message["content"] = content.get();
  message["role"] = "user";
  types::Json line = types::Json::object();
  line["message"] = std::move(message);
  line["parent_tool_use_id"] = nullptr;
  line["session_id"] = std::string(session_id);
  line["type"] = "user";
  return base::json::Marshal(line);
}

// `options` must not be null. An unset folder or resume id becomes "", which the transport takes
// as the parent's folder and a new conversation.
base::Result<std::shared_ptr<transport::Transport>> NewCLITransport(
    const std::shared_ptr<types::ClaudeAgentOptions>& options, std::shared_ptr<log::Logger> logger) {
  std::string cli_path;
  if (options->CLIPath) {
    cli_path = *options->CLIPath;
  } else {
    cli_path = RZ_TRY(transport::FindCLI());
  }
  return std::shared_ptr<transport::Transport>(transport::NewSubprocessCLITransport(
      std::move(cli_path), options->CWD.value_or(""), options->Env, std::move(logger), options->Resume.value_or(""),
      options));
}

void ForwardTurn(const base::ContextPtr& ctx, MessageQueue& from, MessageQueue& to) {
  ContextSignal ended(ctx);
  std::optional<types::MessagePtr> received;
  types::MessagePtr outgoing;
  std::optional<char> woke;
  base::Select receive;
  const int received_case = receive.Receive(from, received);
  receive.Receive(ended.wake(), woke);
  base::Select send;
  const int sent_case = send.Send(to, outgoing);
  send.Receive(ended.wake(), woke);
  for (;;) {
    // Checked every round, so an ended context stops the loop even while messages keep coming.
    if (ended.ended()) return;
    std::optional<types::MessagePtr> msg = from.TryReceive();
    if (!msg) {
      // Another case means the context ended; an empty `received` means `from` is closed.
      if (receive.Wait() != received_case || !received) return;
      msg = std::move(received);
      received.reset();
    }
    // Read before the send, which moves the message away.
    const bool last = types::EndsTurn(**msg);
    if (!to.TrySend(std::move(*msg))) {
      // The send case is bound to `outgoing`, so the refused message must be placed there before
      // waiting.
      outgoing = std::move(*msg);
      const int fired = send.Wait();
      outgoing.reset();
      if (fired != sent_case || send.Closed(fired)) return;
    }
    if (last) return;
  }
}

}  // namespace rezaza::sdk::claude
