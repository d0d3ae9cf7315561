// An optional cache of area-detection results per project folder, with a fixed lifetime per
// entry and a fixed capacity. Safe for use by several threads at once: `Get` takes the lock
// shared, `Set` exclusively (its clean-up, eviction and store happen under it).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "areas/area_detector.h"

namespace rezaza::database::areas {

// Why an area was proposed, kept in a cached entry when hints are asked for.
struct DetectionHint {
  std::string Reason;          // "reason"
  double Confidence = 0;       // "confidence"
  std::string MatchedPattern;  // "matched_pattern"
  std::string ExampleFile;     // "example_file", omitted when empty (never filled)

  bool operator==(const DetectionHint&) const = default;
};
void to_json(base::json::Value& j, const DetectionHint& hint);

struct DetectionCacheEntry {
  using Clock = std::chrono::system_clock;

  std::vector<DetectedArea> DetectedAreas;
  std::string ProjectType;
  std::map<std::string, DetectionHint> Hints;  // by area name
  Clock::time_point CachedAt;
  Clock::duration TTL{};
};

class DetectionCache {
 public:
  using Clock = DetectionCacheEntry::Clock;

  // `max_entries` of at least 1. `now` is the clock (a seam for tests).
  DetectionCache(Clock::duration ttl, std::size_t max_entries, Clock::time_point (*now)() = &Clock::now);

  // The entry stored for `project_path` while its age is at most its lifetime, else none
  // (an expired entry stays until a `Set` needs the room).
  std::optional<DetectionCacheEntry> Get(const std::string& project_path) const;

  // Stores `entry` under `project_path` with the cache's lifetime and the current time.
  // When the cache is full, expired entries go first, then the oldest one.
  void Set(const std::string& project_path, DetectionCacheEntry entry);

  std::size_t SizeForTesting() const;

 private:
  const Clock::duration ttl_;
  const std::size_t max_entries_;
  Clock::time_point (*const now_)();

  mutable std::shared_mutex mu_;  // Guards everything below.
  std::map<std::string, DetectionCacheEntry> entries_;
};

}  // namespace rezaza::database::areas
