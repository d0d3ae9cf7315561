#include "server/handlers/just_recipes.h"

#include <sys/stat.h>

#include <map>

#include "base/files.h"
#include "base/json_codec.h"
#include "base/process.h"
#include "base/run_capture.h"
#include "base/try.h"

namespace rezaza::server::handlers {
namespace {

namespace json = base::json;

struct JustDumpParameter {
  static constexpr std::string_view kJsonTypeName = "handlers.justParameter";
  std::string name;
};
void DecodeJson(json::ObjectDecoder& d, JustDumpParameter& p) { d.Field("name", p.name); }

struct JustDumpRecipe {
  static constexpr std::string_view kJsonTypeName = "handlers.justRecipeJSON";
  std::string doc;
  std::vector<JustDumpParameter> parameters;
};
void DecodeJson(json::ObjectDecoder& d, JustDumpRecipe& r) { d.Field("doc", r.doc).Field("parameters", r.parameters); }

struct JustDump {
  static constexpr std::string_view kJsonTypeName = "handlers.justDumpJSON";
  std::map<std::string, JustDumpRecipe> recipes;
};
void DecodeJson(json::ObjectDecoder& d, JustDump& dump) { d.Field("recipes", dump.recipes); }

// `just <args>` in `folder`: its standard output, or the run's failure ("exit status 1", a
// start error, the deadline or the output bound). Standard error is not kept.
base::Result<std::string> runJust(std::string_view folder, std::vector<std::string> args) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kJustListTimeout);
  auto captured = base::RunCapture(ctx,
                                   {.path = "just",
                                    .args = std::move(args),
                                    .dir = std::string(folder),
                                    .stdout_mode = base::Stdio::kPipe,
                                    .stderr_mode = base::Stdio::kNull,
                                    .group = base::ProcessGroup::kNew},
                                   {.max_bytes = kJustListMaxBytes});
  cancel();
  if (!captured.ok()) return captured.error();
  RZ_TRY(captured->Check());
  return std::move(captured->stdout_text);
}

std::string_view justTrimSpace(std::string_view s) {
  constexpr std::string_view kJustSpace = " \t\r\n\v\f";
  const std::size_t first = s.find_first_not_of(kJustSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kJustSpace) - first + 1);
}

std::vector<std::string> justFields(std::string_view s) {
  std::vector<std::string> out;
  constexpr std::string_view kJustSpace = " \t\r\n\v\f";
  std::size_t at = s.find_first_not_of(kJustSpace);
  while (at != std::string_view::npos) {
    const std::size_t end = s.find_first_of(kJustSpace, at);
    out.emplace_back(s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? end : s.find_first_not_of(kJustSpace, end);
  }
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const JustRecipe& recipe) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "name", recipe.name);
  json::Put(j, "description", recipe.description);
  json::PutOmitEmpty(j, "parameters", recipe.parameters);
}

std::string findJustfile(std::string_view folder) {
  for (std::string_view name : kJustfileNames) {
    const std::string path = base::JoinPath(std::string(folder), std::string(name));
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return {};
}

base::Result<std::vector<JustRecipe>> parseJustRecipesJSON(std::string_view folder) {
  const std::string out = RZ_TRY(runJust(folder, {"--dump", "--dump-format", "json"}));
  const JustDump dump = RZ_TRY(json::DecodeText<JustDump>(out));
  std::vector<JustRecipe> recipes;
  recipes.reserve(dump.recipes.size());
  for (const auto& [name, r] : dump.recipes) {
    JustRecipe recipe{.name = name, .description = r.doc, .parameters = {}};
    for (const JustDumpParameter& p : r.parameters) recipe.parameters.push_back(p.name);
    recipes.push_back(std::move(recipe));
  }
  return recipes;
}

std::vector<JustRecipe> parseJustListOutput(std::string_view output) {
  std::vector<JustRecipe> recipes;
  while (!output.empty()) {
    const std::size_t nl = output.find('\n');
    const std::string_view line = justTrimSpace(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (line.empty() || line.starts_with("Available recipes:")) continue;
    const std::size_t hash = line.find('#');
    std::string description;
    if (hash != std::string_view::npos) description = justTrimSpace(line.substr(hash + 1));
    std::vector<std::string> fields = justFields(line.substr(0, hash));
    if (fields.empty()) continue;
    JustRecipe recipe{.name = std::move(fields.front()), .description = std::move(description), .parameters = {}};
    recipe.parameters.assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
    recipes.push_back(std::move(recipe));
  }
  return recipes;
}

base::Result<std::vector<JustRecipe>> parseJustRecipes(std::string_view folder) {
  if (auto recipes = parseJustRecipesJSON(folder); recipes.ok()) return recipes;
  auto listed = runJust(folder, {"--list", "--unsorted"});
  if (!listed.ok()) return base::Wrap(listed.error(), "just --list failed");
  return parseJustListOutput(*listed);
}

}  // namespace rezaza::server::handlers
