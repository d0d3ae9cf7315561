/*
 * Sends one prompt to a CLI child and hands back a queue of its messages. QueryOnce prepares the
 * options, connects the transport and writes the prompt line, then gives transport and query to a
 * OneShotQuery. That handle's task forwards the turn into its own queue, stops the query, closes
 * the transport and finally closes the queue.
 */
#include "sdk/claude/one_shot_query.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/try.h"

#include "sdk/claude/turn.h"
#include "sdk/claude/types/errors.h"

namespace rezaza::sdk::claude {

OneShotQuery::OneShotQuery(std::shared_ptr<transport::Transport> transport, std::shared_ptr<Query> query)
    : transport_(std::move(transport)), query_(std::move(query)), out_(std::make_shared<MessageQueue>(kTurnQueueSize)) {}

// The task uses the members through a plain this pointer, so it is closed before they are
// destroyed.
OneShotQuery::~OneShotQuery() { forwarder_.Close(); }

void OneShotQuery::startForwarding(const base::ContextPtr& ctx) {
  forwarder_ = base::Task(ctx, [this, ctx](const base::ContextPtr& task_ctx) {
    // Messages that came in before this call wait in the query's current turn, so starting after
    // the write loses none. The receiving side follows task_ctx, while the closing steps use the
    // caller's ctx.
    ForwardTurn(task_ctx, *query_->ReceiveTurn(task_ctx), *out_);
    (void)query_->Stop(ctx);
    (void)transport_->Close(ctx);
    out_->Close();
  });
}

base::Result<std::unique_ptr<OneShotQuery>> QueryOnce(const base::ContextPtr& ctx, const std::string& prompt,
                                                      std::shared_ptr<types::ClaudeAgentOptions> options) {
  if (prompt.empty()) return base::Error("prompt cannot be empty");
  // The permission callback is reached only through the "stdio" prompt tool, as for a client.
  options = RZ_TRY(PrepareOptions(options));
  // PrepareOptions has to come first, as the caller's options may be null until then.
  auto logger = log::NewLogger(options->Verbose);
  auto transport = RZ_TRY(NewCLITransport(options, logger));
  // NewQuery registers itself as the transport's message sink, so it precedes Connect. It copies
  // what it needs from the raw options pointer.
  auto query = NewQuery(ctx, transport, options.get(), logger, Streaming::kOff);
  if (auto connected = transport->Connect(ctx); !connected) {
    return types::NewCLIConnectionError("failed to connect to Claude CLI", connected.error());
  }
  if (auto started = query->Start(ctx); !started) {
    (void)transport->Close(ctx);
    return started.error();
  }
  const std::string session_id =
      options->Resume && !options->Resume->empty() ? *options->Resume : std::string("default-session");
  auto line = MarshalUserMessage(types::JsonValue(types::Json(prompt)), session_id);
  if (!line) {
    (void)query->Stop(ctx);
    (void)transport->Close(ctx);
    return types::NewControlProtocolError("failed to marshal query", line.error());
  }
  if (auto written = transport->Write(ctx, *line); !written) {
    (void)query->Stop(ctx);
    (void)transport->Close(ctx);
    return written.error();
  }
  auto handle = std::make_unique<OneShotQuery>(std::move(transport), std::move(query));
  // The task captures the handle's address, which stays the same when the unique_ptr is moved to
  // the caller.
  handle->startForwarding(ctx);
  return handle;
}

}  // namespace rezaza::sdk::claude
