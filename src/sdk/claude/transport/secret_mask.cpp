/*
 * Makes copies of text for debug lines: a JSON object is parsed, its env values are overwritten at
 * any depth, and the result is serialised again; the caller's strings stay as they were.
 */
#include "sdk/claude/transport/secret_mask.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

#include "sdk/claude/transport/subprocess_cli_transport.h"
#include "sdk/claude/types/marshal.h"

namespace rezaza::sdk::claude::transport {
namespace {

void MaskEnvValues(types::Json& v) {
  if (v.is_object()) {
    for (auto& [key, value] : v.items()) {
      if (key == "env" && value.is_object()) {
        // Names stay and whole values go, nested ones too: {"env":{"A":"x","B":[1]}} keeps A and
        // B, each now holding the mask.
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
  auto parsed = base::json::Parse(text);
  if (!parsed) return std::string(text);
  MaskEnvValues(*parsed);
  return base::json::Dump(*parsed);
}

std::vector<std::string> MaskSecretsInArgs(const std::vector<std::string>& args) {
  std::vector<std::string> shown;
  shown.reserve(args.size());
  for (const auto& arg : args) shown.push_back(MaskSecretsInJsonText(arg));
  return shown;
}

}  // namespace rezaza::sdk::claude::transport
