/*
 * Joins prefix and text into one buffer, then passes it to the sink when one is set, else writes
 * it to standard error with a line feed added.
 */
#include "sdk/claude/log/logger.h"

#include <unistd.h>

#include <cerrno>

namespace rezaza::sdk::claude::log {

std::shared_ptr<Logger> Logger::ForTesting(bool verbose, Sink sink) {
  auto logger = std::make_shared<Logger>(verbose);
  logger->sink_ = std::move(sink);
  return logger;
}

void Logger::Write(std::string_view prefix, std::string_view text) const {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text);
  if (sink_) {
    sink_(line);
    return;
  }
  line.push_back('\n');
  // One write per line keeps lines of different threads apart.
  std::string_view rest = line;
  // A write may take only part of the line, so the loop drops the n bytes sent and goes on; an
  // interrupted call is retried, any other failure abandons the rest.
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::shared_ptr<Logger> NewLogger(bool verbose) { return std::make_shared<Logger>(verbose); }

}  // namespace rezaza::sdk::claude::log
