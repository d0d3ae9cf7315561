/*
 * Turns session options into their stored JSON text and back, sealing the API key on the way out
 * and opening it on the way in. Both directions recognise a sealed key by kEncryptedPrefix, so one
 * that could not be opened on loading is saved again unchanged.
 */
#include "engine/stored_options.h"

#include "base/json_codec.h"

namespace rezaza::server::agents {

std::string MarshalStoredOptions(const SessionOptions& options, const connectors::ConnectorKey* key) {
  std::optional<std::string> sealed;
  if (options.APIKey && options.APIKey->starts_with(connectors::kEncryptedPrefix)) {
    sealed = *options.APIKey;  // read back sealed and never opened: kept as it is
  } else if (options.APIKey && !options.APIKey->empty() && key != nullptr && key->available()) {
    // If encryption fails, `sealed` stays empty and the options are still written.
    if (auto s = key->Encrypt(*options.APIKey); s.ok()) sealed = std::move(*s);
  }
  auto text = base::json::Marshal(internal::OptionsJson(options, sealed));
  return text.ok() ? std::move(*text) : std::string();
}

base::Result<SessionOptions> UnmarshalStoredOptions(std::string_view text, const connectors::ConnectorKey* key) {
  auto options = RZ_TRY(base::json::DecodeText<SessionOptions>(text));
  if (options.APIKey && options.APIKey->starts_with(connectors::kEncryptedPrefix)) {
    base::Result<std::string> opened = base::Error("no connector key");
    if (key != nullptr) opened = key->Decrypt(*options.APIKey);
    // A key that cannot be opened is not an error: APIKey keeps its sealed text.
    if (opened.ok()) options.APIKey = std::move(*opened);
  }
  return options;
}

std::string StripStoredAPIKey(std::string_view text) {
  auto value = base::json::Parse(text);
  // Text that is not a JSON object or has no "api_key" is returned exactly as given.
  if (!value.ok() || !value->is_object() || !value->contains("api_key")) return std::string(text);
  value->erase("api_key");
  auto out = base::json::Marshal(*value);
  return out.ok() ? std::move(*out) : std::string(text);
}

}  // namespace rezaza::server::agents
