/*
 * Builds a main and an error line writer for each project and keeps the finished loggers in one
 * mutex-guarded map. Creation looks up, builds and registers under a single lock, then announces
 * the logger once the lock is free. Closing takes the entry out under the lock and closes the
 * logger outside it. Whether lines also reach the process-wide files is settled once, while the
 * logger is built.
 */
#include "logging/project_logger.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/error.h"
#include "base/files.h"
#include "base/try.h"

namespace rezaza::logging {
namespace {

// std::less<> lets find take a string_view directly; only insertion needs an owned key.
struct ProjectRegistry {
  std::mutex mu;  // Guards loggers; held while a new logger is built, so a name gets one.
  std::map<std::string, std::shared_ptr<Logger>, std::less<>> loggers;
};

// Never destroyed, so loggers can still be looked up while other statics are torn down at exit.
ProjectRegistry& Registry() {
  static ProjectRegistry* const registry = new ProjectRegistry();
  return *registry;
}

// The project's file alone, or the project's file and then the process-wide one while the
// process-wide logger exists and that file is open.
std::shared_ptr<Writer> WithProcessFile(std::shared_ptr<LogFile> own, const std::shared_ptr<LogFile>& shared) {
  // Openness is checked only here. A process file closed later stays a target and its writes fail,
  // but `own` comes first and still gets its bytes.
  if (!shared || !shared->IsOpen()) return own;
  return std::make_shared<FanOutWriter>(std::vector<std::shared_ptr<Writer>>{std::move(own), shared});
}

base::Result<std::shared_ptr<Logger>> newProjectLogger(std::string_view name, std::string_view kind,
                                                       std::string_view base_dir, bool verbose) {
  const std::string dir = base::JoinPath(base_dir, kind);
  RZ_TRY_WRAP(base::MkdirAll(dir, kLogDirMode), "failed to create project log directory");
  Logger::Parts parts;
  parts.verbose = verbose;
  parts.log_file = base::JoinPath(dir, fmt::format("{}.log", name));
  parts.error_log_file = base::JoinPath(dir, fmt::format("{}_errors.log", name));
  parts.file = RZ_TRY_WRAP(LogFile::Open(parts.log_file), "failed to create project log file");
  auto error_file = LogFile::Open(parts.error_log_file);
  // Handled by hand rather than with RZ_TRY_WRAP, because the main file opened above is closed
  // first. The result of that close is dropped in favour of the open error.
  if (!error_file.ok()) {
    (void)parts.file->Close();
    return base::Wrap(error_file.error(), "failed to create project error log file");
  }
  parts.error_file = *error_file;

  std::shared_ptr<LogFile> process_file;
  std::shared_ptr<LogFile> process_error_file;
  // Without a process-wide logger both pointers stay null and the project writes to its own files
  // alone, even if such a logger is set up later.
  if (Logger* process = Get()) {
    process_file = process->MainFile();
    process_error_file = process->ErrorFile();
  }
  const std::string prefix = fmt::format("[{}] ", name);
  parts.logger = std::make_shared<LineWriter>(WithProcessFile(parts.file, process_file), prefix, kShortFile);
  parts.error_log =
      std::make_shared<LineWriter>(WithProcessFile(parts.error_file, process_error_file), prefix, kShortFile);
  return std::make_shared<Logger>(std::move(parts));
}

}  // namespace

base::Result<std::shared_ptr<Logger>> CreateProjectLogger(std::string_view name, std::string_view kind,
                                                          std::string_view base_dir, bool verbose) {
  std::shared_ptr<Logger> logger;
  {
    ProjectRegistry& registry = Registry();
    std::lock_guard lock(registry.mu);
    if (auto it = registry.loggers.find(name); it != registry.loggers.end()) return it->second;
    // A failure returns before anything is registered, so a later call with the same name tries
    // again from the start.
    logger = RZ_TRY(newProjectLogger(name, kind, base_dir, verbose));
    registry.loggers.insert_or_assign(std::string(name), logger);
  }
  // Written after the lock is released, so this file output does not hold up other registry calls.
  // Another thread may already have found the logger and written lines before these.
  logger->Info("Project logger initialized for {} (type={}, verbose={})", name, kind, verbose);
  logger->Info("Project log file: {}", logger->GetLogFilePath());
  logger->Info("Project error log file: {}", logger->GetErrorLogFilePath());
  return logger;
}

std::shared_ptr<Logger> GetProjectLogger(std::string_view name) {
  ProjectRegistry& registry = Registry();
  std::lock_guard lock(registry.mu);
  auto it = registry.loggers.find(name);
  return it != registry.loggers.end() ? it->second : nullptr;
}

base::Status CloseProjectLogger(std::string_view name) {
  std::shared_ptr<Logger> logger;
  {
    ProjectRegistry& registry = Registry();
    std::lock_guard lock(registry.mu);
    auto it = registry.loggers.find(name);
    if (it == registry.loggers.end()) return base::OkStatus();
    logger = std::move(it->second);
    // The entry goes before the close and stays gone even if the close fails; the name can then be
    // created anew.
    registry.loggers.erase(it);
  }
  return logger->Close();
}

namespace internal {
void ResetProjectLoggersForTesting() {
  std::map<std::string, std::shared_ptr<Logger>, std::less<>> old;
  {
    ProjectRegistry& registry = Registry();
    std::lock_guard lock(registry.mu);
    old.swap(registry.loggers);
  }
  for (auto& [name, logger] : old) (void)logger->Close();
}
}  // namespace internal

}  // namespace rezaza::logging
