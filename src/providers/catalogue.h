// Model providers (src/providers): the compiled-in catalogue, the shell environment script and
// the model-registry sync that refreshes the stored model lists; over the database and httpclient.
//
// The model providers the program offers: the catalogue compiled into the executable (the
// same document the migrations seed the `providers` table from), the document form that the
// catalogue, the remote model registry and its cache share, and its parser.
//
// Threads: everything here is a free function without state; any thread may call it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "database/migrations/catalogue.h"

namespace rezaza::providers {

// One catalogue or registry entry: `name`, `id`, `base_url`, `icon`, `models`,
// `default_model`, `description`.
using Provider = database::migrations::ProviderSeed;

// The catalogue in its order, parsed afresh on every call. Should the compiled-in text fail
// to parse, "Error loading providers config: <error>" goes to standard error and the list
// is empty.
std::vector<Provider> GetAvailableProviders();

// The providers of a document {"providers": [...]} in order; entries without an `id` are
// skipped. "failed to parse providers JSON: <cause>" for text that does not decode,
// "providers JSON contains no providers" when no entry remains.
base::Result<std::vector<Provider>> parseProvidersJSON(std::string_view text);
// The whole file through parseProvidersJSON; a read error is returned unchanged.
base::Result<std::vector<Provider>> loadFromFile(const std::string& path);
// The document form of `list`, indented by two spaces, without a final newline.
std::string encodeProvidersJSON(const std::vector<Provider>& list);

}  // namespace rezaza::providers
