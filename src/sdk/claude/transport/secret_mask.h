// Masking of secret values in the driver's debug lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rezaza::sdk::claude::transport {

// `text` with every value inside any `env` object replaced by the mask when it is a JSON
// object; any other text unchanged.
std::string MaskSecretsInJsonText(std::string_view text);

// The command line as debug lines show it: JSON arguments masked as above.
std::vector<std::string> MaskSecretsInArgs(const std::vector<std::string>& args);

}  // namespace rezaza::sdk::claude::transport
