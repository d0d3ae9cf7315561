/*
 * Looks for anything still sealed under the connector key, first among files on disk and then in
 * the database columns that hold secrets.
 */
#include "database/sealed_credentials.h"

#include <sys/stat.h>

#include "base/try.h"
#include "database/database.h"

namespace rezaza::database {

base::Result<bool> ConnectorSealedDataExists(Database& db, const std::vector<std::string>& sealed_files) {
  for (const std::string& path : sealed_files) {
    // lstat does not follow links, so even a link whose target is gone counts as present.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return true;
  }
  // The files come first, so a hit there returns without taking the lock or running the query.
  auto lock = db.ReadLock();
  auto row = RZ_TRY(db.GetDB().QueryRow(
      "SELECT EXISTS (SELECT 1 FROM providers WHERE api_key LIKE 'enc:%')"
      " OR EXISTS (SELECT 1 FROM user_connections WHERE api_key LIKE 'enc:%' OR extra_config LIKE 'enc:%')"
      " OR EXISTS (SELECT 1 FROM vorn_connections"
      "            WHERE access_token LIKE 'enc:%' OR refresh_token LIKE 'enc:%')"
      " OR EXISTS (SELECT 1 FROM mfa_temporary_tokens WHERE totp_secret LIKE 'enc:%')"));
  return RZ_TRY(row.Get<bool>(0));
}

}  // namespace rezaza::database
