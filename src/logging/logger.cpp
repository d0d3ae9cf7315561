/*
 * Writes levelled log lines to files, offers them to live subscribers, and manages the one
 * process-wide logger. A message passes from Log to WriteLine, which writes and broadcasts under
 * the logger's lock; an error is then copied to the error file. Initialize builds the logger under
 * a state mutex and publishes it through an atomic pointer, so the package-level calls reach it
 * without that mutex. Until then they find a null pointer and fall back to empty results.
 */
#include "logging/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/os_error.h"
#include "base/time_value.h"
#include "base/try.h"
#include "logging/broadcaster.h"
#include "logging/plain_log.h"
#include "logging/project_logger.h"

namespace rezaza::logging {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarning:
      return "WARNING";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

Logger::Logger(Parts parts) : parts_(std::move(parts)) {}

Logger::~Logger() = default;

void Logger::Log(Level level, std::string_view message) {
  // Debug tests this before it formats; the test here covers direct calls of Log.
  if (level == Level::kDebug && !parts_.verbose) return;
  WriteLine(level, message);
  if (level != Level::kError || !parts_.error_log) return;
  // The copy for the error file is a second, separate hold of the lock.
  std::lock_guard lock(mu_);
  (void)parts_.error_log->Output(fmt::format("[ERROR] {}", message));
}

void Logger::WriteLine(Level level, std::string_view message) {
  // Without a main line writer the message is not broadcast either.
  if (!parts_.logger) return;
  std::lock_guard lock(mu_);
  (void)parts_.logger->Output(fmt::format("[{}] {}", LevelName(level), message));
  // The broadcaster's lock is taken while mu_ is held. Code that logged through this logger while
  // holding the broadcaster's lock would reverse the order and could deadlock.
  LogBroadcaster& broadcaster = GetBroadcaster();
  // Nothing is built or timed when nobody listens.
  if (broadcaster.HasSubscribers()) broadcaster.Broadcast(LevelName(level), message, "", base::Time::Now());
}

bool Logger::IsOpen() const { return parts_.file && parts_.file->IsOpen(); }

base::Status Logger::Close() {
  // Must come before the lock: Log takes mu_ itself, and a std::mutex cannot be locked twice by
  // one thread.
  Log(Level::kInfo, "Logger shutting down");
  std::lock_guard lock(mu_);
  base::Status first = base::OkStatus();
  for (const auto& file : {parts_.file, parts_.error_file}) {
    if (!file || !file->IsOpen()) continue;
    base::Status st = file->Close();
    // A failed close does not stop the loop, so the second file is closed too; only the first
    // error is kept.
    if (!st.ok() && first.ok()) first = std::move(st);
  }
  return first;
}

// Puts a pipe in the place of descriptor 2 and starts a thread that copies what arrives there to
// the file and to the saved former descriptor.
base::Status Logger::RedirectStderr() {
  auto file = RZ_TRY_WRAP(LogFile::Open(parts_.stderr_file), "failed to create stderr log file");
  // The former standard error keeps receiving everything, after the file.
  int previous = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  // The duplicate is numbered 3 or higher, so it cannot land on a standard descriptor that happens
  // to be closed.
  if (previous < 0) return base::Wrap(base::SyscallError("dup", errno), "failed to create pipe");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(previous);
    return base::Wrap(base::SyscallError("pipe", err), "failed to create pipe");
  }
  // dup2 leaves the new descriptor 2 inheritable, so children started with the program's
  // standard error write into the pipe as well.
  if (::dup2(fds[1], 2) < 0) {
    int err = errno;
    ::close(previous);
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Wrap(base::SyscallError("dup2", err), "failed to create pipe");
  }
  ::close(fds[1]);
  auto fan_out = std::make_shared<FanOutWriter>(
      std::vector<std::shared_ptr<Writer>>{file, std::make_shared<FdWriter>(previous, "/dev/stderr")});
  int read_fd = fds[0];
  // The thread captures the writer and the descriptor by value and not the Logger, so it never
  // touches the logger's members or its lock.
  stderr_copy_ = std::jthread([fan_out, read_fd] {
    char buf[16 * 1024];
    for (;;) {
      ssize_t n = ::read(read_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 means that every write end is closed, which cannot happen while this process's
      // descriptor 2, or a child's inherited copy, still refers to the pipe.
      if (n <= 0) break;
      (void)fan_out->Write(std::string_view(buf, static_cast<size_t>(n)));
    }
    ::close(read_fd);
  });
  Info("Stderr redirected to: {}", parts_.stderr_file);
  return base::OkStatus();
}

namespace {

struct ProcessLoggerState {
  std::mutex mu;  // Guards everything below; held for the whole first Initialize.
  bool initialized = false;
  // Loggers forgotten by ResetForTesting stay alive: other threads may still hold them.
  std::vector<std::unique_ptr<Logger>> loggers;
};

// The state is never freed. Destroying it would destroy the loggers, and a jthread's destructor
// joins its thread, which would wait on a standard-error copy that is still reading.
ProcessLoggerState& LoggerState() {
  static ProcessLoggerState* const state = new ProcessLoggerState();
  return *state;
}

// The release store in Initialize pairs with the acquire load in Get, so a thread that sees the
// pointer also sees the finished logger.
std::atomic<Logger*> g_process_logger{nullptr};

base::Result<std::unique_ptr<Logger>> newLogger(std::string_view dir, bool verbose) {
  RZ_TRY_WRAP(base::MkdirAll(dir, kLogDirMode), "failed to create log directory");
  Logger::Parts parts;
  parts.verbose = verbose;
  parts.log_file = base::JoinPath(dir, kLogFileName);
  parts.error_log_file = base::JoinPath(dir, kErrorLogFileName);
  parts.stderr_file = base::JoinPath(dir, kStderrFileName);
  parts.file = RZ_TRY_WRAP(LogFile::Open(parts.log_file), "failed to create log file");
  auto error_file = LogFile::Open(parts.error_log_file);
  // Handled by hand because the main file, already open, has to be closed before the error is
  // returned.
  if (!error_file.ok()) {
    (void)parts.file->Close();
    return base::Wrap(error_file.error(), "failed to create error log file");
  }
  parts.error_file = *error_file;
  parts.logger = std::make_shared<LineWriter>(parts.file, "", kShortFile);
  parts.error_log = std::make_shared<LineWriter>(parts.error_file, "", kShortFile);
  auto logger = std::make_unique<Logger>(std::move(parts));
  // These lines go through the new object directly; the package-level Info would drop them, since
  // the pointer is not published yet.
  logger->Info("Logger initialized (verbose={})", verbose);
  logger->Info("Log file: {}", logger->GetLogFilePath());
  logger->Info("Error log file: {}", logger->GetErrorLogFilePath());
  logger->Info("SDK stderr file: {}", logger->GetStderrFilePath());
  return logger;
}

}  // namespace

base::Result<Logger*> Initialize(std::string_view dir, bool verbose) {
  ProcessLoggerState& state = LoggerState();
  std::lock_guard lock(state.mu);
  if (state.initialized) return g_process_logger.load(std::memory_order_acquire);
  // Set before the attempt, so a failure is not retried: the first call returns the error, later
  // ones a null pointer without one.
  state.initialized = true;
  auto made = newLogger(dir, verbose);
  if (!made.ok()) return made.error();
  Logger* logger = made->get();
  // The vector owns the logger before the pointer is published. Growth of the vector moves only
  // the unique_ptrs, so the published address stays valid.
  state.loggers.push_back(std::move(*made));
  g_process_logger.store(logger, std::memory_order_release);
  return logger;
}

Logger* Get() { return g_process_logger.load(std::memory_order_acquire); }

std::string GetLogFilePath() {
  // The pointer is loaded once, so the null test and the call use the same logger even if
  // ResetForTesting runs in between.
  Logger* l = Get();
  return l != nullptr ? l->GetLogFilePath() : std::string();
}
std::string GetErrorLogFilePath() {
  Logger* l = Get();
  return l != nullptr ? l->GetErrorLogFilePath() : std::string();
}
std::string GetStderrFilePath() {
  Logger* l = Get();
  return l != nullptr ? l->GetStderrFilePath() : std::string();
}
bool IsVerbose() {
  Logger* l = Get();
  return l != nullptr && l->IsVerbose();
}
std::shared_ptr<Writer> StandardLogWriter() {
  Logger* l = Get();
  return l != nullptr ? l->StandardLogWriter() : nullptr;
}

base::Status RedirectStderr() {
  Logger* l = Get();
  if (l == nullptr) return base::Error("logger not initialized");
  return l->RedirectStderr();
}

void ConnectPlainLogger(bool verbose, bool quiet) {
  std::shared_ptr<Writer> file = StandardLogWriter();
  // A null writer selects standard error. Verbose on and quiet off gives that; verbose and quiet
  // both on give the log file.
  SetPlainOutput(verbose && !quiet ? nullptr : file);
}

void ResetForTesting() {
  // Project loggers go first, while the process-wide files they also write to are still open.
  internal::ResetProjectLoggersForTesting();
  ProcessLoggerState& state = LoggerState();
  std::lock_guard lock(state.mu);
  // The pointer is cleared before closing, so new package-level calls find no logger instead of
  // one being closed.
  Logger* logger = g_process_logger.exchange(nullptr, std::memory_order_acq_rel);
  if (logger != nullptr) (void)logger->Close();
  state.initialized = false;
}

}  // namespace rezaza::logging
