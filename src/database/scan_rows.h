// Reading a whole query result into a list of records, as the repositories do.
//
//   auto rows = RZ_TRY_WRAP(pool.Query(kSelectProjects), "failed to get all projects");
//   return ScanAll<Project>(rows, scanProject, "failed to scan project",
//                           "failed to get all projects");
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "database/pool.h"

namespace rezaza::database {

// Reads every row of `rows` into a fresh T through `scan` (a callable taking the row and
// the record and returning a Status). A row that does not scan ends the list with
// "<scan_context>: <cause>" and no rows. An error that ends the iteration early is returned
// as well, never a shortened list: wrapped as "<iteration_context>: <cause>", or unchanged
// when `iteration_context` is empty.
template <class T, class ScanFn>
base::Result<std::vector<T>> ScanAll(Rows& rows, ScanFn&& scan, std::string_view scan_context,
                                     std::string_view iteration_context = {}) {
  std::vector<T> out;
  for (const RowReader& row : rows) {
    T item{};
    if (base::Status st = scan(row, item); !st.ok()) {
      return base::Wrap(std::move(st).error(), scan_context);
    }
    out.push_back(std::move(item));
  }
  if (base::Status st = rows.Err(); !st.ok()) {
    if (iteration_context.empty()) return std::move(st).error();
    return base::Wrap(std::move(st).error(), iteration_context);
  }
  return out;
}

}  // namespace rezaza::database
