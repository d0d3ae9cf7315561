// QueryOnce: one prompt in a Claude Code CLI child of its own, for callers that need a
// single answer (the area evaluator and context generator). The child gets the prompt as a
// user message line; its messages come back until the result; then the child is closed.
//
//   auto q = RZ_TRY(claude::QueryOnce(ctx, "Describe this folder", options));
//   while (auto msg = q->Messages()->Receive()) ...   // ends after the ResultMessage
//
// Threading: Messages() may be read from any thread. The handle owns the forwarding task;
// destroying it ends the forwarding early (the child is still closed first).
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/task.h"
#include "sdk/claude/query.h"
#include "sdk/claude/transport/transport.h"
#include "sdk/claude/types/options.h"

namespace rezaza::sdk::claude {

class OneShotQuery {
 public:
  OneShotQuery(std::shared_ptr<transport::Transport> transport, std::shared_ptr<Query> query);
  // Ends the forwarding if it still runs and waits until the child is closed.
  ~OneShotQuery();
  OneShotQuery(const OneShotQuery&) = delete;
  OneShotQuery& operator=(const OneShotQuery&) = delete;

  // The turn's messages on a queue of 10. It closes after the ResultMessage, when the
  // child's output ends, or when the context given to QueryOnce ends, and always only after
  // the child has been closed.
  const std::shared_ptr<MessageQueue>& Messages() const { return out_; }

 private:
  friend base::Result<std::unique_ptr<OneShotQuery>> QueryOnce(const base::ContextPtr& ctx,
                                                               const std::string& prompt,
                                                               std::shared_ptr<types::ClaudeAgentOptions> options);
  void startForwarding(const base::ContextPtr& ctx);

  const std::shared_ptr<transport::Transport> transport_;
  const std::shared_ptr<Query> query_;
  const std::shared_ptr<MessageQueue> out_;
  base::Task forwarder_;  // Last.
};

// Starts a child (no options: an empty record), writes `prompt` with the options' Resume
// as session_id ("default-session" when absent or empty) and returns the handle of its
// messages. The query does not stream control requests of its own (no initialize, no hooks);
// the child's permission questions still reach the options' permission callback. Errors:
// "prompt cannot be empty"; the CLI lookup's error; CLIConnectionError "failed to connect to
// Claude CLI" (cause: the transport's error); ControlProtocolError "failed to marshal query";
// the write error unchanged.
base::Result<std::unique_ptr<OneShotQuery>> QueryOnce(const base::ContextPtr& ctx, const std::string& prompt,
                                                      std::shared_ptr<types::ClaudeAgentOptions> options);

}  // namespace rezaza::sdk::claude
