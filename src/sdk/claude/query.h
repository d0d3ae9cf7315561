// Query: the control protocol of one Claude Code CLI child.
//
// Besides the ordinary stream messages, the driver and the CLI exchange control messages on
// the same pipes. One background loop per child reads every parsed message from the
// transport: replies to the driver's own requests complete the waiting caller (matched by
// "req_<n>" id), requests of the CLI (tool permission, hook callbacks, in-process MCP
// messages) are each answered on a task of the shared executor, and every other message goes
// to a queue of 100 that the client reads turn by turn. A full queue holds the loop, and so
// the CLI's output, until the reader catches up.
//
// Threading: every public operation is safe from any thread, except that two Stop calls
// must not run at once. Outgoing requests may run concurrently with each other and with
// incoming ones. The permission callback, hook callbacks and MCP servers run on executor
// workers with the query's context, without any lock held; they may take their time
// without holding up the stream, but each one that waits (say, for the user's answer) keeps
// one worker of the shared pool busy meanwhile, so a callback that waits long should end
// when the context does. Stop waits for the callbacks that run, so a callback must not wait
// for what waits for Stop (such as an operation of a client that is closing).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "base/task.h"
#include "sdk/claude/context_signal.h"
#include "sdk/claude/control_types.h"
#include "sdk/claude/log/logger.h"
#include "sdk/claude/mcp_server.h"
#include "sdk/claude/transport/transport.h"
#include "sdk/claude/types/messages.h"
#include "sdk/claude/types/options.h"

namespace rezaza::sdk::claude {

// Room for this many non-control messages between the loop and the client.
inline constexpr std::size_t kQueryMessageQueueSize = 100;

using MessageQueue = base::Channel<types::MessagePtr>;

// Whether the CLI reads its prompts as a stream of JSON lines (and so takes control
// requests). Only a streaming query may send control requests.
enum class Streaming { kOff, kOn };

class Query : public std::enable_shared_from_this<Query> {
 public:
  // Use NewQuery.
  Query(const base::ContextPtr& ctx, std::shared_ptr<transport::Transport> transport,
        const types::ClaudeAgentOptions* options, std::shared_ptr<log::Logger> logger, Streaming streaming);
  // Cancels the query's context and joins the loop.
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // Starts the message loop. Errors: ControlProtocolError "query already started".
  base::Status Start(const base::ContextPtr& ctx);

  // Ends the loop: cancels the query's context and waits for the loop, and for the handlers
  // of the CLI's requests still running (permission and hook callbacks, MCP servers), to
  // finish, or for `ctx` to end (then returns that context's error; the loop still closes
  // the message queue itself when it ends). Once it returns without error the message queue
  // is closed and no callback runs or starts any more; a request of the CLI that comes
  // later gets an error reply. Called from inside a callback, it does not wait for the
  // handlers. A second call returns at once without error.
  base::Status Stop(const base::ContextPtr& ctx);

  // The queue of every non-control message, in the CLI's order; closed when the loop ends
  // (the CLI's output ended, Stop, or the context given to NewQuery ended).
  std::shared_ptr<MessageQueue> GetMessages() const { return messages_; }

  // Sends "initialize" with the options' hooks (registering each callback under "hook_<n>")
  // and subagents; returns the CLI's answer object. Not streaming: returns an absent value
  // without sending. Once initialised, returns the kept answer. Errors: ControlProtocolError
  // "initialization failed" with the failure as cause.
  base::Result<types::JsonValue> Initialize(const base::ContextPtr& ctx);

  // Registers an in-process MCP server under `name` (replacing one of that name).
  void AddMCPServer(const std::string& name, std::shared_ptr<MCPServer> server);

  // Outgoing control requests. Each waits for the CLI's answer or the end of `ctx` (then it
  // returns the context's error); there is no deadline of its own. Errors:
  // ControlProtocolError "control requests require streaming mode", "failed to marshal
  // control request", "failed to send control request" (cause: the write error), the CLI's
  // own error text ("unknown control protocol error" when it gives none), and
  // kLoopEndedMessage when the loop ends (the CLI exited, or Stop) before the answer came.
  base::Status SetModel(const base::ContextPtr& ctx, const std::string& model);
  base::Status Interrupt(const base::ContextPtr& ctx);
  base::Status SetPermissionMode(const base::ContextPtr& ctx, const types::PermissionMode& mode);
  base::Status StopTask(const base::ContextPtr& ctx, const std::string& task_id);
  base::Status RewindFiles(const base::ContextPtr& ctx, const std::string& user_message_id);
  base::Status ReconnectMcpServer(const base::ContextPtr& ctx, const std::string& server_name);
  base::Status ToggleMcpServer(const base::ContextPtr& ctx, const std::string& server_name, bool enabled);
  // The answer object (absent when the CLI sent none).
  base::Result<types::JsonValue> GetMcpStatus(const base::ContextPtr& ctx);
  base::Result<types::JsonValue> GetServerInfo(const base::ContextPtr& ctx);
  // Also ControlProtocolError "failed to marshal context usage response" and "failed to
  // unmarshal context usage response" (with the cause).
  base::Result<ContextUsageResponse> GetContextUsage(const base::ContextPtr& ctx);

  // The text of the error that ends a request still waiting when the loop ends.
  static constexpr std::string_view kLoopEndedMessage = "message loop ended before the control response arrived";

 private:
  struct ResponseResult {
    types::JsonValue response;
    std::optional<base::Error> err;
  };
  using ReplySlot = base::Channel<ResponseResult>;

  struct LoopWaits;

  void messageLoop();
  base::Status routeMessage(types::MessagePtr msg, LoopWaits& waits);
  base::Status handleControlResponse(const types::SystemMessage& msg);
  void handleControlRequest(const types::SystemMessage& msg);
  base::Result<types::Json> dispatchControlRequest(const std::string& subtype, const types::Json& request);
  base::Result<types::Json> handlePermissionRequest(const types::Json& request);
  base::Result<types::Json> handleHookCallback(const types::Json& request);
  base::Result<types::Json> handleMCPMessage(const types::Json& request);
  base::Result<types::JsonValue> sendControlRequest(const base::ContextPtr& ctx, types::Json request);
  void sendSuccessResponse(const std::string& request_id, const types::Json& response);
  void sendErrorResponse(const std::string& request_id, const std::string& message);
  std::string registerHookCallback(types::HookCallbackFunc callback);
  std::string generateRequestID();
  void closeMessages();
  // Counts a handler in; false once Stop has begun (the request is then refused).
  bool enterHandler();
  void leaveHandler();
  // Refuses new handlers and waits until none runs, or `ctx` ends.
  base::Status waitForHandlers(const base::ContextPtr& ctx);
  // Ends every request still waiting, and refuses new ones, once the loop has ended.
  void failPendingRequests();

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

  // Draws both "req_<n>" and "cli-request-<n>" ids; the first id is 1.
  std::atomic<std::int64_t> next_request_id_{0};

  const types::CanUseToolFunc can_use_tool_;
  const std::map<types::HookEvent, std::vector<types::HookMatcher>> hooks_;
  const std::map<std::string, types::AgentDefinition> agents_;
  const Streaming streaming_;
  const std::shared_ptr<MessageQueue> messages_;

  std::atomic<bool> stop_requested_{false};
  std::unique_ptr<ContextSignal> ended_;  // Of ctx_.
  // Closed when the loop has returned.
  base::Channel<char> loop_done_{0};

  base::Task loop_;  // Last: joined before the members it uses go away.
};

// A query over `transport` that is not started yet. `options` may be null; its permission
// callback, hooks and subagents are copied.
std::shared_ptr<Query> NewQuery(const base::ContextPtr& ctx, std::shared_ptr<transport::Transport> transport,
                                const types::ClaudeAgentOptions* options, std::shared_ptr<log::Logger> logger,
                                Streaming streaming);

}  // namespace rezaza::sdk::claude
