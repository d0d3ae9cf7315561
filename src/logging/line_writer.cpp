/*
 * Builds a log line from the current prefix, flags and caller position, then passes it whole to
 * the Writer. One mutex guards the settings and is held from the first flag test until the write
 * returns. A setter called meanwhile therefore waits and takes effect with the next line.
 */
#include "logging/line_writer.h"

#include <fmt/format.h>

#include "base/time_value.h"

namespace rezaza::logging {

std::string_view ShortFileName(std::string_view file) {
  size_t slash = file.rfind('/');
  // The result points into the argument's characters and must not outlive them.
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

LineWriter::LineWriter(std::shared_ptr<Writer> out, std::string prefix, unsigned flags)
    : out_(std::move(out)), prefix_(std::move(prefix)), flags_(flags) {}

base::Status LineWriter::Output(std::string_view text, std::source_location where) {
  std::lock_guard lock(mu_);
  std::string line;
  line.reserve(prefix_.size() + text.size() + 64);
  if ((flags_ & kMsgPrefix) == 0) line += prefix_;
  if ((flags_ & (kDate | kTime | kMicroseconds)) != 0) {
    base::Time now = base::Time::Now();
    if ((flags_ & kUTC) != 0) now = now.UTC();
    base::CivilTime c = now.Civil();
    if ((flags_ & kDate) != 0) fmt::format_to(std::back_inserter(line), "{:04}/{:02}/{:02} ", c.year, c.month, c.day);
    if ((flags_ & (kTime | kMicroseconds)) != 0) {
      fmt::format_to(std::back_inserter(line), "{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
      // The division cuts off rather than rounds: 123456789 nanoseconds print as .123456.
      if ((flags_ & kMicroseconds) != 0) fmt::format_to(std::back_inserter(line), ".{:06}", c.nanosecond / 1000);
      line.push_back(' ');
    }
  }
  if ((flags_ & (kShortFile | kLongFile)) != 0) {
    std::string_view file = where.file_name();
    // With both file flags set the short name replaces the full one, which is how kShortFile wins.
    if ((flags_ & kShortFile) != 0) file = ShortFileName(file);
    fmt::format_to(std::back_inserter(line), "{}:{}: ", file, where.line());
  }
  if ((flags_ & kMsgPrefix) != 0) line += prefix_;
  line += text;
  // The empty test must come first, because back() on an empty view is undefined.
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  // Without a Writer the line is dropped and the call still succeeds.
  if (!out_) return base::OkStatus();
  return out_->Write(line);
}

void LineWriter::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}
void LineWriter::SetPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
}
void LineWriter::SetFlags(unsigned flags) {
  std::lock_guard lock(mu_);
  flags_ = flags;
}
std::string LineWriter::Prefix() const {
  std::lock_guard lock(mu_);
  return prefix_;
}
unsigned LineWriter::Flags() const {
  std::lock_guard lock(mu_);
  return flags_;
}
// The returned pointer shares ownership, so the Writer stays alive even if SetOutput replaces it.
std::shared_ptr<Writer> LineWriter::OutputWriter() const {
  std::lock_guard lock(mu_);
  return out_;
}

}  // namespace rezaza::logging
