// SubprocessCLITransport: runs one Claude Code CLI as a child process.
//
// Connect starts the child with the command line and environment made from the options,
// and two reader tasks: stdout lines become typed messages on a queue of 10 (a full queue
// makes the reader wait, so the pipe fills and the CLI pauses), stderr lines go to an
// optional log file and the options' Stderr callback and are scanned for a conversation
// the CLI no longer knows. With a message sink set, stdout messages go to it instead
// of the queue, on the stdout task. When the output ends because the child died (a signal,
// or an exit status other than 0, not caused by Close), that is recorded as the
// transport's error and handed on as a StreamErrorMessage; so is a line that cannot be
// read. Close closes stdin first and gives the CLI kCloseGrace to end its session by
// itself, then terminates it, then kills it.
//
// Threading: every operation is safe from any thread. Connect and Close are serialised
// with each other; writes are serialised with each other (they never interleave on stdin)
// and wait for room in the pipe without the lock, at most until their context ends. The
// Stderr callback runs on the stderr task; it must not block for long. Callbacks run
// without the lock; an exception from one is caught and logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/temp_folder.h"
#include "base/task.h"
#include "base/unique_fd.h"
#include "sdk/claude/log/logger.h"
#include "sdk/claude/transport/json_line_writer.h"
#include "sdk/claude/transport/transport.h"
#include "sdk/claude/types/options.h"

namespace rezaza::sdk::claude::transport {

// Room for this many messages between the stdout reader and its consumer.
inline constexpr std::size_t kMessageQueueSize = 10;
// The longest accepted stdout and stderr line when the options give no positive limit.
inline constexpr std::int64_t kDefaultMaxBufferSize = 32 * 1024 * 1024;
// How long Close waits for the CLI to exit by itself once its stdin is closed, and then
// once more after asking it to terminate, before it kills it (each within Close's context).
inline constexpr std::chrono::milliseconds kCloseGrace{3000};
inline constexpr std::chrono::milliseconds kTerminateGrace{2000};
// When stdout ends, how long the reader waits for the child's exit status and for the rest
// of its stderr, to tell a death from a clean exit.
inline constexpr std::chrono::milliseconds kExitStatusWait{1000};
// The stderr lines kept for the error of a CLI that died.
inline constexpr std::size_t kStderrTailLines = 10;
// While a message waits for room, the reader looks at the pipe this often for control
// messages behind it.
inline constexpr std::chrono::milliseconds kHeldMessageWait{10};
// The driver's version, told to the CLI in CLAUDE_AGENT_SDK_VERSION.
inline constexpr std::string_view kSDKVersion = "0.11.2";
// Told to the CLI in CLAUDE_CODE_ENTRYPOINT: which kind of client started it.
inline constexpr std::string_view kEntryPoint = "sdk-cpp";
// What debug lines show in place of a secret value.
inline constexpr std::string_view kSecretMask = "***";

class SubprocessCLITransport final : public Transport {
 public:
  // `options` may be null (no options). `env` is the caller's extra environment, applied
  // last; `cwd` empty means the parent's working folder; `resume_session_id` empty means a
  // new conversation.
  SubprocessCLITransport(std::string cli_path, std::string cwd, std::map<std::string, std::string> env,
                         std::shared_ptr<log::Logger> logger, std::string resume_session_id,
                         std::shared_ptr<const types::ClaudeAgentOptions> options);
  // Kills the child if still running and joins the reader tasks.
  ~SubprocessCLITransport() override;
  SubprocessCLITransport(const SubprocessCLITransport&) = delete;
  SubprocessCLITransport& operator=(const SubprocessCLITransport&) = delete;

  // Starts the child. A second call after a successful one does nothing and succeeds; after
  // a failed one it tries again. Errors: CLIConnectionError "failed to start subprocess".
  base::Status Connect(const base::ContextPtr& ctx) override;
  // Errors: CLIConnectionError "transport is not ready for writing", "stdin writer not
  // initialized", "failed to write to subprocess stdin" (after which the transport is no
  // longer ready).
  base::Status Write(const base::ContextPtr& ctx, std::string_view data) override;
  // Success before Connect, when the child was still running as the close began (it then
  // ends as asked, whatever its exit status), or when it exited 0; ProcessError "subprocess
  // did not exit gracefully, killed" when `ctx` ended first (the child is killed),
  // "subprocess exited with error" with its exit code for a child that had ended on its
  // own before. A second Close does nothing and succeeds.
  base::Status Close(const base::ContextPtr& ctx) override;
  std::shared_ptr<MessageQueue> ReadMessages(const base::ContextPtr& ctx) override;
  void SetMessageSink(std::weak_ptr<MessageSink> sink) override;
  std::optional<base::Error> GetError() override;
  bool IsReady() override;
  void OnError(const base::Error& err) override;

  // The child's pid once connected, else 0.
  int PidForTesting();
  // The command line (without the executable) and the environment Connect would use.
  std::vector<std::string> CommandArgsForTesting() const { return buildCommandArgs(); }
  std::vector<std::string> EnvironmentForTesting() const { return buildEnv(); }

 private:
  struct Child;
  class QueueSink;

  // `mcp_config_path`: the file that holds the MCP configuration (handed to the CLI by path,
  // so its secrets stay out of the process list); empty: the configuration as text.
  std::vector<std::string> buildCommandArgs(std::string_view mcp_config_path = {}) const;
  // Writes an object MCP configuration into mcp_config_ (a new private folder, the file
  // 0600) and returns its path; "" when the options hold none or a path already.
  base::Result<std::string> writeMcpConfigLocked();
  std::vector<std::string> buildEnv() const;
  std::int64_t maxBufferSize() const;
  void messageReaderLoop(const base::ContextPtr& ctx, const std::shared_ptr<Child>& child, base::UniqueFd fd,
                         int wake_fd);
  // The error of a child whose output ended: absent when it exited 0, is still running, or
  // was ended by Close.
  std::optional<base::Error> deathError(const std::shared_ptr<Child>& child);
  void readStderr(base::UniqueFd fd, int wake_fd);
  base::Status waitWritable(const base::ContextPtr& ctx, int fd);
  void parseStderrError(std::string_view line);
  void cancelEarly();

  const std::string cli_path_;
  const std::string cwd_;
  const std::map<std::string, std::string> env_;
  const std::shared_ptr<log::Logger> logger_;
  const std::string resume_session_id_;
  const std::shared_ptr<const types::ClaudeAgentOptions> options_;
  const std::shared_ptr<MessageQueue> messages_;
  const std::shared_ptr<QueueSink> queue_sink_;

  std::mutex sink_mu_;  // Guards sink_.
  std::weak_ptr<MessageSink> sink_;

  std::mutex tail_mu_;  // Guards stderr_tail_.
  std::deque<std::string> stderr_tail_;
  // Closed when the stderr reader has stopped.
  base::Channel<char> stderr_done_{0};

  // Held by the one write in progress (a token: taken with the writer's context).
  base::Channel<char> write_token_{1};
  std::atomic<bool> closing_{false};  // Close has begun: an exit now is not a death.

  std::mutex cancel_mu_;  // Guards early_cancel_ (taken alone, never with mu_ held).
  base::CancelFunc early_cancel_;

  std::mutex mu_;  // Guards everything below.
  std::shared_ptr<Child> cmd_;
  base::ContextPtr ctx_;
  std::optional<base::CancelFunc> cancel_;
  std::shared_ptr<JSONLineWriter> writer_;
  std::optional<base::Error> err_;
  bool ready_ = false;
  bool closed_ = false;
  // The private folder of the MCP configuration file, from Connect until the child is gone.
  base::TempFolder mcp_config_;

  // Last: joined before the members they use go away.
  base::Task stdout_task_;
  base::Task stderr_task_;
};

// Creates a transport that is not connected yet.
std::unique_ptr<SubprocessCLITransport> NewSubprocessCLITransport(
    std::string cli_path, std::string cwd, std::map<std::string, std::string> env,
    std::shared_ptr<log::Logger> logger, std::string resume_session_id,
    std::shared_ptr<const types::ClaudeAgentOptions> options);

}  // namespace rezaza::sdk::claude::transport
