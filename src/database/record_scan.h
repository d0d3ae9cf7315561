// Scanning the row of a single-row read that may find nothing into a record, for the
// repositories of this folder.
#pragma once

#include <optional>
#include <utility>

#include "base/result.h"
#include "database/pool.h"
#include "database/sql_error.h"

namespace rezaza::database {

// The row of a single-row read scanned into a T by `scan` (row, record) -> Status; nothing
// when the read found no row. Every other error, of the read or the scan, is returned
// unchanged.
template <class T, class ScanFn>
base::Result<std::optional<T>> ScanOptionalRow(base::Result<Row> row, ScanFn&& scan) {
  if (!row) {
    if (IsNoRows(row.error())) return std::optional<T>();
    return std::move(row).error();
  }
  T item{};
  if (base::Status st = scan(*row, item); !st.ok()) return std::move(st).error();
  return std::optional<T>(std::move(item));
}

}  // namespace rezaza::database
