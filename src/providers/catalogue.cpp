/*
 * Converts provider lists between their JSON document and memory, and hands out the compiled-in
 * list. File input goes through the same text parser as fetched input, so both meet the same
 * checks. The encoder writes the form that the parser reads back.
 */
#include "providers/catalogue.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_codec.h"

namespace rezaza::providers {
namespace {

namespace json = base::json;

struct ProvidersConfig {
  static constexpr std::string_view kJsonTypeName = "providers.ProvidersConfig";
  std::vector<Provider> providers;
};

void DecodeJson(json::ObjectDecoder& d, ProvidersConfig& c) { d.Field("providers", c.providers); }

}  // namespace

// A load failure is reported only on standard error; to the caller it looks like a catalogue
// without entries.
std::vector<Provider> GetAvailableProviders() {
  auto catalogue = database::migrations::LoadProviderCatalogue();
  if (!catalogue) {
    fmt::print(stderr, "Error loading providers config: {}\n", catalogue.error().message());
    return {};
  }
  return std::move(*catalogue);
}

// Of three entries of which one has an empty `id`, two are returned in their order; if all three
// lack it, the result is an error, so a successful list is never empty.
base::Result<std::vector<Provider>> parseProvidersJSON(std::string_view text) {
  auto doc = json::DecodeText<ProvidersConfig>(text);
  if (!doc) return base::Wrap(std::move(doc).error(), "failed to parse providers JSON");
  std::vector<Provider> out;
  out.reserve(doc->providers.size());
  for (Provider& p : doc->providers) {
    // An entry that names no provider cannot be merged into any row.
    if (!p.ID.empty()) out.push_back(std::move(p));
  }
  if (out.empty()) return base::Error("providers JSON contains no providers");
  return out;
}

base::Result<std::vector<Provider>> loadFromFile(const std::string& path) {
  auto text = RZ_TRY(base::ReadFile(path));
  return parseProvidersJSON(text);
}

// An empty `list` still gives a document, but one that parseProvidersJSON refuses. The keys must
// stay those the Provider decoder reads, or a saved cache would lose fields on reload.
std::string encodeProvidersJSON(const std::vector<Provider>& list) {
  json::Value items = json::Value::array();
  for (const Provider& p : list) {
    json::Value item = json::Value::object();
    item["name"] = p.Name;
    item["id"] = p.ID;
    item["base_url"] = p.BaseURL;
    item["icon"] = p.Icon;
    item["models"] = p.Models;
    item["default_model"] = p.DefaultModel;
    item["description"] = p.Description;
    items.push_back(std::move(item));
  }
  json::Value doc = json::Value::object();
  doc["providers"] = std::move(items);
  return json::Dump(doc, {.indent = "  "});
}

}  // namespace rezaza::providers
