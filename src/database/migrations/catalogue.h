// The provider and connector catalogue that ships with the program: `providers.json` and
// `connectors_seed.json`, compiled in. The migrations seed the database from them; nothing
// else writes catalogue rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rezaza::base::json {
class ObjectDecoder;
}

namespace rezaza::database::migrations {

// One model provider of `providers.json`.
struct ProviderSeed {
  std::string ID;                   // `id`
  std::string Name;                 // `name`
  std::string Icon;                 // `icon`
  std::string BaseURL;              // `base_url`
  std::vector<std::string> Models;  // `models`
  std::string DefaultModel;         // `default_model`
  std::string Description;          // `description`
};

// One connector of `connectors_seed.json`; the fields are the columns of
// `connector_definitions` of the same names.
struct ConnectorSeed {
  std::string Slug;
  std::string Name;
  std::string Description;
  std::string Category;
  std::string AuthType;
  std::string Icon;
  std::string BgClass;
  std::int64_t SortOrder = 0;
};

// The decoders of the two records (keys as commented above); also used for the remote
// model registry, which has the form of `providers.json`.
void DecodeJson(base::json::ObjectDecoder& d, ProviderSeed& p);
void DecodeJson(base::json::ObjectDecoder& d, ConnectorSeed& c);

// The texts of the two files.
extern const std::string_view kProvidersJson;
extern const std::string_view kConnectorsSeedJson;

// The providers of `providers.json` in file order. Fails with the parse error (or a member
// of the wrong kind) of the compiled-in text.
base::Result<std::vector<ProviderSeed>> LoadProviderCatalogue();
// The connectors of `connectors_seed.json` in file order.
base::Result<std::vector<ConnectorSeed>> LoadConnectorCatalogue();

// The entry with that id (slug) of the loaded catalogue; an error naming it when absent.
base::Result<ProviderSeed> FindProviderSeed(std::string_view id);
base::Result<ConnectorSeed> FindConnectorSeed(std::string_view slug);

}  // namespace rezaza::database::migrations
