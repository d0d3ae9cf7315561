// SubprocessCLITransport: runs one Claude Code CLI as a child process.
//
// Connect starts the child with the command line and environment made from the options,
// and two reader tasks: stdout lines become typed messages on a queue of 10 (a full queue
// makes the reader wait, so the pipe fills and the CLI pauses), stderr lines go to an
// optional log file and the options' Stderr callback and are scanned for a conversation
// the CLI no longer knows. Close cancels, closes stdin and waits for the child.
//
// Threading: every operation is safe from any thread. Connect and Close are serialised
// with each other and with Write (writes never interleave on stdin). The Stderr callback
// runs on the stderr task; it must not block for long. Callbacks run without the lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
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
  // Success before Connect, when the child ended by the close's own cancel, or exited 0;
  // ProcessError "subprocess did not exit gracefully, killed" when `ctx` ended first (the
  // child is killed), "subprocess exited with error" with its exit code otherwise. A
  // second Close does nothing and succeeds.
  base::Status Close(const base::ContextPtr& ctx) override;
  std::shared_ptr<MessageQueue> ReadMessages(const base::ContextPtr& ctx) override;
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

  std::vector<std::string> buildCommandArgs() const;
  std::vector<std::string> buildEnv() const;
  std::int64_t maxBufferSize() const;
  void messageReaderLoop(const base::ContextPtr& ctx, base::UniqueFd fd, int wake_fd);
  void readStderr(base::UniqueFd fd, int wake_fd);
  void parseStderrError(std::string_view line);
  void cancelEarly();

  const std::string cli_path_;
  const std::string cwd_;
  const std::map<std::string, std::string> env_;
  const std::shared_ptr<log::Logger> logger_;
  const std::string resume_session_id_;
  const std::shared_ptr<const types::ClaudeAgentOptions> options_;
  const std::shared_ptr<MessageQueue> messages_;

  std::mutex cancel_mu_;  // Guards early_cancel_ (taken alone, never with mu_ held).
  base::CancelFunc early_cancel_;

  std::mutex mu_;  // Guards everything below.
  std::shared_ptr<Child> cmd_;
  base::ContextPtr ctx_;
  std::optional<base::CancelFunc> cancel_;
  std::unique_ptr<JSONLineWriter> writer_;
  std::optional<base::Error> err_;
  bool ready_ = false;
  bool closed_ = false;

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
