// The messages of a prompt's run on a backend other than the Claude CLI (the direct-provider
// path, and the Codex path with its item emits): the run's output in the agent CLI's own
// message kinds, so that the streaming, the replay and the store of the Claude path serve it
// unchanged.
//
// The assistant text, the thinking and the tool use are stored under the session's next sequence number
// (counted under the manager's lock, given back when nothing was stored); the tool result
// and the two result messages are only handed over. Every message goes to the session's
// response channel, waiting at most the hand-over bound; one the channel did not take is
// counted as missed, so the recovery at the end of the run sends the stored conversation
// again. A run whose context ended hands over nothing (its channel may already be the next
// prompt's).
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "engine/agent_session.h"
#include "engine/backend_messages.h"
#include "engine/codex_items.h"
#include "engine/session_manager.h"
#include "llmclient/types.h"
#include "logging/logger.h"

namespace rezaza::server::agents {

namespace types = sdk::claude::types;

namespace {

std::shared_ptr<types::AssistantMessage> assistantWith(types::ContentBlockPtr block) {
  auto message = std::make_shared<types::AssistantMessage>();
  message->Type = "assistant";
  message->Content.push_back(std::move(block));
  return message;
}

}  // namespace

std::shared_ptr<types::AssistantMessage> backendTextMessage(const std::string& text) {
  auto block = std::make_shared<types::TextBlock>();
  block->Type = "text";
  block->Text = text;
  return assistantWith(std::move(block));
}

std::shared_ptr<types::AssistantMessage> backendThinkingMessage(const std::string& thinking) {
  auto block = std::make_shared<types::ThinkingBlock>();
  block->Type = "thinking";
  block->Thinking = thinking;
  return assistantWith(std::move(block));
}

std::shared_ptr<types::AssistantMessage> backendToolUseMessage(const std::string& tool_use_id, const std::string& name,
                                                               const base::json::Value& input) {
  auto block = std::make_shared<types::ToolUseBlock>();
  block->Type = "tool_use";
  block->ID = tool_use_id;
  block->Name = name;
  block->Input = input;
  return assistantWith(std::move(block));
}

std::shared_ptr<types::UserMessage> backendToolResultMessage(const std::string& tool_use_id, const std::string& content,
                                                             bool is_error) {
  auto block = std::make_shared<types::ToolResultBlock>();
  block->Type = "tool_result";
  block->ToolUseID = tool_use_id;
  block->Content = types::Json(content);
  block->IsError = is_error;
  auto message = std::make_shared<types::UserMessage>();
  message->Type = "user";
  message->Content = types::ContentBlocks{std::move(block)};
  return message;
}

void SessionManager::emitBackendMessage(const BackendRun& run, const types::MessagePtr& message, std::string_view label,
                                        bool store, std::string_view persist_failure) {
  AgentSession& session = *run.session;
  if (run.ctx->Done()) return;
  if (direct_emit_probe_) direct_emit_probe_(label);
  if (store) {
    std::int64_t sequence = 0;
    {
      std::unique_lock lock(mu_);
      sequence = ++session.MessageCount;
    }
    auto stored = persistSDKMessage(session.ID, sequence, message);
    if (!stored) {
      logging::Error("{} {}: {}", persist_failure, label, stored.error().message());
    } else if (!*stored) {
      std::unique_lock lock(mu_);
      --session.MessageCount;
    }
  }
  const HandOver outcome = sendResponse(session, message, run.ctx);
  if (outcome == HandOver::kTimedOut || outcome == HandOver::kNoChannel) {
    logDroppedResponse(session, label, outcome);
    session.missed_message_count.fetch_add(1);
  }
}

void SessionManager::sendDirectTextMessage(const BackendRun& run, const std::string& text) {
  emitBackendMessage(run, backendTextMessage(text), "text message", true);
}

void SessionManager::sendDirectToolUse(const BackendRun& run, const std::string& tool_use_id, const std::string& name,
                                       const base::json::Value& input) {
  emitBackendMessage(run, backendToolUseMessage(tool_use_id, name, input), "tool use message", true);
}

void SessionManager::sendDirectToolResult(const BackendRun& run, const std::string& tool_use_id,
                                          const std::string& content, bool is_error) {
  emitBackendMessage(run, backendToolResultMessage(tool_use_id, content, is_error), "tool result message", false);
}

void SessionManager::sendCodexThinking(const BackendRun& run, const std::string& text) {
  emitBackendMessage(run, backendThinkingMessage(text), "thinking message", true, "Codex provider: failed to persist");
}

void SessionManager::applyCodexEmits(const BackendRun& run, const std::vector<codexEmit>& emits) {
  for (const codexEmit& e : emits) {
    switch (e.Kind) {
      case codexEmitText:
        sendDirectTextMessage(run, e.Text);
        break;
      case codexEmitThinking:
        sendCodexThinking(run, e.Text);
        break;
      case codexEmitToolUse:
        sendDirectToolUse(run, e.ToolID, e.ToolName, e.ToolInput.get());
        break;
      case codexEmitToolResult:
        sendDirectToolResult(run, e.ToolID, e.Text, e.IsError);
        break;
    }
  }
}

void SessionManager::sendDirectResultMessage(const BackendRun& run, base::Clock::time_point start, std::int64_t turns,
                                             const std::optional<llmclient::Usage>& usage) {
  auto message = std::make_shared<types::ResultMessage>();
  message->Type = "result";
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();
  message->DurationMs = elapsed;
  message->DurationAPIMs = elapsed;
  message->NumTurns = turns;
  message->IsError = false;
  if (usage) {
    types::Json u = types::Json::object();
    u["input_tokens"] = usage->PromptTokens;
    u["output_tokens"] = usage->CompletionTokens;
    u["total_tokens"] = usage->TotalTokens;
    message->Usage = std::move(u);
  }
  emitBackendMessage(run, message, "result message", false);
}

void SessionManager::sendDirectError(const BackendRun& run, const base::Error& err) {
  auto message = std::make_shared<types::ResultMessage>();
  message->Type = "result";
  message->IsError = true;
  message->Result = err.message();
  emitBackendMessage(run, message, "error message", false);
}

}  // namespace rezaza::server::agents
