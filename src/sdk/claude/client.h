// Client: the entry to the Claude Code CLI driver. It keeps one CLI child alive for a whole
// conversation: connected once, it takes one prompt per turn (Query, QueryWithContent) and
// hands the caller that turn's messages (ReceiveResponse), and it carries the control
// operations for the live child. Close ends the child; a closed client is not reused.
//
//   auto client = RZ_TRY(claude::NewClient(ctx, options));
//   RZ_TRY(client->Connect(ctx));            // ending ctx ends the conversation
//   RZ_TRY(client->Query(ctx, "hello"));
//   auto turn = client->ReceiveResponse(ctx);
//   while (auto msg = turn->Receive()) ...   // closes after the ResultMessage
//
// Threading: every operation is safe from any thread, also from the client's own callbacks
// (permission, hooks): no operation holds the client's lock while it waits for the child.
// One turn reader at a time: a new ReceiveResponse ends the previous turn's queue and its
// queue takes over the rest of that turn. A session streams on two threads: the
// transport's reader and the caller's turn reader.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "sdk/claude/control_types.h"
#include "sdk/claude/log/logger.h"
#include "sdk/claude/query.h"
#include "sdk/claude/transport/transport.h"
#include "sdk/claude/types/json_value.h"
#include "sdk/claude/types/options.h"

namespace rezaza::sdk::claude {

class Client {
 public:
  // Closes the connection if it is still open, and joins the turn reader.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the child, starts the control protocol and initialises it; the query lives under
  // `ctx` (and holds it): its end ends the turns, the contexts of the callbacks still running
  // and the child. Errors: ControlProtocolError "client already
  // connected"; CLIConnectionError "failed to connect to Claude CLI" (cause: the transport's
  // error); the client context's error; the transport's recorded error unchanged;
  // ControlProtocolError "failed to initialize control protocol" (cause: the initialize
  // error; a CLI that does not answer within kInitializeTimeout gives "context deadline
  // exceeded"). A failed Connect leaves the client not connected with its transport closed.
  base::Status Connect(const base::ContextPtr& ctx);

  // Writes one user message line; the answer arrives through ReceiveResponse. Errors:
  // CLIConnectionError "not connected - call Connect() first" (tested first), "prompt cannot
  // be empty", ControlProtocolError "failed to marshal query", the write error unchanged.
  base::Status Query(const base::ContextPtr& ctx, const std::string& prompt);
  // As Query with any JSON content (a text or a list of content blocks). Error for an
  // absent value: "content cannot be nil".
  base::Status QueryWithContent(const base::ContextPtr& ctx, const types::JsonValue& content);

  // The messages of one turn, on a queue of kTurnQueueSize that closes after the
  // ResultMessage, after a StreamErrorMessage (a line that could not be read, or the CLI's
  // death: the turn ends with that error), when the child's output ends, or when `ctx`
  // ends. Messages that come after the result wait for the next call. Not connected: a
  // queue that is already closed.
  // `consumer`, when given, may take the turn's messages on the transport's reader thread
  // while the queue's reader waits (see TurnConsumer).
  std::shared_ptr<MessageQueue> ReceiveResponse(const base::ContextPtr& ctx,
                                                std::shared_ptr<TurnConsumer> consumer = nullptr);

  // Stops the control protocol and closes the child. Not connected: nothing to do. Returns
  // the first error (the query's stop before the transport's close, which reports a child
  // that died on its own); either is also logged.
  base::Status Close(const base::ContextPtr& ctx);
  // False before Connect, after Close, and once the CLI's output ended (it exited or died).
  bool IsConnected();

  // Control operations of the live child (see Query). Each fails with ControlProtocolError
  // "client not connected" when there is none.
  base::Status SetModel(const base::ContextPtr& ctx, const std::string& model);
  base::Status Interrupt(const base::ContextPtr& ctx);
  base::Status SetPermissionMode(const base::ContextPtr& ctx, const types::PermissionMode& mode);
  base::Status StopTask(const base::ContextPtr& ctx, const std::string& task_id);
  base::Status RewindFiles(const base::ContextPtr& ctx, const std::string& user_message_id);
  base::Status ReconnectMcpServer(const base::ContextPtr& ctx, const std::string& server_name);
  base::Status ToggleMcpServer(const base::ContextPtr& ctx, const std::string& server_name, bool enabled);
  base::Result<types::JsonValue> GetMcpStatus(const base::ContextPtr& ctx);
  base::Result<types::JsonValue> GetServerInfo(const base::ContextPtr& ctx);
  base::Result<ContextUsageResponse> GetContextUsage(const base::ContextPtr& ctx);

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(const base::ContextPtr& ctx,
                                                         std::shared_ptr<types::ClaudeAgentOptions> options);
  friend base::Result<std::unique_ptr<Client>> NewClientForTesting(
      const base::ContextPtr& ctx, std::shared_ptr<types::ClaudeAgentOptions> options,
      std::shared_ptr<transport::Transport> transport, std::shared_ptr<log::Logger> logger);

  Client(const base::ContextPtr& ctx, std::shared_ptr<types::ClaudeAgentOptions> options,
         std::shared_ptr<transport::Transport> transport, std::shared_ptr<log::Logger> logger);

  // The steps of Connect, without the lock; `out` is the initialised query.
  base::Status connect(const base::ContextPtr& ctx, std::shared_ptr<claude::Query>& out);
  base::Status writeUserMessage(const base::ContextPtr& ctx, const types::JsonValue& content);
  // The query while connected; ControlProtocolError "client not connected" otherwise.
  base::Result<std::shared_ptr<claude::Query>> connectedQuery();
  // Closes the transport after a failed Connect step.
  void abandonConnect(const base::ContextPtr& ctx);

  const std::shared_ptr<types::ClaudeAgentOptions> options_;
  const std::shared_ptr<transport::Transport> transport_;
  const std::shared_ptr<log::Logger> logger_;

  std::mutex mu_;  // Guards everything below; never held while waiting for the child.
  std::shared_ptr<claude::Query> query_;
  bool connected_ = false;
  bool connecting_ = false;
  bool close_requested_ = false;  // Close came while Connect ran
  std::optional<base::CancelFunc> cancel_connect_;  // ends the running Connect
  base::ContextPtr ctx_;
  std::optional<base::CancelFunc> cancel_;
};

// How long Connect waits for the CLI's answer to initialize.
inline constexpr std::chrono::seconds kInitializeTimeout{60};

// A client that is not connected, over its own copy of `options` (one record may serve
// several clients). No options: an empty record. With a permission callback, the copy's
// PermissionPromptToolName is "stdio" (the CLI then asks over the control protocol). Errors: "can_use_tool callback cannot be used with permission_prompt_tool_name";
// the CLI lookup's error unchanged when the options name no CLIPath.
base::Result<std::unique_ptr<Client>> NewClient(const base::ContextPtr& ctx,
                                                std::shared_ptr<types::ClaudeAgentOptions> options);

// As NewClient over a transport of the test's own, with that logger (no CLI lookup).
base::Result<std::unique_ptr<Client>> NewClientForTesting(const base::ContextPtr& ctx,
                                                          std::shared_ptr<types::ClaudeAgentOptions> options,
                                                          std::shared_ptr<transport::Transport> transport,
                                                          std::shared_ptr<log::Logger> logger);

}  // namespace rezaza::sdk::claude
