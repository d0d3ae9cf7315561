// The "/api/providers" routes: the stored model providers with their masked keys, saving a
// provider's configuration (which rewrites the shell environment script), choosing the
// current one, clearing every configuration, and refreshing the model lists from the
// remote registry.
//
// Keys are stored sealed; every shown mask and the script are made from the opened key,
// never from the stored text, and no answer carries a key.
//
// Threads: the handler keeps no state of its own; any number of requests may run at once.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"
#include "providers/registry_sync.h"

namespace rezaza::database {
class Repository;
}

namespace rezaza::server::handlers {

// The agent defaults of the server configuration, shown beside the list; keys
// `default_provider`, `default_model`, `permission_mode`, each left out when empty.
struct AgentDefaults {
  std::string DefaultProvider;
  std::string DefaultModel;
  std::string PermissionMode;
};

// A key as shown: longer than 8 bytes, its first 3, "..." and its last 3; else "***".
std::string MaskAPIKey(std::string_view key);

class ProviderHandler {
 public:
  ProviderHandler(database::Repository& repo, providers::RegistryConfig registry, AgentDefaults defaults)
      : repo_(repo), registry_(std::move(registry)), defaults_(std::move(defaults)) {}

  // 200 {"providers" (null when none), "count", "current", "timestamp", "agent_defaults"?};
  // 500 "Failed to fetch providers from database".
  base::Status HandleGetProviders(platform::http::Ctx& c);
  // Body {"provider_id", "api_key", "custom_url"?, "model_name"?}; an empty key keeps the
  // stored one. 400 "Invalid request body" (also a text holding a NUL byte), "Provider ID is
  // required", "Custom URL is required for custom provider", "API key is required"; 500
  // "Provider not found: ...", "Failed to save provider configuration: ...", "Failed to
  // generate environment script: ..." (the configuration stays saved).
  base::Status HandleSaveProvider(platform::http::Ctx& c);
  // 404 "Provider not found", 400 "Provider must be configured before setting as default",
  // 500 "Failed to set provider as default: ...". The script is not rewritten.
  base::Status HandleSetProviderAsDefault(platform::http::Ctx& c);
  // Clears every provider's configuration and removes the script; 500 "Failed to delete
  // provider configuration".
  base::Status HandleDeleteProvider(platform::http::Ctx& c);
  // 400 "Model registry sync is disabled" (with `message`) when the registry is off; else
  // 200 with the sync's outcome, `success` false and a `warning` when it carries an error.
  base::Status HandleSyncModels(platform::http::Ctx& c);

 private:
  database::Repository& repo_;
  const providers::RegistryConfig registry_;
  const AgentDefaults defaults_;
};

// GET "/providers", POST "/providers", POST "/providers/:id/set-default", POST
// "/providers/sync-models", DELETE "/providers/current" on the "/api" group; the writes
// other than the sync are guarded ("Changing providers"). `handler` must outlive the router.
void RegisterProvider(platform::http::RouteGroup& api, ProviderHandler& handler);

}  // namespace rezaza::server::handlers
