/*
 * Turns the two compiled-in JSON texts into seed records. A load decodes a whole text into a small
 * wrapper and hands out its list, and a find loads the list anew and searches it, so nothing is
 * cached or shared between calls.
 */
#include "database/migrations/catalogue.h"

#include "base/json_codec.h"

namespace rezaza::database::migrations {
// Found by argument-dependent lookup, so they live beside the records.
void DecodeJson(base::json::ObjectDecoder& d, ProviderSeed& p) {
  d.Field("id", p.ID)
      .Field("name", p.Name)
      .Field("icon", p.Icon)
      .Field("base_url", p.BaseURL)
      .Field("models", p.Models)
      .Field("default_model", p.DefaultModel)
      .Field("description", p.Description);
}

void DecodeJson(base::json::ObjectDecoder& d, ConnectorSeed& c) {
  d.Field("slug", c.Slug)
      .Field("name", c.Name)
      .Field("description", c.Description)
      .Field("category", c.Category)
      .Field("auth_type", c.AuthType)
      .Field("icon", c.Icon)
      .Field("bg_class", c.BgClass)
      .Field("sort_order", c.SortOrder);
}

namespace {

// The top level of the text is an object with the list under one key, so decoding needs a type for
// that outer object.
struct ProvidersFile {
  std::vector<ProviderSeed> providers;
};
struct ConnectorsFile {
  std::vector<ConnectorSeed> connectors;
};

void DecodeJson(base::json::ObjectDecoder& d, ProvidersFile& f) { d.Field("providers", f.providers); }
void DecodeJson(base::json::ObjectDecoder& d, ConnectorsFile& f) { d.Field("connectors", f.connectors); }

}  // namespace

base::Result<std::vector<ProviderSeed>> LoadProviderCatalogue() {
  auto file = RZ_TRY(base::json::DecodeText<ProvidersFile>(kProvidersJson));
  // A member of a local is not moved implicitly on return; without std::move the whole list would
  // be copied.
  return std::move(file.providers);
}

base::Result<std::vector<ConnectorSeed>> LoadConnectorCatalogue() {
  auto file = RZ_TRY(base::json::DecodeText<ConnectorsFile>(kConnectorsSeedJson));
  return std::move(file.connectors);
}

base::Result<ProviderSeed> FindProviderSeed(std::string_view id) {
  auto all = RZ_TRY(LoadProviderCatalogue());
  for (auto& p : all) {
    // The match is exact and the first one in file order wins. Moving the entry out is harmless
    // because the list belongs to this call alone, which is also why the loop variable is not
    // const.
    if (p.ID == id) return std::move(p);
  }
  return base::Errorf("provider {} is not in providers.json", id);
}

base::Result<ConnectorSeed> FindConnectorSeed(std::string_view slug) {
  auto all = RZ_TRY(LoadConnectorCatalogue());
  for (auto& c : all) {
    if (c.Slug == slug) return std::move(c);
  }
  return base::Errorf("connector {} is not in connectors_seed.json", slug);
}

}  // namespace rezaza::database::migrations
