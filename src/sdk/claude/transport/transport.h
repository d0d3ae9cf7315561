// The transport between the driver and one Claude Code CLI child: line-delimited JSON in
// both directions, stdout lines turned into typed messages on a bounded queue.
//
// The client creates and connects one transport per CLI session; the control protocol
// reads its queue and writes through it.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "sdk/claude/types/messages.h"

namespace rezaza::sdk::claude::transport {

using MessageQueue = base::Channel<types::MessagePtr>;

class Transport {
 public:
  virtual ~Transport() = default;

  // Ends the child and waits for it, at most until `ctx` ends. Errors: ProcessError.
  virtual base::Status Close(const base::ContextPtr& ctx) = 0;
  // Starts the child; `ctx` bounds its whole life. Errors: CLIConnectionError.
  virtual base::Status Connect(const base::ContextPtr& ctx) = 0;
  // The first error recorded through OnError (a failed write replaces it); absent when none.
  virtual std::optional<base::Error> GetError() = 0;
  // Whether writes are accepted.
  virtual bool IsReady() = 0;
  // Records `err` unless an error is recorded already.
  virtual void OnError(const base::Error& err) = 0;
  // The queue of messages in the order the CLI wrote them (the same queue on every call);
  // closed when the stdout reader stops. `ctx` is not consulted.
  virtual std::shared_ptr<MessageQueue> ReadMessages(const base::ContextPtr& ctx) = 0;
  // Writes one line of JSON (without line ending) and flushes it. `ctx` is not consulted.
  // Errors: CLIConnectionError.
  virtual base::Status Write(const base::ContextPtr& ctx, std::string_view data) = 0;
};

}  // namespace rezaza::sdk::claude::transport
