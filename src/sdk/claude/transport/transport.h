// The transport between the driver and one Claude Code CLI child: line-delimited JSON in
// both directions, stdout lines turned into typed messages on a bounded queue, or handed
// to a message sink (the control protocol) on the reader's own thread.
//
// The client creates and connects one transport per CLI session; the control protocol
// takes its messages and writes through it.
#pragma once

#include <chrono>
#include <cstddef>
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

// Takes the messages of a transport's stdout reader, on the reader's thread and in the
// CLI's order. Control messages ("control_request", "control_response",
// "control_cancel_request") are always taken at once, also while earlier data messages
// wait for room: they are answered or routed without waiting on anyone.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Takes `msg` if that needs no waiting; false leaves it with the caller. `behind` counts
  // the data messages the reader already holds after it (0 for one that came alone).
  virtual bool Offer(types::MessagePtr& msg, std::size_t behind) = 0;
  // Takes `msg`, waiting at most `timeout` for room; false leaves it with the caller.
  virtual bool OfferFor(types::MessagePtr& msg, std::chrono::milliseconds timeout) = 0;
  // How many data messages the reader may hold while the first waits for room, reading on
  // for control messages meanwhile (at least 1; MessageFeed::kMaxHeldBytes bounds them too).
  virtual std::size_t ReadAhead() const = 0;
  // The output ended: no control message comes any more. Called before the data messages
  // still held are handed on (they may wait for a reader; the requests that wait for an
  // answer must not).
  virtual void ControlEnded() {}
  // The output ended; nothing is offered after this.
  virtual void End() = 0;
};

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
  // closed when the stdout reader stops. Nothing reaches it once a sink is set. `ctx` is
  // not consulted.
  virtual std::shared_ptr<MessageQueue> ReadMessages(const base::ContextPtr& ctx) = 0;
  // Writes one line of JSON (without line ending) and flushes it, waiting for room in the
  // pipe at most until `ctx` ends. Errors: CLIConnectionError.
  virtual base::Status Write(const base::ContextPtr& ctx, std::string_view data) = 0;
  // Hands every message to `sink` instead of the queue. Set before Connect; the transport
  // keeps only a weak reference (messages for a sink that is gone are dropped).
  virtual void SetMessageSink(std::weak_ptr<MessageSink> sink) = 0;
};

}  // namespace rezaza::sdk::claude::transport
