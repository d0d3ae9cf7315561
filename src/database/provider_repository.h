// The model providers in `providers`: each provider's metadata (seeded by the migrations and
// refreshed by the model-registry merge) and the user's configuration of it (API key, custom
// URL, chosen model, configured and current flags). At most one provider is current after a
// save that marks one current.
//
// API keys at rest: the `api_key` column holds the key sealed under the connector key
// ("enc:" form). Reads return the sealed text in `ProviderConfig::APIKey`; OpenAPIKey and
// GetProviderAPIKey open it where a key is actually used. SaveProvider seals a plain key and
// stores a key that is already sealed ("enc:...") unchanged, so a record read and saved back
// keeps its key. Keys stored in clear by earlier versions open to themselves.
//
// Errors are "failed to <action>: <cause>"; a missing provider is "provider not found: <id>"
// (its cause is the no-rows error, so IsNoRows holds). "Now" is the store's
// CURRENT_TIMESTAMP (UTC).
//
// Threads: safe from any thread. Reads hold the Database lock shared until their last row is
// read; writes hold it exclusively for all their steps, so no other locked operation of the
// process sees zero or two current providers in the middle of a switch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "connectors/crypto.h"
#include "database/settings_provider_records.h"

namespace rezaza::database {

class Database;

class ProviderRepository {
 public:
  // `key` seals and opens the API keys; with an unavailable key, saving a plain key and
  // opening a stored one fail with its error, everything else works.
  ProviderRepository(Database& db, connectors::ConnectorKey key) : db_(db), key_(std::move(key)) {}

  // Stores the user's configuration of `config.ProviderID`: when `IsCurrent` is set, every
  // other provider stops being current first (a failure of that step is ignored); an
  // existing row gets the key, current flag, model and custom URL (absent ones as NULL),
  // `is_configured` 1 and a new `updated_at`; an unknown id is inserted with its `Name`,
  // enabled. Errors: "failed to seal provider API key: %w", "failed to check if provider
  // exists: %w", "failed to update provider: %w", "failed to insert new provider: %w".
  base::Status SaveProvider(const ProviderConfig& config);
  // The provider, enabled or not. "provider not found: %s", "failed to get provider: %w".
  base::Result<ProviderConfig> GetProvider(std::string_view provider_id);
  // The current provider, or nothing (and no error) when none is current.
  // "failed to get current provider: %w".
  base::Result<std::optional<ProviderConfig>> GetCurrentProvider();
  // The enabled providers in rank order: claude, deepseek, glm, kimi, codex, then every other
  // id, then custom. "failed to query providers: %w", "failed to scan provider: %w"; a
  // failure while reading the rows returns the error, never a shortened list.
  base::Result<std::vector<ProviderConfig>> GetAllProviders();
  base::Result<std::vector<ProviderConfig>> ListProviders() { return GetAllProviders(); }
  // Clears the user's configuration but keeps the provider; an unknown id is no error.
  // "failed to delete provider configuration: %w".
  base::Status DeleteProvider(std::string_view provider_id);
  // Clears the configuration of every provider.
  // "failed to clear all provider configurations: %w".
  base::Status DeleteAllProviders();
  // Merges one provider of the model registry (`models` is the JSON text of a list of model
  // names): a known id gets the models, default model, name and description and keeps its
  // icon, URL, enabled flag and the user's configuration; an unknown id is inserted enabled
  // and unconfigured. "failed to check provider existence: %w", "failed to update provider
  // models: %w", "failed to insert new provider from registry: %w".
  base::Status UpdateProviderModels(std::string_view provider_id, std::string_view models,
                                    std::string_view default_model, std::string_view name,
                                    std::string_view description);

  // The plain API key of a record read from this repository; nothing when it has none.
  // "failed to open provider API key: %w" when the stored key does not open.
  base::Result<std::optional<std::string>> OpenAPIKey(const ProviderConfig& config) const;
  // The plain API key of the provider (enabled or not); nothing when it has none.
  // "provider not found: %s", "failed to get provider: %w",
  // "failed to open provider API key: %w".
  base::Result<std::optional<std::string>> GetProviderAPIKey(std::string_view provider_id);

 private:
  Database& db_;
  connectors::ConnectorKey key_;
};

}  // namespace rezaza::database
