// The rows of the `trusted_workspaces` table: which folders a user approved, with the
// fingerprint of their configuration at that moment. This component does not link the
// database; callers hand it a statement executor (the pool, or an open transaction).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time_value.h"
#include "workspacetrust/inventory.h"

namespace rezaza::workspacetrust {

// Runs one statement with text values bound to its positional `?` parameters. The caller
// decides where it runs (a pool, an open transaction).
class StatementExecutor {
 public:
  virtual ~StatementExecutor() = default;
  virtual base::Status Exec(std::string_view sql, std::span<const std::string> args) = 0;
};

// The database handle the trust checker reads and writes through. Implementations are
// safe from any thread.
class TrustDatabase : public StatementExecutor {
 public:
  // The first row of a one-statement query, each column as text (NULL as empty text);
  // nullopt when the query gives no row.
  virtual base::Result<std::optional<std::vector<std::string>>> QueryRow(std::string_view sql,
                                                                         std::span<const std::string> args) = 0;
};

// One approval.
struct Record {
  std::string Path;         // `path`: the canonical folder path
  std::string Fingerprint;  // `fingerprint`: "v2:" + 64 hex digits, or 64 hex digits of the earlier scheme
  base::Time TrustedAt;     // `trusted_at`: when the row was last written
  std::string TrustedBy;    // `trusted_by`: the approving user, or "grandfathered"
  std::string Snapshot;     // `snapshot`: the inventory's JSON at approval time, or empty
};

// Inserts the trust record of `path`, or replaces the fingerprint, time, trusted-by text and
// snapshot of the record already there. The time is the current time in UTC, stored as
// text; the snapshot is `inventory` as JSON, or empty text when it is null or cannot be
// serialised. Returns the statement's error unchanged.
base::Status Upsert(StatementExecutor& exec, std::string_view path, std::string_view fingerprint,
                    std::string_view trusted_by, const Inventory* inventory);

namespace internal {

// The statements the checker runs, for implementations and tests of TrustDatabase.
inline constexpr std::string_view kSelectTrustRecord =
    "SELECT path, fingerprint, trusted_at, trusted_by, snapshot FROM trusted_workspaces WHERE path = ?";
inline constexpr std::string_view kDeleteTrustRecord = "DELETE FROM trusted_workspaces WHERE path = ?";

// The record of `path`; nullopt when there is none. Errors: the database's.
base::Result<std::optional<Record>> getRecord(TrustDatabase& db, std::string_view path);

}  // namespace internal
}  // namespace rezaza::workspacetrust
