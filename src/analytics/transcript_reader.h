// Reads one transcript (a file of JSON lines) through a fixed buffer and reduces its lines
// to what the state rules need: the number of lines that decode as a JSON object (or null)
// and the latest two by their "timestamp". Internal to the analytics engine.
//
// Each line is checked whole by simdjson's parser into buffers the reader keeps; a line it
// refuses (or one longer than its capacity) is decided by the project's own JSON reader,
// which follows Go's rules (invalid UTF-8, lone surrogates and deep nesting are accepted
// there), so the verdict is always the one Go's decoder would give.
//
// Threads: one reader per thread; readers are independent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time_value.h"

namespace rezaza::analytics {

// An instant without a zone (the zone lookup of base::Time costs a system call per value).
struct Instant {
  std::int64_t sec = -62135596800;  // base::Time's zero time
  std::int32_t nsec = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
  base::Time ToTime() const;
  static Instant From(const base::Time& t);
};

struct TranscriptScan {
  std::int64_t bytes = 0;     // every byte read
  std::int64_t messages = 0;  // lines counted
  std::string latest_role;
  Instant latest;
  Instant second_latest;  // meaningful when messages >= 2

  void Add(std::string_view role, Instant ts);
};

class TranscriptReader {
 public:
  TranscriptReader();
  ~TranscriptReader();
  TranscriptReader(const TranscriptReader&) = delete;
  TranscriptReader& operator=(const TranscriptReader&) = delete;

  // Reads `fd` to its end. Error: the read failure.
  base::Result<TranscriptScan> ReadFd(int fd);
  // The same over text in memory.
  TranscriptScan ReadText(std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// RFC 3339 with an optional fraction, as Go's time.Parse(time.RFC3339, ...) reads it.
bool ParseTimestamp(std::string_view text, Instant& out);

}  // namespace rezaza::analytics
