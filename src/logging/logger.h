// The program's own file logger. One process-wide Logger, made by Initialize, writes the
// diagnostic lines of every component at four levels to "rezaza.log", copies ERROR lines
// to "errors.log", can capture the process's standard error into "sdk_stderr.log", and
// offers every line to the subscribers of the process-wide LogBroadcaster. The rest of the
// program calls the package-level Debug/Info/Warning/Error below, which do nothing until
// Initialize has succeeded. Per-project loggers: project_logger.h.
//
// A file line reads "logger.cpp:NN: [LEVEL] message": the short source position of the
// logger's own write statement (the same for every line one statement writes), the level
// in square brackets, a blank and the message, with no date or time. Project loggers put
// "[name] " in front. Format texts are {fmt} formats.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "base/result.h"
#include "logging/line_writer.h"
#include "logging/writer.h"

namespace rezaza::logging {

enum class Level { kDebug, kInfo, kWarning, kError };
// "DEBUG", "INFO", "WARNING", "ERROR".
std::string_view LevelName(Level level);

inline constexpr std::string_view kLogFileName = "rezaza.log";
inline constexpr std::string_view kErrorLogFileName = "errors.log";
inline constexpr std::string_view kStderrFileName = "sdk_stderr.log";

// Safe from any thread: the lock serialises every line of this logger with its broadcast,
// so subscribers see one logger's lines in file order. Write errors are ignored; logging
// never fails its caller.
class Logger {
 public:
  // What a Logger writes to; made by Initialize and CreateProjectLogger.
  struct Parts {
    std::shared_ptr<LogFile> file;        // own main file
    std::shared_ptr<LogFile> error_file;  // own error file
    std::shared_ptr<LineWriter> logger;     // writes the main lines
    std::shared_ptr<LineWriter> error_log;  // writes the ERROR copies
    bool verbose = false;
    std::string log_file;
    std::string error_log_file;
    std::string stderr_file;  // empty for project loggers
  };
  explicit Logger(Parts parts);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  // DEBUG lines are written (and formatted) only in verbose mode.
  template <class... Args>
  void Debug(fmt::format_string<Args...> format, Args&&... args) {
    if (parts_.verbose) Log(Level::kDebug, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Info(fmt::format_string<Args...> format, Args&&... args) {
    Log(Level::kInfo, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Warning(fmt::format_string<Args...> format, Args&&... args) {
    Log(Level::kWarning, fmt::format(format, std::forward<Args>(args)...));
  }
  // One line in the main file and the broadcast, then "[ERROR] message" in the error file.
  template <class... Args>
  void Error(fmt::format_string<Args...> format, Args&&... args) {
    Log(Level::kError, fmt::format(format, std::forward<Args>(args)...));
  }
  // One already formatted message at `level`.
  void Log(Level level, std::string_view message);

  // The main log file as a Writer (for the plain line logger).
  std::shared_ptr<Writer> StandardLogWriter() const { return parts_.file; }
  // The logger's own two files (project loggers fan out to the process-wide ones).
  const std::shared_ptr<LogFile>& MainFile() const { return parts_.file; }
  const std::shared_ptr<LogFile>& ErrorFile() const { return parts_.error_file; }
  const std::string& GetLogFilePath() const { return parts_.log_file; }
  const std::string& GetErrorLogFilePath() const { return parts_.error_log_file; }
  const std::string& GetStderrFilePath() const { return parts_.stderr_file; }
  bool IsVerbose() const { return parts_.verbose; }
  // True while the logger's own main file is open (Close not yet called).
  bool IsOpen() const;

  // From now on everything written to the process's standard error (descriptor 2, so the
  // program's own writes and those of children started afterwards that inherit it) is
  // copied into GetStderrFilePath() and still passed on to the former standard error.
  // Lasts for the rest of the process. Errors: "failed to create stderr log file: %w",
  // "failed to create pipe: %w".
  base::Status RedirectStderr();

  // Writes "Logger shutting down", then closes the logger's own two files (never the
  // process-wide files a project logger also writes to); returns the first close error.
  base::Status Close();

 private:
  void WriteLine(Level level, std::string_view message);

  std::mutex mu_;  // Serialises lines and closing.
  Parts parts_;
  std::jthread stderr_copy_;  // the standard-error copy task; never ends once started
};

// The process-wide logger: only the first call does work (folder `dir` with mode 0755,
// "rezaza.log" and "errors.log" opened for appending, created 0600); every later call
// returns what the first made (nullptr when it failed) and no error, whatever its
// arguments. Errors: "failed to create log directory: %w", "failed to create log file: %w",
// "failed to create error log file: %w".
base::Result<Logger*> Initialize(std::string_view dir, bool verbose);

// The process-wide logger, or nullptr before Initialize succeeded.
Logger* Get();

// The package-level calls the program uses: forward to the process-wide logger, or do
// nothing (not even format) when there is none.
template <class... Args>
void Debug(fmt::format_string<Args...> format, Args&&... args) {
  if (Logger* l = Get()) l->Debug(format, std::forward<Args>(args)...);
}
template <class... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
  if (Logger* l = Get()) l->Info(format, std::forward<Args>(args)...);
}
template <class... Args>
void Warning(fmt::format_string<Args...> format, Args&&... args) {
  if (Logger* l = Get()) l->Warning(format, std::forward<Args>(args)...);
}
template <class... Args>
void Error(fmt::format_string<Args...> format, Args&&... args) {
  if (Logger* l = Get()) l->Error(format, std::forward<Args>(args)...);
}

// The process-wide logger's getters; "" / false / nullptr when there is none.
std::string GetLogFilePath();
std::string GetErrorLogFilePath();
std::string GetStderrFilePath();
bool IsVerbose();
std::shared_ptr<Writer> StandardLogWriter();
// Logger::RedirectStderr of the process-wide logger; "logger not initialized" without one.
base::Status RedirectStderr();

// Points the plain line logger (plain_log.h) at the process-wide logger's main file, or at
// standard error when `verbose` is on and `quiet` is off (or there is no logger yet).
void ConnectPlainLogger(bool verbose, bool quiet);

// Forgets the process-wide logger (its files are closed; the object stays alive for
// threads that still hold it) and every project logger, so that Initialize works again.
void ResetForTesting();

}  // namespace rezaza::logging
