/*
 * Stores provider rows and turns API keys from plain to sealed text on the way in and back on
 * request. SaveProvider writes the user's configuration, UpdateProviderModels the registry's
 * metadata, and the delete methods clear configuration while keeping the rows. The two methods
 * that may insert or update ask providerExists first and write under the same exclusive lock, so
 * no other locked write comes between check and write. Reads share one select and scanProvider and
 * return the key as stored; GetProviderAPIKey chains GetProvider and OpenAPIKey to reach the plain
 * text.
 */
#include "database/provider_repository.h"

#include "base/error.h"
#include "base/try.h"
#include "database/database.h"
#include "database/sql/scan_rows.h"
#include "database/sql/sql_error.h"
#include "database/sql/time_column.h"

namespace rezaza::database {

namespace {

// Ends without a WHERE, so each reader appends its own clause, which has to begin with a space.
// The three flags may be NULL in the table and then read as 0.
constexpr std::string_view kSelectProvider =
    "SELECT provider_id, name, icon, base_url, models, default_model, description, "
    "COALESCE(enabled, 0), api_key, custom_url, model_name, COALESCE(is_current, 0), "
    "COALESCE(is_configured, 0), created_at, updated_at FROM providers";

// The fixed display order of the known providers; every other id sorts between them and
// "custom".
constexpr std::string_view kProviderRankOrder =
    " ORDER BY CASE provider_id WHEN 'claude' THEN 1 WHEN 'deepseek' THEN 2 WHEN 'glm' THEN 3 "
    "WHEN 'kimi' THEN 4 WHEN 'codex' THEN 5 WHEN 'custom' THEN 99 ELSE 50 END";

// Takes the fifteen columns of kSelectProvider by position. The key is copied out as stored,
// without being opened.
base::Status scanProvider(const sql::RowReader& row, ProviderConfig& p) {
  return row.Scan(p.ProviderID, p.Name, p.Icon, p.BaseURL, p.Models, p.DefaultModel, p.Description,
                  p.Enabled, p.APIKey, p.CustomURL, p.ModelName, p.IsCurrent, p.IsConfigured,
                  p.CreatedAt, p.UpdatedAt);
}

// A key already in the sealed form is stored as it is.
bool isSealedKey(std::string_view value) { return value.starts_with(connectors::kEncryptedPrefix); }

// COUNT(*) yields one row even when nothing matches, so a missing provider is the value 0 and not
// a no-rows error. The caller must already hold the write lock for the answer to stay true until
// its write.
base::Result<bool> providerExists(sql::Pool& pool, std::string_view provider_id) {
  auto row =
      RZ_TRY(pool.QueryRow("SELECT COUNT(*) FROM providers WHERE provider_id = ?", provider_id));
  return RZ_TRY(row.Get<std::int64_t>(0)) > 0;
}

}  // namespace

base::Status ProviderRepository::SaveProvider(const ProviderConfig& config) {
  // Seal before the first write, so a key that cannot be sealed changes nothing.
  std::optional<std::string> stored_key;
  // A record without a key leaves stored_key empty, and the write below then sets api_key to NULL.
  // To keep a stored key, save the record with the key it was read with.
  if (config.APIKey) {
    if (isSealedKey(*config.APIKey)) {
      // Sealing this text again would wrap it twice, and one Decrypt would then give back sealed
      // text instead of the key.
      stored_key = *config.APIKey;
    } else {
      stored_key = RZ_TRY_WRAP(key_.Encrypt(*config.APIKey), "failed to seal provider API key");
    }
  }

  auto lock = db_.WriteLock();
  sql::Pool& pool = db_.GetDB();
  // The old current flag has to go before the new one is written. If claude is current and glm is
  // saved as current, this clears claude and the write below sets glm; in the other order it would
  // clear glm too.
  if (config.IsCurrent) {
    // Best effort: the save goes on, and the row written below is current either way.
    (void)pool.Exec("UPDATE providers SET is_current = 0");
  }
  const bool exists =
      RZ_TRY_WRAP(providerExists(pool, config.ProviderID), "failed to check if provider exists");
  if (exists) {
    // The name is left out: config.Name counts only when the row is first inserted. Metadata such
    // as models and default_model stays as it was.
    RZ_TRY_WRAP(pool.Exec("UPDATE providers SET api_key = ?, is_current = ?, model_name = ?, "
                          "custom_url = ?, is_configured = 1, updated_at = CURRENT_TIMESTAMP "
                          "WHERE provider_id = ?",
                          stored_key, config.IsCurrent, config.ModelName, config.CustomURL,
                          config.ProviderID),
                "failed to update provider");
    return base::OkStatus();
  }
  // enabled is not among the columns, so a new row gets the table's default for it.
  RZ_TRY_WRAP(pool.Exec("INSERT INTO providers (provider_id, name, api_key, is_current, "
                        "model_name, custom_url, is_configured, created_at, updated_at) "
                        "VALUES (?, ?, ?, ?, ?, ?, 1, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
                        config.ProviderID, config.Name, stored_key, config.IsCurrent,
                        config.ModelName, config.CustomURL),
              "failed to insert new provider");
  return base::OkStatus();
}

base::Result<ProviderConfig> ProviderRepository::GetProvider(std::string_view provider_id) {
  auto lock = db_.ReadLock();
  auto provider =
      RZ_TRY_WRAP(sql::ScanOptionalRow<ProviderConfig>(
                      db_.GetDB().QueryRow(std::string(kSelectProvider) + " WHERE provider_id = ?",
                                           provider_id),
                      scanProvider),
                  "failed to get provider");
  // The macro above has already taken the Result apart, so this tests the optional: empty means
  // that the query worked and found no row.
  if (!provider) {
    return base::Errorf("provider not found: {}", provider_id).WithCause(sql::NoRowsError());
  }
  return *std::move(provider);
}

base::Result<std::optional<ProviderConfig>> ProviderRepository::GetCurrentProvider() {
  auto lock = db_.ReadLock();
  // This stays a Result around an optional, because it is not unwrapped here as it is in
  // GetProvider.
  auto provider = sql::ScanOptionalRow<ProviderConfig>(
      db_.GetDB().QueryRow(std::string(kSelectProvider) + " WHERE is_current = 1 LIMIT 1"),
      scanProvider);
  // Tests the outer Result, so only a failed read enters here. An empty optional inside goes on to
  // the return and tells the caller that no provider is current.
  if (!provider) return base::Wrap(provider.error(), "failed to get current provider");
  return provider;
}

base::Result<std::vector<ProviderConfig>> ProviderRepository::GetAllProviders() {
  auto lock = db_.ReadLock();
  // An id without a rank of its own gets 50: claude (1) comes first, an id such as other (50)
  // after codex (5), and custom (99) last. Ids that share rank 50 have no set order among
  // themselves.
  auto rows = RZ_TRY_WRAP(db_.GetDB().Query(std::string(kSelectProvider) + " WHERE enabled = 1" +
                                            std::string(kProviderRankOrder)),
                          "failed to query providers");
  return sql::ScanAll<ProviderConfig>(rows, scanProvider, "failed to scan provider",
                                 "failed to query providers");
}

base::Status ProviderRepository::DeleteProvider(std::string_view provider_id) {
  auto lock = db_.WriteLock();
  // An UPDATE and not a DELETE, so the name, models and enabled flag survive. If this provider was
  // current, none is until a save marks one.
  RZ_TRY_WRAP(db_.GetDB().Exec("UPDATE providers SET api_key = NULL, custom_url = NULL, "
                               "model_name = NULL, is_current = 0, is_configured = 0, "
                               "updated_at = CURRENT_TIMESTAMP WHERE provider_id = ?",
                               provider_id),
              "failed to delete provider configuration");
  return base::OkStatus();
}

base::Status ProviderRepository::DeleteAllProviders() {
  auto lock = db_.WriteLock();
  // Has no WHERE clause, so it reaches disabled and unconfigured rows too and renews their
  // updated_at.
  RZ_TRY_WRAP(db_.GetDB().Exec("UPDATE providers SET api_key = NULL, custom_url = NULL, "
                               "model_name = NULL, is_current = 0, is_configured = 0, "
                               "updated_at = CURRENT_TIMESTAMP"),
              "failed to clear all provider configurations");
  return base::OkStatus();
}

base::Status ProviderRepository::UpdateProviderModels(std::string_view provider_id,
                                                      std::string_view models,
                                                      std::string_view default_model,
                                                      std::string_view name,
                                                      std::string_view description) {
  auto lock = db_.WriteLock();
  sql::Pool& pool = db_.GetDB();
  const bool exists =
      RZ_TRY_WRAP(providerExists(pool, provider_id), "failed to check provider existence");
  if (exists) {
    // The SET list names metadata only, so a registry merge leaves the key, the custom URL and the
    // current flag alone.
    RZ_TRY_WRAP(pool.Exec("UPDATE providers SET models = ?, default_model = ?, name = ?, "
                          "description = ?, updated_at = CURRENT_TIMESTAMP WHERE provider_id = ?",
                          models, default_model, name, description, provider_id),
                "failed to update provider models");
    return base::OkStatus();
  }
  // The values are bound in another order than in the UPDATE above: id and name come first here.
  // All five are string views, so a mix-up would compile.
  RZ_TRY_WRAP(pool.Exec("INSERT INTO providers (provider_id, name, models, default_model, "
                        "description, enabled, is_configured, created_at, updated_at) "
                        "VALUES (?, ?, ?, ?, ?, 1, 0, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
                        provider_id, name, models, default_model, description),
              "failed to insert new provider from registry");
  return base::OkStatus();
}

// Works on the given record alone, without a lock or a query, so it needs no database access once
// the record has been read.
base::Result<std::optional<std::string>> ProviderRepository::OpenAPIKey(
    const ProviderConfig& config) const {
  if (!config.APIKey) return std::optional<std::string>();
  // A key stored in clear before sealing existed reads back as it is.
  // One that looks sealed but is damaged is an error, never the key itself.
  if (!connectors::LooksSealed(*config.APIKey)) return config.APIKey;
  // Only text that looks sealed gets here, so a failure to decrypt is passed up as an error.
  auto plain = RZ_TRY_WRAP(key_.Decrypt(*config.APIKey), "failed to open provider API key");
  return std::optional<std::string>(std::move(plain));
}

base::Result<std::optional<std::string>> ProviderRepository::GetProviderAPIKey(
    std::string_view provider_id) {
  // GetProvider gives up its read lock when it returns, so decryption runs without holding up
  // writers. Its errors pass through unwrapped.
  const ProviderConfig provider = RZ_TRY(GetProvider(provider_id));
  return OpenAPIKey(provider);
}

}  // namespace rezaza::database
