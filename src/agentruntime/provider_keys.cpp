/*
 * Builds a lookup that asks the repository for each id in turn and hands back ids only, never the
 * keys.
 */
#include "agentruntime/provider_keys.h"

#include "agentruntime/strings.h"
#include "database/provider_repository.h"

namespace rezaza::agentruntime {

KeyLookup ProviderKeyLookup(database::ProviderRepository* repo) {
  return [repo](const std::vector<std::string>& ids) {
    std::vector<std::string> found;
    if (repo == nullptr) return found;
    for (const std::string& id : ids) {
      auto key = repo->GetProviderAPIKey(id);
      // The outer test covers a failed read, the inner one an absent key.
      if (key && *key && !TrimSpace(**key).empty()) found.push_back(id);
    }
    return found;
  };
}

}  // namespace rezaza::agentruntime
