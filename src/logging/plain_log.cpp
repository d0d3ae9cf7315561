#include "logging/plain_log.h"

namespace rezaza::logging {

LineWriter& PlainLogger() {
  // Never destroyed, so lines written while the process exits still find it.
  static LineWriter* const plain = new LineWriter(StandardError(), "", kStdFlags);
  return *plain;
}

void PlainLog(std::string_view line, std::source_location where) {
  (void)PlainLogger().Output(line, where);
}

void SetPlainOutput(std::shared_ptr<Writer> out) {
  PlainLogger().SetOutput(out ? std::move(out) : StandardError());
}

void SetPlainPrefix(std::string prefix) { PlainLogger().SetPrefix(std::move(prefix)); }
void SetPlainFlags(unsigned flags) { PlainLogger().SetFlags(flags); }

}  // namespace rezaza::logging
