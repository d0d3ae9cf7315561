// Query: the control protocol of one Claude Code CLI child.
//
// Besides the ordinary stream messages, the driver and the CLI exchange control messages on
// the same pipes. The query is the message sink of its transport: on the transport's
// reader thread, replies to the driver's own requests complete the waiting caller (matched
// by "req_<n>" id), requests of the CLI are answered on tasks (below), a
// "control_cancel_request" cancels the request it names, and every other message goes to
// the open turn's queue (ReceiveTurn), or to the turn reader's TurnConsumer on the
// transport's reader thread while that reader waits for them. There is no thread of the
// query's own: a session streams on two threads, the transport's reader and the turn's
// reader, or on the first alone while the consumer takes a paced stream. While the turn's
// queue is full the transport reads on, holding turn messages up to
// transport::MessageFeed::kMaxHeldBytes (bytes, however many messages), so that control
// replies are not stuck behind unread turn messages.
//
// Threading: every public operation is safe from any thread. Outgoing requests may run
// concurrently with each other and with incoming ones. A permission question
// ("can_use_tool", which may wait for a person) runs on the blocking pool
// (base::BlockingExecutor, kBlockingExecutorThreads threads shared by every query: each
// question that waits holds one of them, so a callback that waits long should end when its
// context does); hook callbacks and in-process MCP messages, which must be short, run in
// order on a strand of the shared executor per query. Callbacks run without any lock held;
// an exception from one becomes an error reply. Stop waits for the callbacks that run, so a
// callback must not wait for what waits for Stop (such as a client that is closing); it may
// call any other operation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "base/executor.h"
#include "sdk/claude/context_signal.h"
#include "sdk/claude/control_types.h"
#include "sdk/claude/log/logger.h"
#include "sdk/claude/mcp_server.h"
#include "sdk/claude/transport/transport.h"
#include "sdk/claude/types/messages.h"
#include "sdk/claude/types/options.h"

namespace rezaza::sdk::claude {

// When the "initialize" write fails, how long Initialize waits for the CLI's output to end,
// so that the exit of a CLI that died at once is what it reports.
inline constexpr std::chrono::milliseconds kExitAfterFailedWrite{3000};
// Room for this many messages in the queue of one turn: deep enough that the turn's reader
// takes a fast stream in batches.
inline constexpr std::size_t kTurnQueueSize = 256;
// The most whole turns kept for ReceiveTurn calls still to come.
inline constexpr std::size_t kMaxUnreadTurns = 10;

using MessageQueue = base::Channel<types::MessagePtr>;

// Takes turn messages on the transport's reader thread instead of the turn's queue, so that
// a message of a paced stream wakes no second thread. Offered a message only while the
// queue's reader waits on it with nothing buffered (everything before it has been taken),
// never one that ends the turn.
class TurnConsumer {
 public:
  // How a message came: the messages the transport had read behind it already, and the
  // time since the turn message before it was handed on (long for the first). A burst or a
  // fast stream is served faster by two threads.
  struct Arrival {
    std::size_t behind = 0;
    base::Clock::duration after{};
  };

  virtual ~TurnConsumer() = default;
  // True when it took `msg`; false leaves `msg` as it was, and the message is queued. Runs
  // on the thread that also reads the control replies: it must not wait on a peer.
  virtual bool TakeHere(const MessageQueue& turn, types::MessagePtr& msg, const Arrival& arrival) = 0;
};

// Whether the CLI reads its prompts as a stream of JSON lines (and so takes control
// requests). Only a streaming query may send control requests.
enum class Streaming { kOff, kOn };

class Query final : public std::enable_shared_from_this<Query>, public transport::MessageSink {
  struct PassKey {
    explicit PassKey() = default;
  };
  friend std::shared_ptr<Query> NewQuery(const base::ContextPtr& ctx, std::shared_ptr<transport::Transport> transport,
                                         const types::ClaudeAgentOptions* options, std::shared_ptr<log::Logger> logger,
                                         Streaming streaming);

 public:
  // Only NewQuery makes a query: it must be owned by a shared_ptr to answer the CLI.
  Query(PassKey, const base::ContextPtr& ctx, std::shared_ptr<transport::Transport> transport,
        const types::ClaudeAgentOptions* options, std::shared_ptr<log::Logger> logger, Streaming streaming);
  // Cancels the query's context.
  ~Query() override;
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // Marks the query started (it routes messages from NewQuery on). Errors:
  // ControlProtocolError "query already started".
  base::Status Start(const base::ContextPtr& ctx);

  // Ends the query: cancels its context, ends the requests still waiting, closes the turn
  // queues and waits for the handlers of the CLI's requests still running, or for `ctx` to
  // end (then returns that context's error). Once it returns without error no callback
  // runs or starts any more; a request of the CLI that comes later gets an error reply.
  // Called from inside a callback, it does not wait for the handlers. A second call waits
  // like the first (at most until its own `ctx` ends).
  base::Status Stop(const base::ContextPtr& ctx);

  // The queue of the next turn's messages, in the CLI's order, of kTurnQueueSize. It closes
  // after a message that ends the turn (ResultMessage, StreamErrorMessage), when the CLI's
  // output ended or the query stopped, or when `ctx` ends; what its reader did not take
  // then goes to the next call. A call while a turn's queue is still being read ends that
  // queue (its reader sees it close) and takes over the rest of its turn. `consumer`, when
  // given, is offered the turn's messages while it is the queue being read.
  std::shared_ptr<MessageQueue> ReceiveTurn(const base::ContextPtr& ctx,
                                            std::shared_ptr<TurnConsumer> consumer = nullptr);
  // True once the CLI's output ended or the query stopped.
  bool Ended() const { return ended_flag_.load(std::memory_order_acquire); }

  // Sends "initialize" with the options' hooks (registering each callback under "hook_<n>")
  // and subagents; returns the CLI's answer object. Not streaming: returns an absent value
  // without sending. Once initialised, returns the kept answer. Errors: ControlProtocolError
  // "initialization failed" with the failure as cause; when the write failed because the
  // CLI exited, the cause is kLoopEndedMessage with the transport's error (the exit status
  // and the CLI's last stderr lines), waited for at most kExitAfterFailedWrite. When `ctx`
  // ends first the cause is its error ("context deadline exceeded"), never kLoopEndedMessage.
  base::Result<types::JsonValue> Initialize(const base::ContextPtr& ctx);

  // Registers an in-process MCP server under `name` (replacing one of that name).
  void AddMCPServer(const std::string& name, std::shared_ptr<MCPServer> server);

  // Outgoing control requests. Each waits for the CLI's answer or the end of `ctx` (then it
  // returns the context's error); there is no deadline of its own. Errors:
  // ControlProtocolError "control requests require streaming mode", "failed to marshal
  // control request", "failed to send control request" (cause: the write error), the CLI's
  // own error text ("unknown control protocol error" when it gives none), and
  // kLoopEndedMessage when the output ends (the CLI exited, or Stop) before the answer came;
  // the context's own error when `ctx` ended (even if the output ended with it).
  base::Status SetModel(const base::ContextPtr& ctx, const std::string& model);
  base::Status Interrupt(const base::ContextPtr& ctx);
  base::Status SetPermissionMode(const base::ContextPtr& ctx, const types::PermissionMode& mode);
  base::Status StopTask(const base::ContextPtr& ctx, const std::string& task_id);
  base::Status RewindFiles(const base::ContextPtr& ctx, const std::string& user_message_id);
  base::Status ReconnectMcpServer(const base::ContextPtr& ctx, const std::string& server_name);
  base::Status ToggleMcpServer(const base::ContextPtr& ctx, const std::string& server_name, bool enabled);
  // The answer object (absent when the CLI sent none).
  base::Result<types::JsonValue> GetMcpStatus(const base::ContextPtr& ctx);
  // When the CLI refuses the request, the answer to initialize (which carries the same
  // server information).
  base::Result<types::JsonValue> GetServerInfo(const base::ContextPtr& ctx);
  // Also ControlProtocolError "failed to marshal context usage response" and "failed to
  // unmarshal context usage response" (with the cause).
  base::Result<ContextUsageResponse> GetContextUsage(const base::ContextPtr& ctx);

  // The text of the error that ends a request still waiting when the output ends.
  static constexpr std::string_view kLoopEndedMessage = "message loop ended before the control response arrived";

  // The transport's side (transport::MessageSink), on its reader thread.
  bool Offer(types::MessagePtr& msg, std::size_t behind) override;
  bool OfferFor(types::MessagePtr& msg, std::chrono::milliseconds timeout) override;
  // Held turn messages are bounded by their bytes only (MessageFeed::kMaxHeldBytes).
  std::size_t ReadAhead() const override { return std::numeric_limits<std::size_t>::max(); }
  void ControlEnded() override;
  void End() override;

 private:
  struct ResponseResult {
    types::JsonValue response;
    std::optional<base::Error> err;
  };
  using ReplySlot = base::Channel<ResponseResult>;

  void routeControl(types::MessagePtr msg);
  // `behind`: the messages the transport holds after `msg` (offered to the consumer).
  bool deliver(types::MessagePtr& msg, std::chrono::milliseconds timeout, std::size_t behind);
  void endTurn(const std::shared_ptr<MessageQueue>& turn);
  // Ends the turn queue that is being read; returns the queue for whoever takes over: the
  // new current queue, or (when the rest of the turn was already complete in it) a closed
  // queue holding that rest. Requires turn_mu_.
  std::shared_ptr<MessageQueue> detachLocked();
  void detach(const std::shared_ptr<MessageQueue>& turn);
  void closeTurns();
  base::Status handleControlResponse(const types::SystemMessage& msg);
  void handleControlRequest(const types::SystemMessage& msg, const base::ContextPtr& ctx);
  void runHandler(const std::shared_ptr<const types::SystemMessage>& msg, bool waits_for_person);
  void cancelRequest(const std::string& request_id);
  base::Result<types::Json> dispatchControlRequest(const std::string& subtype, const types::Json& request,
                                                   const base::ContextPtr& ctx);
  base::Result<types::Json> handlePermissionRequest(const types::Json& request, const base::ContextPtr& ctx);
  base::Result<types::Json> handleHookCallback(const types::Json& request, const base::ContextPtr& ctx);
  base::Result<types::Json> handleMCPMessage(const types::Json& request);
  base::Result<types::JsonValue> sendControlRequest(const base::ContextPtr& ctx, types::Json request);
  void sendSuccessResponse(const std::string& request_id, const types::Json& response);
  void sendErrorResponse(const std::string& request_id, const std::string& message);
  std::string registerHookCallback(types::HookCallbackFunc callback);
  std::string generateRequestID();
  // Counts a handler in; false once Stop has begun (the request is then refused).
  bool enterHandler();
  void leaveHandler();
  // Refuses new handlers and waits until none runs, or `ctx` ends.
  base::Status waitForHandlers(const base::ContextPtr& ctx);
  // Ends every request still waiting, and refuses new ones, once the output has ended.
  void failPendingRequests();
  // The error of a request that the end of the loop ends.
  base::Error loopEndedError();

  const std::shared_ptr<transport::Transport> transport_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  const std::shared_ptr<log::Logger> logger_;

  std::mutex mu_;  // Guards everything below up to next_request_id_.
  bool started_ = false;
  bool loop_ended_ = false;
  std::unordered_map<std::string, std::shared_ptr<ReplySlot>> request_map_;
  std::map<std::string, types::HookCallbackFunc> hook_callbacks_;
  std::map<std::string, std::shared_ptr<MCPServer>> mcp_servers_;
  std::int64_t next_hook_callback_id_ = 0;
  bool initialized_ = false;
  types::JsonValue initialize_result_;
  bool handlers_closed_ = false;  // Set by Stop: no handler starts any more.
  int handlers_running_ = 0;
  // Closed when handlers_running_ drops to zero; replaced when it rises from zero.
  std::shared_ptr<base::Channel<char>> handlers_idle_;
  // The CLI's requests being answered, by id: their cancel functions (for
  // "control_cancel_request"), and the ids cancelled (answered no more).
  std::map<std::string, base::CancelFunc> running_requests_;
  std::set<std::string> cancelled_requests_;

  // Draws both "req_<n>" and "cli-request-<n>" ids; the first id is 1.
  std::atomic<std::int64_t> next_request_id_{0};

  std::mutex turn_mu_;  // Guards everything below up to can_use_tool_.
  std::shared_ptr<MessageQueue> turn_;  // where the next turn message goes
  bool turn_handed_ = false;            // turn_ has a reader
  std::shared_ptr<TurnConsumer> turn_consumer_;  // the reader's, while turn_handed_
  // When the last turn message was handed on while a consumer was set (the transport's
  // reader thread alone uses it).
  base::Clock::time_point last_delivered_{};
  // Whole turns (closed queues) that no ReceiveTurn has taken yet, oldest first.
  std::deque<std::shared_ptr<MessageQueue>> unread_;
  std::weak_ptr<MessageQueue> reading_;  // the whole turn last taken from unread_
  bool output_ended_ = false;
  base::ContextPtr turn_ctx_;  // the reader's context, watched while it reads turn_
  base::Context::CallbackId turn_watch_ = 0;

  const types::CanUseToolFunc can_use_tool_;
  const std::map<types::HookEvent, std::vector<types::HookMatcher>> hooks_;
  const std::map<std::string, types::AgentDefinition> agents_;
  const Streaming streaming_;

  std::atomic<bool> ended_flag_{false};
  // Closed once the CLI's output has ended (or the query ended).
  base::Channel<char> output_done_{0};
  std::atomic<bool> stop_requested_{false};
  // Closed when the first Stop is done.
  base::Channel<char> stop_done_{0};
  std::unique_ptr<ContextSignal> ended_;  // Of ctx_.
  base::Context::CallbackId ctx_watch_ = 0;
  // Hook callbacks and MCP messages, in order (last: closed before the members go).
  base::Strand strand_;
};

// A query over `transport` (not connected yet: the query becomes its message sink) that is
// not started yet. `options` may be null; its permission callback, hooks and subagents are
// copied.
std::shared_ptr<Query> NewQuery(const base::ContextPtr& ctx, std::shared_ptr<transport::Transport> transport,
                                const types::ClaudeAgentOptions* options, std::shared_ptr<log::Logger> logger,
                                Streaming streaming);

}  // namespace rezaza::sdk::claude
