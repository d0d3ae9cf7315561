/*
 * Writes and reads the approvals in trusted_workspaces, one row per path. Values are matched by
 * position, so the columns in kUpsertTrust, the arguments in Upsert, kSelectTrustRecord and the
 * indexes in getRecord must change together.
 */
#include "workspacetrust/store.h"

#include "base/time_text.h"
#include "base/try.h"

namespace rezaza::workspacetrust {
namespace {

// ON CONFLICT needs a unique index or primary key on `path`. `excluded` is the row that was about
// to be inserted, so one statement both adds and renews.
constexpr std::string_view kUpsertTrust =
    "INSERT INTO trusted_workspaces (path, fingerprint, trusted_at, trusted_by, snapshot) "
    "VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT(path) DO UPDATE SET fingerprint = excluded.fingerprint, "
    "trusted_at = excluded.trusted_at, trusted_by = excluded.trusted_by, "
    "snapshot = excluded.snapshot";
constexpr std::size_t kRecordColumns = 5;

}  // namespace

base::Status Upsert(StatementExecutor& exec, std::string_view path, std::string_view fingerprint,
                    std::string_view trusted_by, const Inventory* inventory) {
  std::string snapshot;
  if (inventory != nullptr) {
    // A failed conversion leaves the snapshot empty and the approval is still stored.
    if (auto json = MarshalInventory(*inventory)) snapshot = std::move(*json);
  }
  const std::string args[] = {std::string(path), std::string(fingerprint),
                              base::FormatStoredTime(base::Time::Now().UTC()),
                              std::string(trusted_by), std::move(snapshot)};
  return exec.Exec(kUpsertTrust, args);
}

namespace internal {

base::Result<std::optional<Record>> getRecord(TrustDatabase& db, std::string_view path) {
  const std::string args[] = {std::string(path)};
  std::optional<std::vector<std::string>> row = RZ_TRY(db.QueryRow(kSelectTrustRecord, args));
  // No row is a normal answer, not an error.
  if (!row) return std::optional<Record>();
  // Guards the fixed indexes 0 to 4 below.
  if (row->size() != kRecordColumns) {
    return base::Errorf("trusted_workspaces row has {} columns, want {}", row->size(), kRecordColumns);
  }
  std::vector<std::string>& r = *row;
  return std::optional<Record>(Record{.Path = std::move(r[0]),
                                      .Fingerprint = std::move(r[1]),
                                      .TrustedAt = base::ParseStoredTime(r[2]),
                                      .TrustedBy = std::move(r[3]),
                                      .Snapshot = std::move(r[4])});
}

}  // namespace internal
}  // namespace rezaza::workspacetrust
