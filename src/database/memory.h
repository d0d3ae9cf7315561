// The records of the memories repository: a memory (a short piece of knowledge about one
// project that outlives the session that learnt it), the filter of a memory listing and the
// figures of a project's memories. JSON keys as sent to the UI and the agent tools; times
// as RFC 3339 text; an omitempty key is left out when the field is absent or empty.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time_value.h"

namespace rezaza::database {

// The kinds a memory may have, in the order in which messages list them; compared exactly,
// case included. The memory and review-queue routes and the agents' memory tools all check
// against this one table.
inline constexpr std::array<std::string_view, 7> kValidMemoryTypes = {
    "decision", "pattern", "gotcha", "preference", "architecture", "convention", "note"};

inline bool IsValidMemoryType(std::string_view type) {
  return std::find(kValidMemoryTypes.begin(), kValidMemoryTypes.end(), type) != kValidMemoryTypes.end();
}

// One row of `memories`.
struct Memory {
  std::string ID;                          // "id": a random UUID when created without one
  std::string ProjectID;                   // "project_id"
  std::optional<std::string> AreaID;       // "area_id", omitempty: absent = project-wide
  std::optional<std::string> SessionID;    // "session_id", omitempty
  // "memory_type": "decision", "pattern", "gotcha", "preference", "architecture",
  // "convention" or "note" (the table refuses any other).
  std::string MemoryType;
  std::string Title;                       // "title"
  std::string Content;                     // "content"
  std::string Tags;                        // "tags", omitempty: JSON array text, unchanged
  int Importance = 0;                      // "importance": callers use 1 to 10
  bool IsPinned = false;                   // "is_pinned"
  bool IsArchived = false;                 // "is_archived"
  std::string Source;                      // "source": "agent", "user" or "auto"
  std::int64_t AccessCount = 0;            // "access_count"
  std::optional<base::Time> LastAccessedAt;  // "last_accessed_at", omitempty
  base::Time CreatedAt;                    // "created_at"
  base::Time UpdatedAt;                    // "updated_at"
  std::string CreatedBy;                   // "created_by": "user", "api_key", "agent:<id>"
  std::string Status;                      // "status": "pending", "approved", "rejected"
  std::optional<std::string> ReviewedBy;   // "reviewed_by", omitempty
  std::optional<base::Time> ReviewedAt;    // "reviewed_at", omitempty

  bool operator==(const Memory&) const = default;
};

// The filter of GetMemories; no JSON form.
struct MemoryQuery {
  std::string ProjectID;             // always applied
  std::string AreaID;                // when not empty
  std::string MemoryType;            // when not empty
  std::vector<std::string> Tags;     // each must occur as a whole element of the row's tags
  std::optional<bool> Pinned;        // when present
  // Used only when IncludeArchived is false: present, rows whose flag equals it; absent,
  // unarchived rows only.
  std::optional<bool> Archived;
  bool IncludeArchived = false;      // archived and unarchived alike
  // When not empty: rows whose title or content contains it, ASCII case ignored; its own
  // "%" and "_" act as wildcards.
  std::string Search;
  std::vector<std::string> Statuses;  // when not empty: rows with one of these statuses
  int Limit = 0;                      // 100 when 0 or less
  int Offset = 0;                     // rows skipped when greater than 0
};

// Figures of one project's memories; computed, never stored.
struct MemoryStats {
  std::int64_t TotalCount = 0;                     // "total_count"
  std::int64_t ActiveCount = 0;                    // "active_count": unarchived
  std::int64_t ArchivedCount = 0;                  // "archived_count"
  std::int64_t PinnedCount = 0;                    // "pinned_count": pinned, unarchived
  std::int64_t PendingCount = 0;                   // "pending_count": pending, unarchived
  std::map<std::string, std::int64_t> ByType;      // "by_type": unarchived, per type
  std::map<std::string, std::int64_t> BySource;    // "by_source": unarchived, per source

  bool operator==(const MemoryStats&) const = default;
};

// JSON forms (memory_json.cpp).
void to_json(base::json::Value& j, const Memory& memory);
void to_json(base::json::Value& j, const MemoryStats& stats);

}  // namespace rezaza::database
