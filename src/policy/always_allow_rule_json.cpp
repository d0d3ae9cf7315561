#include "policy/always_allow_rule.h"

#include "base/json_codec.h"

namespace rezaza::server::agents {

void to_json(base::json::Value& j, const RulePattern& pattern) {
  namespace json = base::json;
  j = json::Value::object();
  json::PutOmitEmpty(j, "command_prefix", pattern.CommandPrefix);
  json::PutOmitEmpty(j, "file_path_pattern", pattern.FilePathPattern);
  json::PutOmitEmpty(j, "directory_path", pattern.DirectoryPath);
  json::PutOmitEmpty(j, "path_pattern", pattern.PathPattern);
}

void to_json(base::json::Value& j, const AlwaysAllowRule& rule) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "id", rule.ID);
  json::Put(j, "tool", rule.Tool);
  json::Put(j, "match_mode", rule.MatchMode);
  json::PutOmitEmpty(j, "parameters", rule.Parameters);
  json::PutOmitEmpty(j, "pattern", rule.Pattern);
  json::Put(j, "description", rule.Description);
  json::Put(j, "created_at", rule.CreatedAt);
}

void DecodeJson(base::json::ObjectDecoder& d, RulePattern& pattern) {
  d.Field("command_prefix", pattern.CommandPrefix)
      .Field("file_path_pattern", pattern.FilePathPattern)
      .Field("directory_path", pattern.DirectoryPath)
      .Field("path_pattern", pattern.PathPattern);
}

void DecodeJson(base::json::ObjectDecoder& d, AlwaysAllowRule& rule) {
  d.Field("id", rule.ID)
      .Field("tool", rule.Tool)
      .Field("match_mode", rule.MatchMode)
      .Field("parameters", rule.Parameters)
      .Field("pattern", rule.Pattern)
      .Field("description", rule.Description)
      .Field("created_at", rule.CreatedAt);
}

std::optional<std::string> ParameterText(const AlwaysAllowRule& rule, std::string_view key) {
  const auto it = rule.Parameters.find(std::string(key));
  if (it == rule.Parameters.end()) return std::nullopt;
  auto value = it->second.Parse();
  if (!value.ok() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace rezaza::server::agents
