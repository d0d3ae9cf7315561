// Reading a whole query result into a list of records for the repositories that return the
// driver's errors unwrapped (terminals, site projects and avatars). Internal to
// src/database.
#pragma once

#include <utility>
#include <vector>

#include "base/result.h"
#include "base/try.h"
#include "database/pool.h"

namespace rezaza::database {

// Reads every row of `rows` into a fresh T through `scan` (a callable taking the row and the
// record and returning a Status). A row that does not scan, or an error that ends the
// iteration, is returned as it is, and no rows.
template <class T, class ScanFn>
base::Result<std::vector<T>> ScanAllPlain(Rows& rows, ScanFn&& scan) {
  std::vector<T> out;
  for (const RowReader& row : rows) {
    T item{};
    RZ_TRY(scan(row, item));
    out.push_back(std::move(item));
  }
  RZ_TRY(rows.Err());
  return out;
}

}  // namespace rezaza::database
