// Reading query results into records, as the repositories do: a whole result into a list, and
// the row of a single-row read into one record (required, or absent without error).
// Internal to src/database.
//
//   auto rows = RZ_TRY_WRAP(pool.Query(kSelectProjects), "failed to get all projects");
//   return ScanAll<Project>(rows, scanProject, "failed to scan project",
//                           "failed to get all projects");
//   auto one = RZ_TRY_WRAP(ScanOptionalRow<Skill>(pool.QueryRow(kSelectSkill, name), scanSkill),
//                          "failed to get skill");
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "database/sql/pool.h"
#include "database/sql/sql_error.h"

namespace rezaza::database::sql {

// Reads every row of `rows` into a fresh T through `scan` (a callable taking the row and
// the record and returning a Status). A row that does not scan ends the list with
// "<scan_context>: <cause>" and no rows. An error that ends the iteration early is returned
// as well, never a shortened list: wrapped as "<iteration_context>: <cause>". An empty
// context returns its error unchanged (the repositories that hand back the driver's errors).
template <class T, class ScanFn>
base::Result<std::vector<T>> ScanAll(Rows& rows, ScanFn&& scan, std::string_view scan_context = {},
                                     std::string_view iteration_context = {}) {
  std::vector<T> out;
  for (const RowReader& row : rows) {
    T item{};
    if (base::Status st = scan(row, item); !st.ok()) {
      if (scan_context.empty()) return std::move(st).error();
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

// The row of a single-row read that must find one, scanned into a T by `scan`. Errors of the
// read (the no-rows error included) and of the scan are returned unchanged.
template <class T, class ScanFn>
base::Result<T> ScanRow(base::Result<Row> row, ScanFn&& scan) {
  if (!row) return std::move(row).error();
  T item{};
  if (base::Status st = scan(*row, item); !st.ok()) return std::move(st).error();
  return item;
}

}  // namespace rezaza::database::sql
