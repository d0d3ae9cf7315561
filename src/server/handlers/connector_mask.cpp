/*
 * Masks stored secrets for display by bytes, member by member for a JSON object and as one text
 * for anything else.
 */
#include "server/handlers/connector_mask.h"

#include <nlohmann/json.hpp>

namespace rezaza::server::handlers {

std::string MaskStoredKey(std::string_view key) {
  if (key.size() < kMinMaskedKeyBytes) return "***";
  // A 16-byte key, the shortest to get here, shows six bytes and hides ten.
  return std::string(key.substr(0, 3)) + "..." + std::string(key.substr(key.size() - 3));
}

std::string MaskExtraConfig(std::string_view extra_config) {
  auto doc = base::json::Parse(extra_config);
  if (!doc.ok() || !doc->is_object()) return MaskStoredKey(extra_config);
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (it->is_string()) *it = MaskStoredKey(it->get<std::string>());
  }
  return base::json::Dump(*doc);
}

}  // namespace rezaza::server::handlers
