// The column list every read of `memories` selects, in the order of the Memory record, and
// the scan of one such row (internal to the memories repository).
#pragma once

#include "base/result.h"
#include "database/memory.h"
#include "database/sql/row.h"

namespace rezaza::database {

inline constexpr char kMemoryColumns[] =
    "id, project_id, area_id, session_id, memory_type, title, content, tags, importance, "
    "is_pinned, is_archived, source, access_count, last_accessed_at, created_at, updated_at, "
    "created_by, status, reviewed_by, reviewed_at";

base::Status ScanMemory(const sql::RowReader& row, Memory& m);

}  // namespace rezaza::database
