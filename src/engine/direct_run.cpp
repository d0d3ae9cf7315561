// The direct-provider path: one prompt of a session whose model is no Claude model, run by
// the program itself against an OpenAI-compatible chat-completions service. The prompt entry
// assembles the conversation (system prompt, stored history, the prompt) and the offered
// tools and starts the run task; the run streams one completion per iteration and, while
// the model asks for tools, checks each call against the permission policy, runs it through
// the session's tool server and feeds the result back.
//
// A run belongs to the context the session had when the prompt came. An interruption puts
// a fresh context into the session and the end of the session cancels it; either way the run
// then asks the model nothing more, runs no further tool, reports nothing and leaves the
// session's status as the interruption or the end set it.
//
// Threads: the entry runs on the prompt road's thread and returns; the loop, its permission
// checks, tool calls and emitters run on the run's own task of the manager (joined by Close),
// one tool call at a time. The manager's lock is taken only for the short reads of the
// session and the status change at the end.
#include "engine/direct_run.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/time_value.h"
#include "engine/agent_session.h"
#include "engine/direct_provider.h"
#include "engine/direct_tools.h"
#include "engine/session_manager.h"
#include "llmclient/client.h"
#include "logging/logger.h"

namespace rezaza::server::agents {

namespace {

namespace json = base::json;

// The tool calls of one streamed answer, joined from their deltas by slot: a delta's id
// replaces the slot's, its name and argument pieces are appended.
class ToolCallSlots {
 public:
  base::Status Add(const std::vector<llmclient::ToolCall>& deltas) {
    for (const llmclient::ToolCall& delta : deltas) {
      const std::int64_t index = delta.Index.value_or(0);
      if (index < 0 || index > kMaxDirectToolCallIndex) {
        return base::Error(fmt::format("tool call index {} out of range", index));
      }
      const auto slot_index = static_cast<std::size_t>(index);
      while (calls_.size() <= slot_index) calls_.push_back(llmclient::ToolCall{.Type = "function"});
      llmclient::ToolCall& slot = calls_[slot_index];
      const std::size_t size = slot.Function.Name.size() + slot.Function.Arguments.size() +
                               delta.Function.Name.size() + delta.Function.Arguments.size();
      if (size > kMaxDirectAnswerBytes) {
        return base::Error(fmt::format("tool call {} is longer than {} MiB", index, kMaxDirectAnswerBytes >> 20));
      }
      if (!delta.ID.empty()) slot.ID = delta.ID;
      slot.Function.Name += delta.Function.Name;
      slot.Function.Arguments += delta.Function.Arguments;
    }
    return base::OkStatus();
  }
  const std::vector<llmclient::ToolCall>& calls() const { return calls_; }

 private:
  std::vector<llmclient::ToolCall> calls_;
};

// What the user is shown of a call's arguments: the object they hold, else the text itself
// under "_raw".
json::Value shownToolInput(const std::string& arguments) {
  // Empty arguments run as {} but are shown as what came.
  auto parsed = arguments.empty() ? json::Parse(arguments) : llmclient::ParseToolCallArguments(arguments);
  if (parsed.ok()) return std::move(*parsed);
  logging::Warning("Direct provider: Failed to parse tool args for display: {} (raw: {})", parsed.error().message(),
                   arguments);
  json::Value raw = json::Value::object();
  raw["_raw"] = arguments;
  return raw;
}

std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// ---- The prompt entry ----

base::Status SessionManager::sendPromptDirect(const std::shared_ptr<AgentSession>& session, const std::string& prompt,
                                              std::int64_t bound) {
  const std::string& id = session->ID;
  SessionOptions options;
  std::string model;
  base::ContextPtr ctx;
  {
    std::shared_lock lock(mu_);
    options = session->Options;
    model = session->ModelName;
    ctx = session->ctx;
  }
  logging::Info("🔀 Direct provider path: session={}, model={}", id, model);
  // Nothing runs for a refused prompt: the session leaves "processing" with the reason.
  auto refuse = [&](std::string reason) {
    base::Status refused = failPrompt(session, base::Error(std::move(reason)));
    persistSessionState(*session);
    broadcastSessionUpdate(session);
    return refused;
  };
  const DirectProviderConfig endpoint = resolveDirectProviderConfig(options, model);
  if (endpoint.BaseURL.empty()) {
    return refuse(fmt::format(
        "direct provider: no base URL configured for model {} — configure it in Settings > Providers", model));
  }
  logging::Info("Direct provider: using baseURL={}, model={}", endpoint.BaseURL, model);
  if (direct_runs_.fetch_add(1) >= kMaxDirectRuns) {
    direct_runs_.fetch_sub(1);
    return refuse(fmt::format("{}: at most {}", kTooManyDirectRuns, kMaxDirectRuns));
  }

  std::shared_ptr<DirectMCPClient> tools_client = getOrCreateDirectMCPClient(session);
  std::vector<llmclient::Tool> tools;
  if (tools_client && tools_client->IsConnected()) {
    if (auto listed = tools_client->ListTools(ctx); !listed) {
      logging::Warning("Direct provider: Failed to list MCP tools: {}", listed.error().message());
    } else {
      for (const mcpclient::Tool& t : *listed) tools.push_back(mcpToolToOpenAI(t));
      logging::Info("Direct provider: Discovered {} MCP tools for session {}", tools.size(), id);
    }
  }
  tools = filterDirectProviderTools(std::move(tools));

  std::vector<llmclient::ChatMessage> conversation;
  if (auto history = buildDirectConversationHistory(id, bound); !history) {
    logging::Warning("Direct provider: Failed to load history, starting fresh: {}", history.error().message());
  } else {
    conversation = std::move(*history);
  }
  conversation.push_back({.Role = "user", .Content = llmclient::TextContent(prompt)});
  conversation.insert(conversation.begin(), llmclient::ChatMessage{
                                                .Role = "system",
                                                .Content = llmclient::TextContent(buildDirectSystemPrompt(session, tools)),
                                            });

  std::shared_ptr<llmclient::Client> chat = llmclient::NewClient(trimTrailingSlashes(endpoint.BaseURL), endpoint.APIKey, model);
  const bool started = spawnTask(
      [this, run = BackendRun{session, ctx}, chat, tools_client, tools = std::move(tools),
       conversation = std::move(conversation)]() mutable {
        runDirectTask(run, chat, tools_client, tools, std::move(conversation));
        direct_runs_.fetch_sub(1);
      },
      false);
  if (!started) {
    direct_runs_.fetch_sub(1);
    return refuse("direct provider: the session manager is closed");
  }
  return base::OkStatus();
}

// ---- The run task ----

void SessionManager::runDirectTask(const BackendRun& run, const std::shared_ptr<llmclient::Client>& chat,
                                   const std::shared_ptr<DirectMCPClient>& tools_client,
                                   const std::vector<llmclient::Tool>& tools,
                                   std::vector<llmclient::ChatMessage> conversation) {
  const std::shared_ptr<AgentSession>& session = run.session;
  const std::string& id = session->ID;
  std::optional<base::Error> failure;
  bool logged = false;
  try {
    if (auto done = runDirectToolLoop(run, *chat, tools_client, tools, conversation); !done) failure = done.error();
  } catch (const std::exception& e) {
    logging::Error("Direct provider: PANIC: {}", e.what());
    failure = base::Error(fmt::format("direct provider: unexpected failure: {}", e.what()));
    logged = true;
  } catch (...) {
    logging::Error("Direct provider: PANIC: {}", "unknown failure");
    failure = base::Error("direct provider: unexpected failure");
    logged = true;
  }
  // A run whose context ended was stopped on purpose: it reports nothing.
  if (failure && !run.ctx->Done()) {
    if (!logged) logging::Error("Direct provider: Execution failed for session {}: {}", id, failure->message());
    try {
      sendDirectError(run, *failure);
    } catch (...) {
      logging::Error("Direct provider: the error of session {} could not be handed over", id);
    }
  }

  bool ended = false;
  {
    std::unique_lock lock(mu_);
    // An interruption or the session's end changes the status itself, under this lock, when
    // it ends the run's context.
    ended = run.ctx->Done() || !isLiveLocked(*session);
    if (!ended) settleRunEndLocked(*session, failure ? &*failure : nullptr);
  }
  if (ended) {
    logging::Info("Direct provider: Session {} execution completed (err={})", id,
                  run.ctx->Err().ok() ? std::string("<nil>") : run.ctx->Err().error().message());
    return;
  }
  persistSessionState(*session);
  broadcastSessionUpdate(session);
  if (const int missed = session->missed_message_count.exchange(0); missed > 0) {
    logging::Info("Direct provider: {} messages missed during session {}, scheduling recovery", missed, id);
    scheduleMessageRecovery(session, [id](const base::Error& err) {
      logging::Debug("Direct provider: Delayed recovery failed for session {}: {}", id, err.message());
    });
  }
  logging::Info("Direct provider: Session {} execution completed (err={})", id,
                failure ? failure->message() : std::string("<nil>"));
  if (auto after = automationHooks().loopAfterTurn) {
    after(session, failure ? std::optional<std::string>(failure->message()) : std::nullopt);
  }
}

// ---- The tool loop ----

base::Status SessionManager::runDirectToolLoop(const BackendRun& run, const llmclient::Client& chat,
                                               const std::shared_ptr<DirectMCPClient>& tools_client,
                                               const std::vector<llmclient::Tool>& tools,
                                               std::vector<llmclient::ChatMessage>& conversation) {
  const auto start = base::Clock::now();
  // The error of a broken answer: the user sees the cause, the run ends with it wrapped.
  auto broken = [&](const base::Error& cause) {
    sendDirectError(run, cause);
    return base::Status(base::Wrap(cause, "stream error"));
  };
  for (int iteration = 1; iteration <= kMaxDirectToolIterations; ++iteration) {
    if (run.ctx->Done()) return run.ctx->Err();
    logging::Info("Direct provider: Iteration {} with {} messages, {} tools", iteration, conversation.size(),
                  tools.size());
    llmclient::ChatCompletionRequest request;
    request.Messages = conversation;
    if (!tools.empty()) {
      request.Tools = tools;
      request.ToolChoice = base::RawJson(std::string(R"("auto")"));
    }
    auto stream = chat.ChatCompletionStream(run.ctx, std::move(request));
    if (!stream) {
      if (run.ctx->Done()) return run.ctx->Err();
      sendDirectError(run, stream.error());
      return base::Wrap(stream.error(), "chat completion stream failed");
    }
    if (iteration == 1) {
      if (auto sent = llmclient::MarshalMessages(conversation, "  "); sent) {
        promptBackends()->CaptureModelSwitchContext(run.session, 0, *sent, "json");
      }
    }

    std::string text;
    ToolCallSlots slots;
    std::string finish_reason;
    std::optional<llmclient::Usage> usage;
    while (std::optional<llmclient::StreamEvent> event = (*stream)->Receive()) {
      switch (event->Type) {
        case llmclient::StreamEventType::kText:
          if (text.size() + event->Text.size() > kMaxDirectAnswerBytes) {
            return broken(base::Error(fmt::format("the answer's text is longer than {} MiB", kMaxDirectAnswerBytes >> 20)));
          }
          text += event->Text;
          break;
        case llmclient::StreamEventType::kToolCalls:
          if (auto added = slots.Add(event->ToolCalls); !added) return broken(added.error());
          break;
        case llmclient::StreamEventType::kDone:
          // The usage comes in a chunk of its own after the finish reason, and the end
          // marker carries neither: each replaces what is held only when it is there.
          if (!event->FinishReason.empty()) finish_reason = event->FinishReason;
          if (event->Usage) usage = event->Usage;
          break;
        case llmclient::StreamEventType::kError:
          if (run.ctx->Done()) return run.ctx->Err();
          return broken(event->Error.value_or(base::Error("llmclient: stream failed")));
      }
    }
    if (run.ctx->Done()) return run.ctx->Err();

    if (!text.empty()) sendDirectTextMessage(run, text);
    const std::vector<llmclient::ToolCall>& calls = slots.calls();
    llmclient::ChatMessage assistant{.Role = "assistant", .ToolCalls = calls};
    if (!text.empty()) assistant.Content = llmclient::TextContent(text);
    conversation.push_back(std::move(assistant));

    if (calls.empty()) {
      logging::Info("Direct provider: Completed after {} turns (finish_reason={})", iteration, finish_reason);
      // The turn's rows are stored before its end is reported.
      if (auto flushed = flushMessages(); !flushed) return base::Wrap(flushed.error(), std::string(kAnswerNotSaved));
      sendDirectResultMessage(run, start, iteration, usage);
      return base::OkStatus();
    }

    logging::Info("Direct provider: Model requested {} tool calls", calls.size());
    for (const llmclient::ToolCall& call : calls) {
      if (run.ctx->Done()) return run.ctx->Err();
      const std::string& name = call.Function.Name;
      sendDirectToolUse(run, call.ID, name, shownToolInput(call.Function.Arguments));
      std::string result;
      bool is_error = true;
      if (auto arguments = llmclient::ParseToolCallArguments(call.Function.Arguments); !arguments) {
        result = fmt::format("Failed to parse tool arguments: {}", arguments.error().message());
      } else if (!checkDirectToolPermission(run, name, *arguments)) {
        result = fmt::format("Tool call denied by user: {}", name);
      } else {
        auto called = tools_client ? tools_client->CallTool(run.ctx, name, *arguments)
                                   : base::Result<mcpclient::CallToolResult>(base::Error("mcpclient: not connected"));
        if (!called) {
          result = fmt::format("Tool execution error: {}", called.error().message());
        } else {
          result = extractMCPResultText(&*called);
          is_error = called->IsError.value_or(false);
        }
      }
      if (run.ctx->Done()) return run.ctx->Err();
      conversation.push_back({.Role = "tool", .Content = llmclient::TextContent(result), .ToolCallID = call.ID});
      sendDirectToolResult(run, call.ID, result, is_error);
    }
  }
  return base::Error(fmt::format("max tool loop iterations ({}) exceeded", kMaxDirectToolIterations));
}

}  // namespace rezaza::server::agents
