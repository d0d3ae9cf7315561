/*
 * Keeps detection results in a map bounded in both age and number. Reading never removes anything;
 * clean-up happens only when a store finds the map full, so expired entries may stay in memory but
 * are not returned.
 */
#include "areas/detection_cache.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/json_codec.h"

namespace rezaza::database::areas {

// At least one slot is kept, so a full map is never empty and Set has an entry to evict.
DetectionCache::DetectionCache(Clock::duration ttl, std::size_t max_entries, Clock::time_point (*now)())
    : ttl_(ttl), max_entries_(std::max<std::size_t>(max_entries, 1)), now_(now) {}

std::optional<DetectionCacheEntry> DetectionCache::Get(const std::string& project_path) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(project_path);
  // An age equal to the lifetime still counts: with 60 s, an entry is served at 60 s and refused
  // just after.
  if (it == entries_.end() || now_() - it->second.CachedAt > it->second.TTL) return std::nullopt;
  // Returns a copy, made under the lock, so a later Set cannot change what the caller holds.
  return it->second;
}

void DetectionCache::Set(const std::string& project_path, DetectionCacheEntry entry) {
  const auto now = now_();
  std::unique_lock lock(mu_);
  if (entries_.size() >= max_entries_) {
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.CachedAt > kv.second.TTL; });
    if (entries_.size() >= max_entries_) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.CachedAt < b.second.CachedAt;
      });
      entries_.erase(oldest);
    }
  }
  // Overwrites whatever time and lifetime the caller put into the entry.
  entry.CachedAt = now;
  entry.TTL = ttl_;
  entries_.insert_or_assign(project_path, std::move(entry));
}

void to_json(base::json::Value& j, const DetectionHint& hint) {
  j = base::json::Value::object();
  base::json::Put(j, "reason", hint.Reason);
  base::json::Put(j, "confidence", hint.Confidence);
  base::json::Put(j, "matched_pattern", hint.MatchedPattern);
  base::json::PutOmitEmpty(j, "example_file", hint.ExampleFile);
}

std::size_t DetectionCache::SizeForTesting() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

}  // namespace rezaza::database::areas
