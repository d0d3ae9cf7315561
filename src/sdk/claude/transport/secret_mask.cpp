#include "sdk/claude/transport/secret_mask.h"

#include <nlohmann/json.hpp>

#include "sdk/claude/transport/subprocess_cli_transport.h"
#include "sdk/claude/types/marshal.h"

namespace rezaza::sdk::claude::transport {
namespace {

void MaskEnvValues(types::Json& v) {
  if (v.is_object()) {
    for (auto& [key, value] : v.items()) {
      if (key == "env" && value.is_object()) {
        for (auto& [name, secret] : value.items()) secret = kSecretMask;
      } else {
        MaskEnvValues(value);
      }
    }
  } else if (v.is_array()) {
    for (auto& item : v) MaskEnvValues(item);
  }
}

}  // namespace

std::string MaskSecretsInJsonText(std::string_view text) {
  if (text.empty() || text.front() != '{') return std::string(text);
  types::Json parsed = types::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::string(text);
  MaskEnvValues(parsed);
  return types::DumpJson(parsed);
}

std::vector<std::string> MaskSecretsInArgs(const std::vector<std::string>& args) {
  std::vector<std::string> shown;
  shown.reserve(args.size());
  for (const auto& arg : args) shown.push_back(MaskSecretsInJsonText(arg));
  return shown;
}

}  // namespace rezaza::sdk::claude::transport
