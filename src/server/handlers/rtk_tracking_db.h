// Reading the rtk tool's tracking database: the totals and the latest commands of one
// window (commands since a time, optionally from one project folder). The database belongs
// to the tool, which may write it while we read: it is opened read-only, without the
// immutable flag (so SQLite's locks keep a half-written state from being read), with a short
// busy wait, per request.
//
// Threads: a TrackingDB is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time_value.h"

namespace rezaza::server::handlers {

// How long one statement waits for the tool's write lock before failing as busy. Waiting
// holds no lock, so it never delays the tool; only our answer.
inline constexpr std::chrono::milliseconds kTrackingDBBusyTimeout{1000};
// The most recent commands one answer lists.
inline constexpr int kRecentCommandLimit = 20;
// A command longer than this is shown cut, with "..." appended.
inline constexpr std::size_t kMaxShownCommandBytes = 200;

// Which commands count: `timestamp` (RFC 3339 text) not before `since`, and with a project
// folder only those whose `project_path` begins with it.
struct TrackingWindow {
  std::string since;           // RFC 3339, compared as text
  std::string project_prefix;  // empty: every folder
};

struct TrackingTotals {
  std::int64_t Commands = 0;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t SavedTokens = 0;
  double SavingsPct = 0;  // the mean of the commands' own percentages
  std::int64_t TotalTimeMs = 0;
};

struct TrackedCommand {
  base::Time Timestamp;     // the zero time when the stored text is no RFC 3339
  std::string OriginalCmd;  // cut as ShortenCommand does
  std::int64_t SavedTokens = 0;
  double SavingsPct = 0;
  std::int64_t ExecTimeMs = 0;  // 0 when not recorded
};

// `cmd` when it has at most 200 bytes; otherwise its first 197 bytes, less the start of a
// UTF-8 character that does not fit whole, followed by "...".
std::string ShortenCommand(std::string_view cmd);

// The GLOB pattern of the commands whose text begins with `prefix`: its pattern characters
// taken literally, then "*".
std::string GlobPrefixPattern(std::string_view prefix);

class TrackingDB {
 public:
  // Opens `path` read-only and checks that it is a readable database. The statements of the
  // connection stop when `ctx` ends.
  static base::Result<TrackingDB> Open(const std::string& path, base::ContextPtr ctx);
  TrackingDB(TrackingDB&&) noexcept;
  TrackingDB& operator=(TrackingDB&&) noexcept;
  ~TrackingDB();

  // The totals of the window; all 0 when it holds no command.
  base::Result<TrackingTotals> Totals(const TrackingWindow& window);
  // At most kRecentCommandLimit commands of the window, newest (highest id) first.
  base::Result<std::vector<TrackedCommand>> Recent(const TrackingWindow& window);

 private:
  struct Impl;
  explicit TrackingDB(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rezaza::server::handlers
