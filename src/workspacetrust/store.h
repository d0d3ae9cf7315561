// Writing trust records into the `trusted_workspaces` table.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "workspacetrust/inventory.h"

namespace rezaza::workspacetrust {

// Runs one statement with text values bound to its positional `?` parameters. The caller
// decides where it runs (a pool, an open transaction).
class StatementExecutor {
 public:
  virtual ~StatementExecutor() = default;
  virtual base::Status Exec(std::string_view sql, std::span<const std::string> args) = 0;
};

// Inserts the trust record of `path`, or replaces the fingerprint, time, trusted-by text and
// snapshot of the record already there. The time is the current time in UTC, stored as
// text; the snapshot is `inventory` as JSON, or empty text when it is null or cannot be
// serialised. Returns the statement's error unchanged.
base::Status Upsert(StatementExecutor& exec, std::string_view path, std::string_view fingerprint,
                    std::string_view trusted_by, const Inventory* inventory);

}  // namespace rezaza::workspacetrust
