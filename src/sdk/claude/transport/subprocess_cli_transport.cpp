#include "sdk/claude/transport/subprocess_cli_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/select.h"
#include "base/thread_heap.h"
#include "base/go_format.h"
#include "base/json.h"
#include "base/os_error.h"
#include "sdk/claude/transport/json_line_reader.h"
#include "sdk/claude/transport/message_feed.h"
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

// True when `fd` has input (or its end) waiting.
bool Readable(int fd) {
  pollfd p = {fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// A line that is valid JSON but no message the decoder knows (not an object, or a `type`
// or `subtype` that is not text) is handed on as a system message of its own kind rather
// than dropped; nullopt for a line that is not JSON.
std::optional<types::MessagePtr> UnknownMessage(std::string_view line) {
  types::Json doc = types::Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  auto msg = std::make_shared<types::SystemMessage>();
  if (doc.is_object()) {
    if (auto it = doc.find("type"); it != doc.end() && it->is_string()) {
      // A known type that failed to decode is a fault of its line, not an unknown form.
      return std::nullopt;
    }
    msg->Type = "unknown";
    msg->Data = types::JsonValue(std::move(doc));
  } else {
    msg->Type = "unknown";
    msg->Data = types::JsonValue(types::Json{{"value", std::move(doc)}});
  }
  return types::MessagePtr(std::move(msg));
}

// An eventfd that becomes readable when `ctx` ends, for poll.
class ContextWakeFd {
 public:
  explicit ContextWakeFd(const base::ContextPtr& ctx)
      : ctx_(ctx), fd_(std::make_shared<base::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {
    // The callback may run on another thread as this object goes: it keeps the fd alive.
    id_ = ctx_->OnDone([fd = fd_] {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd->get(), &one, sizeof one);
    });
  }
  ~ContextWakeFd() { ctx_->RemoveCallback(id_); }
  ContextWakeFd(const ContextWakeFd&) = delete;
  ContextWakeFd& operator=(const ContextWakeFd&) = delete;
  int fd() const { return fd_->get(); }

 private:
  base::ContextPtr ctx_;
  std::shared_ptr<base::UniqueFd> fd_;
  base::Context::CallbackId id_ = 0;
};

types::MessagePtr StreamError(base::Error err) {
  return std::make_shared<types::StreamErrorMessage>(std::move(err));
}

}  // namespace

// Hands messages to the transport's own queue when no sink is set: a full queue makes the
// reader wait (back-pressure to the CLI), never read ahead.
class SubprocessCLITransport::QueueSink final : public MessageSink {
 public:
  explicit QueueSink(MessageQueue& queue) : queue_(queue) {}
  // The transport's context: once it ended, what waits is dropped.
  void SetContext(base::ContextPtr ctx) {
    std::lock_guard lock(mu_);
    ctx_ = std::move(ctx);
  }
  bool Offer(types::MessagePtr& msg, std::size_t /*behind*/) override {
    if (Ended() || queue_.TrySend(std::move(msg)) || queue_.Closed()) {
      msg.reset();
      return true;
    }
    return false;
  }
  bool OfferFor(types::MessagePtr& msg, std::chrono::milliseconds timeout) override {
    base::ContextPtr ctx;
    {
      std::lock_guard lock(mu_);
      ctx = ctx_;
    }
    if (!ctx) return Offer(msg, 0);
    // The context is the first case: a fresh Select polls its cases in order, so when the
    // context has ended and the consumer made room at the same moment, the message is
    // dropped rather than queued after the end.
    base::Select select;
    select.Done(ctx);
    select.Send(queue_, msg);
    const int fired = select.WaitFor(timeout);
    if (fired == base::Select::kTimeout) return false;
    msg.reset();  // sent, or the queue or the context ended: dropped
    return true;
  }
  std::size_t ReadAhead() const override { return 1; }
  void End() override { queue_.Close(); }

 private:
  bool Ended() {
    std::lock_guard lock(mu_);
    return ctx_ && ctx_->Done();
  }

  MessageQueue& queue_;
  std::mutex mu_;  // Guards ctx_.
  base::ContextPtr ctx_;
};

// The child and what binds it to the transport's context: when that context ends, the
// child is killed at once and the wake descriptor tells the readers to stop.
struct SubprocessCLITransport::Child {
  base::Process process;
  base::UniqueFd wake;
  base::ContextPtr ctx;
  base::Context::CallbackId on_done = 0;
  std::atomic<bool> killed{false};  // by the end of the transport's context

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
      messages_(std::make_shared<MessageQueue>(kMessageQueueSize)),
      queue_sink_(std::make_shared<QueueSink>(*messages_)) {
  sink_ = queue_sink_;
  (void)write_token_.TrySend(0);
}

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

  auto mcp_config = writeMcpConfigLocked();
  if (!mcp_config) {
    logger_->Error("Failed to write the MCP configuration: {}", mcp_config.error().message());
    return types::NewCLIConnectionError("failed to write MCP config", mcp_config.error());
  }
  auto [ctx, cancel] = base::WithCancel(parent);
  const std::vector<std::string> args = buildCommandArgs(*mcp_config);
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
                              // A group of its own, so that ending the CLI ends the tools it
                              // started too, and a run killed mid-turn leaves a recorded
                              // group the next run can end.
                              .group = base::ProcessGroup::kNew});
  if (!spawned) {
    logger_->Error("Failed to start subprocess: {}", spawned.error().message());
    // Nothing is left behind: a later Connect starts from the beginning.
    cancel();
    mcp_config_.Remove();
    if (::access(cli_path_.c_str(), X_OK) != 0) {
      // No CLI there: the typed error callers test for, as the cause.
      return types::NewCLIConnectionError(
          "failed to start subprocess",
          types::NewCLINotFoundError(fmt::format("Claude Code not found at {}", cli_path_), spawned.error()));
    }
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
  base::UniqueFd stdin_fd = child->process.TakeStdin();
  // Writes wait for room in the pipe with poll, so that their context bounds them.
  (void)::fcntl(stdin_fd.get(), F_SETFL, ::fcntl(stdin_fd.get(), F_GETFL) | O_NONBLOCK);
  writer_ = std::make_shared<JSONLineWriter>(std::move(stdin_fd));

  // From here on the child lives no longer than the transport's context.
  child->ctx = ctx;
  child->on_done = ctx->OnDone([weak = std::weak_ptr<Child>(child)] {
    if (auto c = weak.lock()) {
      c->killed.store(true);
      (void)c->process.Kill();
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(c->wake.get(), &one, sizeof one);
    }
  });
  cmd_ = child;
  ctx_ = ctx;
  queue_sink_->SetContext(ctx);
  cancel_ = cancel;
  {
    std::lock_guard cancel_lock(cancel_mu_);
    early_cancel_ = cancel;
  }

  const int wake_fd = child->wake.get();
  stdout_task_ = base::Task([this, ctx, child, fd = std::move(stdout_fd), wake_fd]() mutable {
    messageReaderLoop(ctx, child, std::move(fd), wake_fd);
  });
  stderr_task_ = base::Task([this, fd = std::move(stderr_fd), wake_fd]() mutable {
    readStderr(std::move(fd), wake_fd);
  });

  ready_ = true;
  logger_->Debug("Transport ready for communication");
  return base::OkStatus();
}

void SubprocessCLITransport::messageReaderLoop(const base::ContextPtr& ctx, const std::shared_ptr<Child>& child,
                                               base::UniqueFd fd, int wake_fd) {
  logger_->Debug("Message reader loop started");
  base::ReserveThreadHeap();
  JSONLineReader reader(fd.get(), maxBufferSize(), wake_fd);
  std::weak_ptr<MessageSink> sink;
  {
    std::lock_guard lock(sink_mu_);
    sink = sink_;
  }
  // Messages of lines that were already buffered are handed on together, before the reader
  // would wait for more input: a consumer woken for the first finds the others queued, so a
  // fast stream costs one wake-up per burst rather than one per message.
  MessageFeed feed(sink);
  // Messages come back here to be destroyed on this thread (see message_recycler.cpp).
  MessageRecycler recycler;
  // Hands on what is held; waits for room while the held data may not grow or nothing
  // else can be read (control messages behind it are still read and routed).
  auto hand_on = [&] {
    feed.Flush(std::chrono::milliseconds(0));
    while (feed.holding() && !ctx->Done() &&
           (feed.full() || (!reader.HasBufferedLine() && !Readable(fd.get())))) {
      feed.Flush(kHeldMessageWait);
    }
  };
  bool output_ended = false;
  while (!ctx->Done()) {
    if (feed.holding() && (feed.held() >= kMessageQueueSize || !reader.HasBufferedLine())) hand_on();
    if (ctx->Done()) break;
    auto line = reader.ReadLine();
    if (!line) {
      const base::Error& err = line.error();
      if (IsLineTooLong(err)) {
        const auto* detail = base::FindDetail<LineTooLongError>(err);
        logger_->Warning(
            "Dropped a {}-byte message from CLI stdout: it exceeds the {}-byte limit (raise it with "
            "WithMaxBufferSize)",
            detail->Size, detail->MaxSize);
        // The dropped line may have been the turn's result: the turn ends with its error.
        feed.Push(StreamError(err));
        continue;
      }
      if (IsEndOfStream(err)) {
        logger_->Debug("Message reader loop stopped: EOF from CLI");
        output_ended = true;
        break;
      }
      if (IsReadCancelled(err)) continue;  // the context ended: the loop test stops
      logger_->Error("Failed to read from CLI stdout: {}", err.message());
      base::Error failed = types::NewJSONDecodeError("failed to read JSON line from subprocess", "", err);
      OnError(failed);
      feed.Push(StreamError(std::move(failed)));
      output_ended = true;
      break;
    }
    if (line->empty()) continue;
    // One line at a time, so that the allocator's per-thread cache takes what comes back.
    recycler.DestroyReturned();
    auto message = types::UnmarshalMessagePadded(*line, line->size() + JSONLineReader::kSpareBytes);
    if (!message) {
      if (auto unknown = UnknownMessage(*line)) {
        feed.Push(std::move(*unknown));
        continue;
      }
      logger_->Warning("Failed to parse message from CLI: {}", message.error().message());
      OnError(message.error());
      feed.Push(StreamError(message.error()));
      continue;
    }
    logger_->Debug("Received message from CLI: type={}", (*message)->GetMessageType());
    feed.Push(recycler.Adopt(std::move(*message), line->size()), line->size());
  }
  if (ctx->Done()) logger_->Debug("Message reader loop stopped: context cancelled");
  if (output_ended && !ctx->Done()) {
    if (auto died = deathError(child)) {
      // The death is the transport's error; what was recorded before (such as a
      // conversation the CLI could not find) stays in it as the cause.
      base::Error err = *died;
      {
        std::lock_guard lock(mu_);
        if (err_) err = types::NewProcessError(base::FindDetail<types::ProcessError>(*died)->Message,
                                               base::FindDetail<types::ProcessError>(*died)->ExitCode, err_);
        err_ = err;
      }
      feed.Push(StreamError(std::move(err)));
    }
  }
  feed.ControlEnded();
  while (feed.holding() && !ctx->Done()) feed.Flush(kHeldMessageWait);
  feed.End();
  messages_->Close();
  recycler.Close();
}

std::optional<base::Error> SubprocessCLITransport::deathError(const std::shared_ptr<Child>& child) {
  if (closing_.load()) return std::nullopt;
  auto status = child->process.WaitFor(kExitStatusWait);
  if (!status || status->success() || closing_.load() || child->killed.load()) return std::nullopt;
  // Its last words are on stderr; the stderr reader ends with the pipe.
  (void)stderr_done_.ReceiveFor(kExitStatusWait);
  std::string tail;
  {
    std::lock_guard lock(tail_mu_);
    for (const auto& l : stderr_tail_) tail.append(tail.empty() ? "" : "\n").append(l);
  }
  std::string text = fmt::format("subprocess exited with error: {}", status->ToString());
  if (!tail.empty()) text += fmt::format(" (stderr: {})", tail);
  logger_->Error("CLI subprocess ended: {}", text);
  return types::NewProcessError(std::move(text), status->exited() ? status->code : -1);
}

void SubprocessCLITransport::SetMessageSink(std::weak_ptr<MessageSink> sink) {
  std::lock_guard lock(sink_mu_);
  sink_ = std::move(sink);
}

void SubprocessCLITransport::readStderr(base::UniqueFd fd, int wake_fd) {
  struct Done {
    base::Channel<char>& ch;
    ~Done() { ch.Close(); }
  } done{stderr_done_};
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
    {
      std::lock_guard lock(tail_mu_);
      stderr_tail_.push_back(text);
      if (stderr_tail_.size() > kStderrTailLines) stderr_tail_.pop_front();
    }
    if (options_ && options_->Stderr) {
      try {
        options_->Stderr(text);
      } catch (const std::exception& e) {
        logger_->Error("Stderr callback failed: {}", e.what());
      } catch (...) {
        logger_->Error("Stderr callback failed");
      }
    }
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

base::Status SubprocessCLITransport::waitWritable(const base::ContextPtr& ctx, int fd) {
  std::shared_ptr<Child> child;
  {
    std::lock_guard lock(mu_);
    child = cmd_;
  }
  // The writer's context, and the end of the transport (Close, or its context), end the wait.
  ContextWakeFd ctx_wake(ctx);
  for (;;) {
    if (ctx->Done()) return ctx->Err().error();
    if (closing_.load() || !child) return types::NewCLIConnectionError("transport is closing");
    pollfd fds[3] = {{fd, POLLOUT, 0}, {child->wake.get(), POLLIN, 0}, {ctx_wake.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 3, static_cast<int>(kHeldMessageWait.count()));
    if (n < 0 && errno != EINTR) return base::SyscallError("poll", errno);
    if (n > 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) return base::OkStatus();
    if (n > 0 && fds[1].revents != 0) return types::NewCLIConnectionError("transport is closed");
  }
}

base::Status SubprocessCLITransport::Write(const base::ContextPtr& ctx, std::string_view data) {
  // One write at a time, waited for with the writer's own context and without mu_.
  auto token = write_token_.Receive(ctx);
  if (!token) return types::NewCLIConnectionError("failed to write to subprocess stdin", token.error());
  struct GiveBack {
    base::Channel<char>& ch;
    ~GiveBack() { (void)ch.TrySend(0); }
  } give_back{write_token_};
  std::shared_ptr<JSONLineWriter> writer;
  {
    std::lock_guard lock(mu_);
    if (!ready_) return types::NewCLIConnectionError("transport is not ready for writing");
    if (!writer_) return types::NewCLIConnectionError("stdin writer not initialized");
    writer = writer_;
  }
  logger_->Debug("Sending message to CLI stdin");
  const int fd = writer->fd();
  base::Status written = writer->WriteLine(data, [&] { return waitWritable(ctx, fd); });
  if (!written) {
    base::Error err = types::NewCLIConnectionError("failed to write to subprocess stdin", written.error());
    {
      std::lock_guard lock(mu_);
      // Part of the line may have gone out: what the CLI reads next would not be a line.
      ready_ = false;
      err_ = err;
    }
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
  std::shared_ptr<Child> child;
  {
    std::lock_guard lock(mu_);
    if (!cmd_ || closed_) return base::OkStatus();
    closed_ = true;
    child = cmd_;
    ready_ = false;
  }
  closing_.store(true);
  logger_->Debug("Closing CLI subprocess...");
  // A CLI that already ended did so on its own, and its status is the close's verdict. One
  // still running when the close begins ends because it was asked to (its input closed, or
  // a signal): whatever status it then exits with (1 after a turn that ended in an error,
  // 143 after SIGTERM) is its way of closing, not a failure.
  base::Process& process = child->process;
  const bool ended_before = process.exit_status().has_value() ||
                            process.WaitFor(std::chrono::milliseconds(0)).has_value();
  // Stdin first: the CLI ends its session (its hooks, its transcript) when its input ends.
  // A write still waiting for room gives up once it sees the close.
  {
    auto token = write_token_.Receive(ctx);
    std::shared_ptr<JSONLineWriter> writer;
    {
      std::lock_guard lock(mu_);
      writer = std::move(writer_);
    }
    writer.reset();  // closes stdin
    if (token) (void)write_token_.TrySend(0);
  }
  bool signalled = false;  // by this close
  auto wait_within = [&](std::chrono::milliseconds grace) -> std::optional<base::ExitStatus> {
    auto [wait_ctx, cancel] = base::WithTimeout(ctx, grace);
    auto status = process.Wait(wait_ctx);
    cancel();
    if (status) return *status;
    return std::nullopt;
  };
  std::optional<base::ExitStatus> status = wait_within(kCloseGrace);
  if (!status && !ctx->Done()) {
    logger_->Debug("CLI subprocess did not exit after its input ended; terminating it");
    signalled = process.Signal(SIGTERM).has_value();
    status = wait_within(kTerminateGrace);
  }
  base::Status result = base::OkStatus();
  if (!status) {
    (void)process.Kill();
    (void)process.Wait();
    if (ctx->Done()) {
      result = types::NewProcessError("subprocess did not exit gracefully, killed", 0);
    } else {
      logger_->Debug("CLI subprocess killed by close");
    }
  } else if (!status->success()) {
    if (!ended_before || ((signalled || child->killed.load()) && !status->exited())) {
      logger_->Debug("CLI subprocess stopped by close: {}", status->ToString());
    } else {
      result = types::NewProcessError("subprocess exited with error", status->exited() ? status->code : -1);
    }
  }
  // The child is gone: end the readers. The stderr reader first hands out what the pipe
  // still holds, an unterminated last line included.
  cancelEarly();
  base::Task out, err;
  {
    std::lock_guard lock(mu_);
    if (cancel_) {
      (*cancel_)();
      cancel_.reset();
    }
    out = std::move(stdout_task_);
    err = std::move(stderr_task_);
    mcp_config_.Remove();
  }
  out.Join();
  err.Join();
  return result;
}

base::Result<std::string> SubprocessCLITransport::writeMcpConfigLocked() {
  mcp_config_.Remove();
  if (!options_ || !options_->McpServers.has_value() || options_->McpServers.get().is_string()) return std::string();
  auto text = base::json::Marshal(options_->McpServers.get());
  if (!text) return text.error();
  auto folder = base::TempFolder::Make("rezaza-mcp-");
  if (!folder) return folder.error();
  auto path = folder->WriteFile("mcp-config.json", *text);
  if (!path) return path.error();
  mcp_config_ = std::move(*folder);
  return *path;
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
