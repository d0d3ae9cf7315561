// The soft-reset baseline of the analytics totals: the totals at the moment of a reset,
// subtracted from every later total. Kept in memory and in `.analytics_reset` in the agent
// configuration directory, so that it survives restarts.
//
// Threads: safe from any thread. One reader-writer lock guards the baseline and the file:
// loading, setting and clearing write, the rest read. Nothing else is locked or called
// under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "base/rw_mutex.h"
#include "base/time_value.h"

namespace rezaza::analytics {

inline constexpr std::string_view kResetFileName = ".analytics_reset";

struct ResetPoint {
  static constexpr std::string_view kJsonTypeName = "analytics.ResetPoint";

  base::Time Timestamp;              // "timestamp"
  std::int64_t TokenDelta = 0;       // "tokenDelta"
  std::int64_t ConversationDelta = 0;  // "conversationDelta"
  std::string Reason;                // "reason"
};

class ResetTracker {
 public:
  // Loads an existing file; a corrupt one is reported once on standard output
  // ("Warning: Failed to parse reset point: ...") and treated as no baseline.
  explicit ResetTracker(std::string claude_dir);

  // A new baseline stamped now, written to the file (mode 0644). It applies in memory even
  // when the write fails: "failed to marshal reset point: %w", "failed to write reset
  // file: %w".
  base::Status SetResetPoint(std::int64_t token_delta, std::int64_t conversation_delta, std::string reason);
  std::optional<ResetPoint> GetResetPoint() const;
  // The totals less the baseline, each at least 0; unchanged without one.
  std::pair<std::int64_t, std::int64_t> ApplyDelta(std::int64_t tokens, std::int64_t conversations) const;
  // Forgets the baseline, then deletes the file (a missing file is fine):
  // "failed to remove reset file: %w".
  base::Status ClearResetPoint();
  bool HasResetPoint() const;

  const std::string& path() const { return path_; }

 private:
  void loadResetPoint();
  base::Status saveResetPoint();

  const std::string claude_dir_;
  const std::string path_;
  mutable base::RWMutex mu_;  // Guards point_ and the file.
  std::optional<ResetPoint> point_;
};

}  // namespace rezaza::analytics
