// Per-project loggers (the site generator's): each writes its own "<name>.log" and
// "<name>_errors.log" in <baseDir>/<kind>, and every line also to the process-wide logger's
// files, each line starting with "[name] ". Kept in a process-wide registry by name; safe
// from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "logging/logger.h"

namespace rezaza::logging {

// The registered logger of `name` when there is one (whatever the other arguments);
// otherwise a new one, registered and announced with three INFO lines. Errors:
// "failed to create project log directory: %w", "failed to create project log file: %w",
// "failed to create project error log file: %w".
base::Result<std::shared_ptr<Logger>> CreateProjectLogger(std::string_view name, std::string_view kind,
                                                          std::string_view base_dir, bool verbose);

// The registered logger of `name`, or nullptr.
std::shared_ptr<Logger> GetProjectLogger(std::string_view name);

// Unregisters `name` and closes its logger (Logger::Close); an unknown name is no error.
base::Status CloseProjectLogger(std::string_view name);

namespace internal {
void ResetProjectLoggersForTesting();
}  // namespace internal

}  // namespace rezaza::logging
