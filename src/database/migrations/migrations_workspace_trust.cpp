// Migration 51: folder trust arrived after many folders had already run agent sessions.
// Those folders are trusted with the configuration they hold today, so their next session
// does not stop to ask about configuration the user has long been running.

#include <set>

#include <fmt/format.h>

#include "base/try.h"
#include "database/migrations/migration_steps.h"
#include "workspacetrust/scanner.h"
#include "workspacetrust/store.h"

namespace rezaza::database::migrations::steps {
namespace {

constexpr std::string_view kCreateTrustedWorkspaces = R"SQL(CREATE TABLE IF NOT EXISTS trusted_workspaces (
    path TEXT PRIMARY KEY,
    fingerprint TEXT NOT NULL,
    trusted_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    trusted_by TEXT NOT NULL DEFAULT '',
    snapshot TEXT NOT NULL DEFAULT ''
))SQL";

// Runs the trust store's statements inside the migration's transaction.
class TxExecutor final : public workspacetrust::StatementExecutor {
 public:
  explicit TxExecutor(sql::Tx& tx) : tx_(tx) {}
  base::Status Exec(std::string_view sql, std::span<const std::string> args) override {
    std::vector<sql::Arg> bound(args.begin(), args.end());
    RZ_TRY(tx_.ExecArgs(sql, bound));
    return base::OkStatus();
  }

 private:
  sql::Tx& tx_;
};

base::Result<std::vector<std::string>> sessionFolders(sql::Tx& tx) {
  auto rows = RZ_TRY_WRAP(tx.Query("SELECT DISTINCT json_extract(options, '$.working_directory') "
                                   "FROM agent_sessions WHERE json_valid(options) "
                                   "AND json_extract(options, '$.working_directory') IS NOT NULL "
                                   "AND json_extract(options, '$.working_directory') != ''"),
                          "failed to list session folders");
  std::vector<std::string> folders;
  for (const auto& row : rows) folders.push_back(RZ_TRY(row.Get<std::string>(0)));
  RZ_TRY(rows.Err());
  return folders;
}

}  // namespace

base::Status migrateWorkspaceTrust(sql::Tx& tx, const MigrationPrint& print) {
  RZ_TRY_WRAP(tx.ExecScript(kCreateTrustedWorkspaces), "failed to create trusted_workspaces");
  const std::vector<std::string> folders = RZ_TRY(sessionFolders(tx));
  const std::vector<std::string> own_binaries = workspacetrust::DefaultRezazaBinaries();

  TxExecutor exec(tx);
  std::set<std::string> handled;
  for (const std::string& folder : folders) {
    auto inventory = workspacetrust::Scan(folder, own_binaries);
    // A folder that is gone, unreadable or without agent configuration needs no trust.
    if (!inventory || inventory->Fingerprint.empty()) continue;
    if (!handled.insert(inventory->Path).second) continue;
    RZ_TRY_WRAP(workspacetrust::Upsert(exec, inventory->Path, inventory->Fingerprint, "grandfathered", &*inventory),
                fmt::format("failed to grandfather {}", inventory->Path));
  }
  if (!handled.empty()) {
    print(fmt::format("  trusted {} existing session folder(s) with their current Claude config\n", handled.size()));
  }
  return base::OkStatus();
}

}  // namespace rezaza::database::migrations::steps
