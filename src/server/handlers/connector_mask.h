// How a stored connector secret is shown: never whole, and a short one not at all.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace rezaza::server::handlers {

// Keys shorter than this are shown as "***" only: the first and last three bytes of a short
// key would give most of it away.
inline constexpr std::size_t kMinMaskedKeyBytes = 16;

// "***" for a key of fewer than kMinMaskedKeyBytes bytes, else its first three bytes, "..."
// and its last three bytes.
std::string MaskStoredKey(std::string_view key);

// The extra configuration as listed: a JSON object's string members masked with
// MaskStoredKey (other members as they are), written compactly; any other text masked
// whole.
std::string MaskExtraConfig(std::string_view extra_config);

}  // namespace rezaza::server::handlers
