// Which environment variables carry a connector's credential into an agent CLI.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace rezaza::connectors {

// The variable that carries the API key of the connector `slug`: the known name from the
// table, else the slug upper-cased with "-" turned into "_" and "_API_KEY" appended
// ("my-tool" gives "MY_TOOL_API_KEY").
std::string GetEnvVarName(std::string_view slug);

// Further variables that receive the same API key, by slug. The session engine sets them
// beside the main variable.
const std::map<std::string, std::vector<std::string>, std::less<>>& EnvVarAliases();

// The variables fed from the connection's `extra_config` JSON object: for each mapped key
// whose value is a non-empty text, every mapped variable gets that text. Never fails: an
// unmapped slug, an empty text, text that is not a JSON object, or values of other kinds
// give an empty map or are skipped.
std::map<std::string, std::string> GetExtraEnvVars(std::string_view slug, std::string_view extra_config);

}  // namespace rezaza::connectors
