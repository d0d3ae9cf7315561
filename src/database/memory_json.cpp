/*
 * Writes a memory and a project's memory figures as JSON objects, naming each key by hand, so a
 * field added to either record stays out of the JSON until it gets its own line here.
 */
#include "database/memory.h"

#include "base/json_codec.h"

namespace rezaza::database {

void to_json(base::json::Value& j, const Memory& m) {
  namespace json = base::json;
  // Assigning a fresh object discards whatever j held before, so a reused value keeps no key of an
  // earlier memory.
  j = json::Value::object();
  json::Put(j, "id", m.ID);
  json::Put(j, "project_id", m.ProjectID);
  json::PutOmitEmpty(j, "area_id", m.AreaID);
  json::PutOmitEmpty(j, "session_id", m.SessionID);
  json::Put(j, "memory_type", m.MemoryType);
  json::Put(j, "title", m.Title);
  json::Put(j, "content", m.Content);
  // Tags is a string that itself holds array text, so a reader of this JSON has to parse the value
  // a second time to get the single tags.
  json::PutOmitEmpty(j, "tags", m.Tags);
  json::Put(j, "importance", m.Importance);
  json::Put(j, "is_pinned", m.IsPinned);
  json::Put(j, "is_archived", m.IsArchived);
  json::Put(j, "source", m.Source);
  json::Put(j, "access_count", m.AccessCount);
  json::PutOmitEmpty(j, "last_accessed_at", m.LastAccessedAt);
  json::Put(j, "created_at", m.CreatedAt);
  json::Put(j, "updated_at", m.UpdatedAt);
  json::Put(j, "created_by", m.CreatedBy);
  json::Put(j, "status", m.Status);
  json::PutOmitEmpty(j, "reviewed_by", m.ReviewedBy);
  json::PutOmitEmpty(j, "reviewed_at", m.ReviewedAt);
}

void to_json(base::json::Value& j, const MemoryStats& s) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "total_count", s.TotalCount);
  json::Put(j, "active_count", s.ActiveCount);
  json::Put(j, "archived_count", s.ArchivedCount);
  json::Put(j, "pinned_count", s.PinnedCount);
  json::Put(j, "pending_count", s.PendingCount);
  json::Put(j, "by_type", s.ByType);
  json::Put(j, "by_source", s.BySource);
}

}  // namespace rezaza::database
