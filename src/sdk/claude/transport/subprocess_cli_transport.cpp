#include "sdk/claude/transport/subprocess_cli_transport.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/core.h>

#include "base/files.h"
#include "base/go_format.h"
#include "base/os_error.h"
#include "sdk/claude/transport/json_line_reader.h"
#include "sdk/claude/transport/message_recycler.h"
#include "sdk/claude/transport/secret_mask.h"
#include "sdk/claude/types/errors.h"
#include "sdk/claude/types/unmarshal.h"

namespace rezaza::sdk::claude::transport {
namespace {

constexpr std::string_view kSessionNotFoundMarker = "No conversation found with session ID:";
constexpr std::string_view kSessionNotFoundMessage =
    "Claude CLI could not find this conversation. It may have been deleted or the CLI was reinstalled.";
constexpr mode_t kStderrLogDirMode = 0750;
constexpr mode_t kStderrLogFileMode = 0600;
// The capacity asked for the stdout pipe: as much as the reader takes in one read.
constexpr std::size_t kStdoutPipeBytes = JSONLineReader::kBufferSize;

static_assert(JSONLineReader::kSpareBytes >= types::kLinePadding);

// Written outside the logger, straight to standard error.
void Notice(const std::string& text) { std::fputs(text.c_str(), stderr); }

std::string DirName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// The child and what binds it to the transport's context: when that context ends, the
// child is killed at once and the wake descriptor tells the readers to stop.
struct SubprocessCLITransport::Child {
  base::Process process;
  base::UniqueFd wake;
  base::ContextPtr ctx;
  base::Context::CallbackId on_done = 0;

  ~Child() {
    if (ctx && on_done != 0) ctx->RemoveCallback(on_done);
  }
};

SubprocessCLITransport::SubprocessCLITransport(std::string cli_path, std::string cwd,
                                               std::map<std::string, std::string> env,
                                               std::shared_ptr<log::Logger> logger, std::string resume_session_id,
                                               std::shared_ptr<const types::ClaudeAgentOptions> options)
    : cli_path_(std::move(cli_path)),
      cwd_(std::move(cwd)),
      env_(std::move(env)),
      logger_(logger ? std::move(logger) : log::NewLogger(false)),
      resume_session_id_(std::move(resume_session_id)),
      options_(std::move(options)),
      messages_(std::make_shared<MessageQueue>(kMessageQueueSize)) {}

std::unique_ptr<SubprocessCLITransport> NewSubprocessCLITransport(
    std::string cli_path, std::string cwd, std::map<std::string, std::string> env,
    std::shared_ptr<log::Logger> logger, std::string resume_session_id,
    std::shared_ptr<const types::ClaudeAgentOptions> options) {
  return std::make_unique<SubprocessCLITransport>(std::move(cli_path), std::move(cwd), std::move(env),
                                                  std::move(logger), std::move(resume_session_id),
                                                  std::move(options));
}

SubprocessCLITransport::~SubprocessCLITransport() {
  cancelEarly();
  base::Task out, err;
  {
    std::lock_guard lock(mu_);
    if (cancel_) (*cancel_)();
    writer_.reset();
    out = std::move(stdout_task_);
    err = std::move(stderr_task_);
  }
  out.Join();
  err.Join();
  // cmd_ (its destructor kills and reaps a child still running) goes with the members.
}

std::int64_t SubprocessCLITransport::maxBufferSize() const {
  if (options_ && options_->MaxBufferSize && *options_->MaxBufferSize > 0) return *options_->MaxBufferSize;
  return kDefaultMaxBufferSize;
}

base::Status SubprocessCLITransport::Connect(const base::ContextPtr& parent) {
  std::lock_guard lock(mu_);
  if (cmd_) return base::OkStatus();
  logger_->Debug("Starting Claude CLI subprocess: {}", cli_path_);

  auto [ctx, cancel] = base::WithCancel(parent);
  const std::vector<std::string> args = buildCommandArgs();
  logger_->Debug("Claude CLI command: {} {}", cli_path_, base::FormatList(MaskSecretsInArgs(args)));

  auto child = std::make_shared<Child>();
  child->wake = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!child->wake) {
    cancel();
    return types::NewCLIConnectionError("failed to create stdout pipe", base::SyscallError("eventfd", errno));
  }
  auto spawned = base::Spawn({.path = cli_path_,
                              .args = args,
                              .dir = cwd_,
                              .env = buildEnv(),
                              .stdin_mode = base::Stdio::kPipe,
                              .stdout_mode = base::Stdio::kPipe,
                              .stderr_mode = base::Stdio::kPipe,
                              .group = base::ProcessGroup::kInherit});
  if (!spawned) {
    logger_->Error("Failed to start subprocess: {}", spawned.error().message());
    // Nothing is left behind: a later Connect starts from the beginning.
    cancel();
    return types::NewCLIConnectionError("failed to start subprocess", spawned.error());
  }
  child->process = std::move(*spawned);
  logger_->Debug("CLI subprocess started successfully (PID: {})", child->process.pid());

  base::UniqueFd stdout_fd = child->process.TakeStdout();
  // A larger pipe than the default 64 KB lets the reader take more per read, so a fast
  // stream of large messages wakes a CLI blocked on the full pipe less often. Best effort:
  // a refusal (a per-user pipe limit) leaves the default.
  (void)::fcntl(stdout_fd.get(), F_SETPIPE_SZ, static_cast<int>(kStdoutPipeBytes));
  base::UniqueFd stderr_fd = child->process.TakeStderr();
  writer_ = std::make_unique<JSONLineWriter>(child->process.TakeStdin());

  // From here on the child lives no longer than the transport's context.
  child->ctx = ctx;
  child->on_done = ctx->OnDone([weak = std::weak_ptr<Child>(child)] {
    if (auto c = weak.lock()) {
      (void)c->process.Kill();
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(c->wake.get(), &one, sizeof one);
    }
  });
  cmd_ = child;
  ctx_ = ctx;
  cancel_ = cancel;
  {
    std::lock_guard cancel_lock(cancel_mu_);
    early_cancel_ = cancel;
  }

  const int wake_fd = child->wake.get();
  stdout_task_ = base::Task([this, ctx, fd = std::move(stdout_fd), wake_fd]() mutable {
    messageReaderLoop(ctx, std::move(fd), wake_fd);
  });
  stderr_task_ = base::Task([this, fd = std::move(stderr_fd), wake_fd]() mutable {
    readStderr(std::move(fd), wake_fd);
  });

  ready_ = true;
  logger_->Debug("Transport ready for communication");
  return base::OkStatus();
}

void SubprocessCLITransport::messageReaderLoop(const base::ContextPtr& ctx, base::UniqueFd fd, int wake_fd) {
  logger_->Debug("Message reader loop started");
  JSONLineReader reader(fd.get(), maxBufferSize(), wake_fd);
  // Messages of lines that were already buffered are handed on together, before the reader
  // would wait for more input: a consumer woken for the first finds the others queued, so a
  // fast stream costs one wake-up per burst rather than one per message.
  std::vector<types::MessagePtr> pending;
  pending.reserve(kMessageQueueSize);
  // Messages come back here to be destroyed on this thread (see message_recycler.cpp).
  MessageRecycler recycler;
  bool stopped = false;
  auto flush = [&] {
    for (auto& message : pending) {
      if (stopped) break;
      if (!messages_->Send(ctx, std::move(message))) stopped = true;  // the context ended: dropped
    }
    pending.clear();
    return !stopped;
  };
  while (!ctx->Done()) {
    if (!pending.empty() && (pending.size() >= kMessageQueueSize || !reader.HasBufferedLine()) && !flush()) break;
    auto line = reader.ReadLine();
    if (!line) {
      const base::Error& err = line.error();
      if (IsLineTooLong(err)) {
        const auto* detail = base::FindDetail<LineTooLongError>(err);
        logger_->Warning(
            "Dropped a {}-byte message from CLI stdout: it exceeds the {}-byte limit (raise it with "
            "WithMaxBufferSize)",
            detail->Size, detail->MaxSize);
        continue;
      }
      if (!flush()) break;
      if (IsEndOfStream(err)) {
        logger_->Debug("Message reader loop stopped: EOF from CLI");
        break;
      }
      if (IsReadCancelled(err)) continue;  // the context ended: the loop test stops
      logger_->Error("Failed to read from CLI stdout: {}", err.message());
      OnError(types::NewJSONDecodeError("failed to read JSON line from subprocess", "", err));
      break;
    }
    if (line->empty()) continue;
    // One line at a time, so that the allocator's per-thread cache takes what comes back.
    recycler.DestroyReturned();
    auto message = types::UnmarshalMessagePadded(*line, line->size() + JSONLineReader::kSpareBytes);
    if (!message) {
      if (!flush()) break;
      logger_->Warning("Failed to parse message from CLI: {}", message.error().message());
      OnError(message.error());
      continue;
    }
    logger_->Debug("Received message from CLI: type={}", (*message)->GetMessageType());
    pending.push_back(recycler.Adopt(std::move(*message), line->size()));
  }
  if (ctx->Done()) logger_->Debug("Message reader loop stopped: context cancelled");
  messages_->Close();
  recycler.Close();
}

void SubprocessCLITransport::readStderr(base::UniqueFd fd, int wake_fd) {
  if (!fd) return;
  base::UniqueFd file;
  if (options_ && options_->StderrLogFile) {
    std::string path = *options_->StderrLogFile;
    if (path.empty()) {
      auto home = base::HomeDir();
      path = fmt::format("{}/.claude/agents_server/cli_stderr.log", home ? *home : std::string());
    }
    const std::string dir = DirName(path);
    if (base::Status made = base::MkdirAll(dir, kStderrLogDirMode); !made) {
      Notice(fmt::format("[SDK] Failed to create stderr log directory {}: {}\nStderr file logging disabled. To fix, "
                         "create directory:\n  mkdir -p {}\n",
                         dir, made.error().message(), dir));
    } else {
      file = base::UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kStderrLogFileMode));
      if (!file) {
        Notice(fmt::format(
            "[SDK] Failed to open stderr log file {}: {}\nStderr file logging disabled. Possible fixes:\n  1. Ensure "
            "directory exists: mkdir -p {}\n  2. Check file permissions: chmod 644 {}\n  3. Use custom path: "
            "opts.WithCustomStderrLogFile(\"/path/to/file.log\")\n",
            path, base::PathError("open", path, errno).message(), dir, path));
      } else {
        logger_->Debug("Stderr file logging enabled: {}", path);
      }
    }
  }

  // Lines the CLI wrote before the context ended are still handled: the last words of a
  // CLI that exits at once (such as a conversation it cannot find) must not be lost to the
  // close that follows. The reader stops at the first moment the pipe holds nothing more.
  JSONLineReader reader(fd.get(), maxBufferSize(), wake_fd, JSONLineReader::OnWake::kDrain);
  for (;;) {
    auto line = reader.ReadLine();
    if (!line) {
      if (IsLineTooLong(line.error())) {
        const auto* detail = base::FindDetail<LineTooLongError>(line.error());
        logger_->Warning("Dropped a {}-byte line from CLI stderr: it exceeds the {}-byte limit", detail->Size,
                         detail->MaxSize);
        continue;
      }
      break;
    }
    if (line->empty()) continue;
    const std::string text(*line);
    if (file) {
      const std::string entry = fmt::format("[Claude CLI stderr]: {}\n", text);
      std::string_view rest = entry;
      while (!rest.empty()) {
        ssize_t n = ::write(file.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    if (options_ && options_->Stderr) options_->Stderr(text);
    parseStderrError(text);
  }
  // Plain appends while the CLI runs (a sync per line would pace a verbose CLI at the
  // disk's speed); the whole log reaches the disk once, when the CLI is done.
  if (file) ::fsync(file.get());
}

void SubprocessCLITransport::parseStderrError(std::string_view line) {
  const auto at = line.find(kSessionNotFoundMarker);
  if (at == std::string_view::npos) return;
  std::string_view rest = line.substr(at + kSessionNotFoundMarker.size());
  while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && IsSpace(rest.back())) rest.remove_suffix(1);
  if (rest.empty()) return;
  std::size_t end = 0;
  while (end < rest.size() && !IsSpace(rest[end])) ++end;
  const std::string session_id(rest.substr(0, end));
  OnError(types::NewSessionNotFoundError(session_id, std::string(kSessionNotFoundMessage)));
  logger_->Error("Claude session not found: {}", session_id);
}

base::Status SubprocessCLITransport::Write(const base::ContextPtr&, std::string_view data) {
  std::lock_guard lock(mu_);
  if (!ready_) return types::NewCLIConnectionError("transport is not ready for writing");
  if (!writer_) return types::NewCLIConnectionError("stdin writer not initialized");
  logger_->Debug("Sending message to CLI stdin");
  if (base::Status written = writer_->WriteLine(data); !written) {
    ready_ = false;
    base::Error err = types::NewCLIConnectionError("failed to write to subprocess stdin", written.error());
    err_ = err;
    logger_->Error("Failed to write to CLI stdin: {}", written.error().message());
    return err;
  }
  return base::OkStatus();
}

void SubprocessCLITransport::cancelEarly() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(cancel_mu_);
    cancel = early_cancel_;
  }
  cancel();
}

base::Status SubprocessCLITransport::Close(const base::ContextPtr& ctx) {
  // Ending the context first kills the child, so a Write blocked on a full stdin pipe lets
  // go of the lock.
  cancelEarly();
  base::Task out, err;
  base::Status result = base::OkStatus();
  {
    std::lock_guard lock(mu_);
    if (!cmd_ || closed_) return base::OkStatus();
    logger_->Debug("Closing CLI subprocess...");
    ready_ = false;
    if (cancel_) {
      (*cancel_)();
      cancel_.reset();
    }
    writer_.reset();  // closes stdin

    base::Process& process = cmd_->process;
    base::Result<base::ExitStatus> waited = ctx->Done() ? base::Result<base::ExitStatus>(ctx->Err().error())
                                                        : process.Wait(ctx);
    closed_ = true;
    if (!waited && ctx->Done()) {
      (void)process.Kill();
      (void)process.Wait();
      result = types::NewProcessError("subprocess did not exit gracefully, killed", 0);
    } else if (!waited) {
      result = types::NewProcessError("subprocess exited with error", 0, waited.error());
    } else if (!waited->success()) {
      // Ended by a signal: the kill that the close's own cancel sent, when that context ended.
      if (!waited->exited() && ctx_->Done()) {
        logger_->Debug("CLI subprocess stopped by close: {}", waited->ToString());
      } else {
        result = types::NewProcessError("subprocess exited with error", waited->exited() ? waited->code : -1);
      }
    }
    out = std::move(stdout_task_);
    err = std::move(stderr_task_);
  }
  // The readers stop with the context; they may be waiting for the lock in OnError.
  out.Join();
  err.Join();
  return result;
}

std::shared_ptr<MessageQueue> SubprocessCLITransport::ReadMessages(const base::ContextPtr&) { return messages_; }

std::optional<base::Error> SubprocessCLITransport::GetError() {
  std::lock_guard lock(mu_);
  return err_;
}

bool SubprocessCLITransport::IsReady() {
  std::lock_guard lock(mu_);
  return ready_;
}

void SubprocessCLITransport::OnError(const base::Error& err) {
  std::lock_guard lock(mu_);
  if (!err_) err_ = err;
}

int SubprocessCLITransport::PidForTesting() {
  std::lock_guard lock(mu_);
  return cmd_ ? cmd_->process.pid() : 0;
}

}  // namespace rezaza::sdk::claude::transport
