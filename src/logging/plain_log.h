// The process's plain line logger (Go's standard log package): lines with the local date
// and time in front ("2009/01/23 01:23:23 text"), by default on standard error. Server
// set-up points it at the main log file (Logger::StandardLogWriter) unless verbose mode is
// on and quiet mode is off. Components that take a line callback (the secret store's
// SetPlainLogger) are handed PlainLog. Safe from any thread.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "logging/line_writer.h"
#include "logging/writer.h"

namespace rezaza::logging {

// Writes one line (a line feed is added unless `line` ends with one). With kShortFile or
// kLongFile in the flags the position is the caller's.
void PlainLog(std::string_view line, std::source_location where = std::source_location::current());

// PlainLog of a {fmt} format.
template <class... Args>
void PlainLogf(fmt::format_string<Args...> format, Args&&... args) {
  PlainLog(fmt::format(format, std::forward<Args>(args)...));
}

// Where lines go from now on; nullptr restores standard error.
void SetPlainOutput(std::shared_ptr<Writer> out);
// Go's log.SetPrefix and log.SetFlags (LineFlags); the defaults are "" and kStdFlags.
void SetPlainPrefix(std::string prefix);
void SetPlainFlags(unsigned flags);

// The logger itself, for callers that need its getters.
LineWriter& PlainLogger();

}  // namespace rezaza::logging
