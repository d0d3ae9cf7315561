#include "workspacetrust/store.h"

#include "base/time_text.h"
#include "base/time_value.h"

namespace rezaza::workspacetrust {
namespace {

constexpr std::string_view kUpsertTrust =
    "INSERT INTO trusted_workspaces (path, fingerprint, trusted_at, trusted_by, snapshot) "
    "VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT(path) DO UPDATE SET fingerprint = excluded.fingerprint, "
    "trusted_at = excluded.trusted_at, trusted_by = excluded.trusted_by, "
    "snapshot = excluded.snapshot";

}  // namespace

base::Status Upsert(StatementExecutor& exec, std::string_view path, std::string_view fingerprint,
                    std::string_view trusted_by, const Inventory* inventory) {
  std::string snapshot;
  if (inventory != nullptr) {
    if (auto json = MarshalInventory(*inventory)) snapshot = std::move(*json);
  }
  const std::string args[] = {std::string(path), std::string(fingerprint),
                              base::FormatStoredTime(base::Time::Now().UTC()),
                              std::string(trusted_by), std::move(snapshot)};
  return exec.Exec(kUpsertTrust, args);
}

}  // namespace rezaza::workspacetrust
