// A project's `just` recipes: which justfile its folder holds and which recipes `just` reads
// from it. `just` runs as a child in the folder, bounded in time and output.
//
// Threads: free functions, safe from any thread; each call runs and reaps its own children.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace rezaza::server::handlers {

// The names of a justfile, in the order they are looked for.
inline constexpr std::string_view kJustfileNames[] = {"justfile", "Justfile", ".justfile"};
// How long one listing run of `just` may take before its group is killed.
inline constexpr std::chrono::seconds kJustListTimeout{15};
// The most output kept from one listing run; past it the run fails.
inline constexpr std::size_t kJustListMaxBytes = 8u << 20;

struct JustRecipe {
  std::string name;
  std::string description;
  std::vector<std::string> parameters;  // left out of the JSON when empty
};

// {"name", "description", "parameters" (when not empty)}.
void to_json(nlohmann::ordered_json& j, const JustRecipe& recipe);

// The path of the first justfile name that exists directly in `folder`, or "".
std::string findJustfile(std::string_view folder);

// The recipes of the justfile `just` finds from `folder`: from its JSON dump (a keyed map,
// so in no particular order), else from `just --list --unsorted` in the listed order, with
// parameters exactly as listed. Fails with "just --list failed: <cause>" when the fallback
// fails too.
base::Result<std::vector<JustRecipe>> parseJustRecipes(std::string_view folder);
// The first attempt alone: `just --dump --dump-format json`.
base::Result<std::vector<JustRecipe>> parseJustRecipesJSON(std::string_view folder);
// The lines of `just --list --unsorted`, as the fallback reads them.
std::vector<JustRecipe> parseJustListOutput(std::string_view output);

}  // namespace rezaza::server::handlers
