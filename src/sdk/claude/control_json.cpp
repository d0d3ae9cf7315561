#include "sdk/claude/control_json.h"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_codec.h"
#include "base/try.h"
#include "sdk/claude/control_types.h"
#include "sdk/claude/types/marshal.h"

namespace rezaza::sdk::claude {
namespace {

namespace json = base::json;

// The CLI's permission suggestions, read with the decoder's Go rules and then copied into the
// driver's records (whose header carries no decoder of its own).
struct WireRule {
  static constexpr std::string_view kJsonTypeName = "claude.PermissionRuleValue";
  std::string toolName;
  std::optional<std::string> ruleContent;
};

struct WireUpdate {
  static constexpr std::string_view kJsonTypeName = "claude.PermissionUpdate";
  std::string type;
  std::vector<WireRule> rules;
  std::optional<std::string> behavior;
  std::optional<std::string> mode;
  std::vector<std::string> directories;
  std::optional<std::string> destination;
};

void DecodeJson(json::ObjectDecoder& d, WireRule& r) {
  d.Field("toolName", r.toolName).Field("ruleContent", r.ruleContent);
}

void DecodeJson(json::ObjectDecoder& d, WireUpdate& u) {
  d.Field("type", u.type)
      .Field("rules", u.rules)
      .Field("behavior", u.behavior)
      .Field("mode", u.mode)
      .Field("directories", u.directories)
      .Field("destination", u.destination);
}

using WireMap = std::map<std::string, json::Value>;

struct WireCategory {
  static constexpr std::string_view kJsonTypeName = "claude.ContextUsageCategory";
  std::string name;
  std::int64_t tokens = 0;
  std::string color;
  std::optional<bool> isDeferred;
};

struct WireUsage {
  static constexpr std::string_view kJsonTypeName = "claude.ContextUsageResponse";
  std::vector<WireCategory> categories;
  std::int64_t totalTokens = 0, maxTokens = 0, rawMaxTokens = 0;
  double percentage = 0;
  std::string model;
  bool isAutoCompactEnabled = false;
  std::vector<WireMap> memoryFiles, mcpTools, agents;
  std::vector<std::vector<WireMap>> gridRows;
  std::optional<std::int64_t> autoCompactThreshold;
  std::vector<WireMap> deferredBuiltinTools, systemTools, systemPromptSections;
  std::optional<WireMap> slashCommands, skills, messageBreakdown, apiUsage;
};

void DecodeJson(json::ObjectDecoder& d, WireCategory& c) {
  d.Field("name", c.name).Field("tokens", c.tokens).Field("color", c.color).Field("isDeferred", c.isDeferred);
}

void DecodeJson(json::ObjectDecoder& d, WireUsage& u) {
  d.Field("categories", u.categories)
      .Field("totalTokens", u.totalTokens)
      .Field("maxTokens", u.maxTokens)
      .Field("rawMaxTokens", u.rawMaxTokens)
      .Field("percentage", u.percentage)
      .Field("model", u.model)
      .Field("isAutoCompactEnabled", u.isAutoCompactEnabled)
      .Field("memoryFiles", u.memoryFiles)
      .Field("mcpTools", u.mcpTools)
      .Field("agents", u.agents)
      .Field("gridRows", u.gridRows)
      .Field("autoCompactThreshold", u.autoCompactThreshold)
      .Field("deferredBuiltinTools", u.deferredBuiltinTools)
      .Field("systemTools", u.systemTools)
      .Field("systemPromptSections", u.systemPromptSections)
      .Field("slashCommands", u.slashCommands)
      .Field("skills", u.skills)
      .Field("messageBreakdown", u.messageBreakdown)
      .Field("apiUsage", u.apiUsage);
}

types::JsonValue MapValue(const WireMap& m) { return types::JsonValue(json::SortedObject(m)); }
types::JsonValue MapValue(const std::optional<WireMap>& m) { return m ? MapValue(*m) : types::JsonValue(); }

std::vector<types::JsonValue> MapList(const std::vector<WireMap>& list) {
  std::vector<types::JsonValue> out;
  out.reserve(list.size());
  for (const auto& m : list) out.push_back(MapValue(m));
  return out;
}

types::Json ValueListJson(const std::vector<types::JsonValue>& list) {
  types::Json out = types::Json::array();
  for (const auto& v : list) out.push_back(v.get());
  return out;
}

void PutListIfNotEmpty(types::Json& o, const char* key, const std::vector<types::JsonValue>& list) {
  if (!list.empty()) o[key] = ValueListJson(list);
}

void PutMapIfNotEmpty(types::Json& o, const char* key, const types::JsonValue& v) {
  if (!v.empty()) o[key] = v.get();
}

base::Result<std::string> MarshalReply(types::Json inner) {
  types::Json line = types::Json::object();
  line["response"] = std::move(inner);
  line["type"] = "control_response";
  return json::Marshal(line);
}

}  // namespace

types::Json SortedJson(const types::Json& v) {
  types::Json copy = v;
  json::SortKeysDeep(copy);
  return copy;
}

base::Result<std::string> MarshalControlRequest(std::string_view request_id, types::Json request) {
  json::SortKeysDeep(request);
  types::Json line = types::Json::object();
  line["request"] = std::move(request);
  line["request_id"] = std::string(request_id);
  line["type"] = "control_request";
  return json::Marshal(line);
}

base::Result<std::string> MarshalControlSuccess(std::string_view request_id, const types::Json& response) {
  types::Json inner = types::Json::object();
  inner["request_id"] = std::string(request_id);
  inner["response"] = response;
  inner["subtype"] = "success";
  return MarshalReply(std::move(inner));
}

base::Result<std::string> MarshalControlError(std::string_view request_id, std::string_view message) {
  types::Json inner = types::Json::object();
  inner["error"] = std::string(message);
  inner["request_id"] = std::string(request_id);
  inner["subtype"] = "error";
  return MarshalReply(std::move(inner));
}

std::vector<types::PermissionUpdate> DecodePermissionSuggestions(const types::Json& list) {
  std::vector<types::PermissionUpdate> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    auto wire = json::Decode<WireUpdate>(item);
    if (!wire) continue;
    types::PermissionUpdate u{.Type = std::move(wire->type),
                              .Behavior = std::move(wire->behavior),
                              .Mode = std::move(wire->mode),
                              .Directories = std::move(wire->directories),
                              .Destination = std::move(wire->destination)};
    for (auto& r : wire->rules) {
      u.Rules.push_back({.ToolName = std::move(r.toolName), .RuleContent = std::move(r.ruleContent)});
    }
    out.push_back(std::move(u));
  }
  return out;
}

types::Json PermissionDecisionJson(const types::PermissionResult& result, const types::Json& request_input) {
  types::Json o = types::Json::object();
  if (const auto* allow = std::get_if<types::PermissionResultAllow>(&result)) {
    o["behavior"] = "allow";
    o["updatedInput"] = allow->UpdatedInput.has_value() ? SortedJson(allow->UpdatedInput.get()) : request_input;
    if (!allow->UpdatedPermissions.empty()) {
      types::Json updates = types::Json::array();
      for (const auto& u : allow->UpdatedPermissions) updates.push_back(types::ToJson(u));
      o["updatedPermissions"] = std::move(updates);
    }
  } else if (const auto* deny = std::get_if<types::PermissionResultDeny>(&result)) {
    o["behavior"] = "deny";
    if (deny->Interrupt) o["interrupt"] = true;
    if (!deny->Message.empty()) o["message"] = deny->Message;
  }
  return o;
}

base::Result<ContextUsageResponse> DecodeContextUsageResponse(std::string_view text) {
  WireUsage w = RZ_TRY(json::DecodeText<WireUsage>(text));
  ContextUsageResponse r;
  for (auto& c : w.categories) {
    r.Categories.push_back(
        {.Name = std::move(c.name), .Tokens = c.tokens, .Color = std::move(c.color), .IsDeferred = c.isDeferred});
  }
  r.TotalTokens = w.totalTokens;
  r.MaxTokens = w.maxTokens;
  r.RawMaxTokens = w.rawMaxTokens;
  r.Percentage = w.percentage;
  r.Model = std::move(w.model);
  r.IsAutoCompactEnabled = w.isAutoCompactEnabled;
  r.MemoryFiles = MapList(w.memoryFiles);
  r.MCPTools = MapList(w.mcpTools);
  r.Agents = MapList(w.agents);
  for (const auto& row : w.gridRows) r.GridRows.push_back(MapList(row));
  r.AutoCompactThreshold = w.autoCompactThreshold;
  r.DeferredBuiltinTools = MapList(w.deferredBuiltinTools);
  r.SystemTools = MapList(w.systemTools);
  r.SystemPromptSections = MapList(w.systemPromptSections);
  r.SlashCommands = MapValue(w.slashCommands);
  r.Skills = MapValue(w.skills);
  r.MessageBreakdown = MapValue(w.messageBreakdown);
  r.APIUsage = MapValue(w.apiUsage);
  return r;
}

types::Json ToJson(const ContextUsageCategory& v) {
  types::Json o = {{"name", v.Name}, {"tokens", v.Tokens}, {"color", v.Color}};
  if (v.IsDeferred) o["isDeferred"] = *v.IsDeferred;
  return o;
}

types::Json ToJson(const ContextUsageResponse& v) {
  types::Json categories = types::Json::array();
  for (const auto& c : v.Categories) categories.push_back(ToJson(c));
  types::Json o = types::Json::object();
  o["categories"] = std::move(categories);
  o["totalTokens"] = v.TotalTokens;
  o["maxTokens"] = v.MaxTokens;
  o["rawMaxTokens"] = v.RawMaxTokens;
  o["percentage"] = v.Percentage;
  o["model"] = v.Model;
  o["isAutoCompactEnabled"] = v.IsAutoCompactEnabled;
  PutListIfNotEmpty(o, "memoryFiles", v.MemoryFiles);
  PutListIfNotEmpty(o, "mcpTools", v.MCPTools);
  PutListIfNotEmpty(o, "agents", v.Agents);
  if (!v.GridRows.empty()) {
    types::Json rows = types::Json::array();
    for (const auto& row : v.GridRows) rows.push_back(ValueListJson(row));
    o["gridRows"] = std::move(rows);
  }
  if (v.AutoCompactThreshold) o["autoCompactThreshold"] = *v.AutoCompactThreshold;
  PutListIfNotEmpty(o, "deferredBuiltinTools", v.DeferredBuiltinTools);
  PutListIfNotEmpty(o, "systemTools", v.SystemTools);
  PutListIfNotEmpty(o, "systemPromptSections", v.SystemPromptSections);
  PutMapIfNotEmpty(o, "slashCommands", v.SlashCommands);
  PutMapIfNotEmpty(o, "skills", v.Skills);
  PutMapIfNotEmpty(o, "messageBreakdown", v.MessageBreakdown);
  PutMapIfNotEmpty(o, "apiUsage", v.APIUsage);
  return o;
}

}  // namespace rezaza::sdk::claude
