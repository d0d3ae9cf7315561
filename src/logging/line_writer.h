// A plain line logger after Go's log.Logger: each line is a prefix, an optional date and
// time, an optional source position and the text, handed to its Writer in one write call.
#pragma once

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "base/result.h"
#include "logging/writer.h"

namespace rezaza::logging {

// Go's log flags.
enum LineFlags : unsigned {
  kDate = 1,           // local date: 2009/01/23
  kTime = 2,           // local time: 01:23:23
  kMicroseconds = 4,   // 01:23:23.123123 (implies kTime)
  kLongFile = 8,       // full source file name and line: /a/b/c.cpp:23
  kShortFile = 16,     // last element of the file name and line: c.cpp:23 (wins over kLongFile)
  kUTC = 32,           // date and time in UTC instead of the local zone
  kMsgPrefix = 64,     // the prefix stands just before the text instead of at the line start
  kStdFlags = kDate | kTime,
};

// Safe from any thread: a line is built and written under the writer's own lock, so lines
// of one LineWriter never interleave.
class LineWriter {
 public:
  LineWriter(std::shared_ptr<Writer> out, std::string prefix, unsigned flags);

  // Writes one line: the prefix, the date and time the flags ask for (each followed by a
  // blank), "file:line: " of `where` when a file flag is set, then `text` and a line feed
  // unless `text` ends with one. `where` defaults to the statement that calls Output.
  // Returns the Writer's error (loggers ignore it).
  base::Status Output(std::string_view text, std::source_location where = std::source_location::current());

  void SetOutput(std::shared_ptr<Writer> out);
  void SetPrefix(std::string prefix);
  void SetFlags(unsigned flags);
  std::string Prefix() const;
  unsigned Flags() const;
  std::shared_ptr<Writer> OutputWriter() const;

 private:
  mutable std::mutex mu_;  // Guards everything below.
  std::shared_ptr<Writer> out_;
  std::string prefix_;
  unsigned flags_;
};

// The last element of a source file name ("/src/logging/logger.cpp" -> "logger.cpp").
std::string_view ShortFileName(std::string_view file);

}  // namespace rezaza::logging
