/*
 * Converts between the settings file's JSON text and ClaudeSettings. Reading parses the text,
 * decodes it into a record that mirrors the file's nesting, then flattens that record into the
 * settings. Writing first sets aside what the current file holds outside the record, builds the
 * record's members from the settings and merges the rest back in. A separate helper reads a string
 * out of one rule parameter. Calls share no state.
 */
#include "policy/claude_settings_json.h"

#include <algorithm>
#include <array>

#include "base/json_codec.h"
#include "base/try.h"

namespace rezaza::server::agents {
namespace {

namespace json = base::json;

// The file's record as it decodes: "permissions" is an object of its own.
struct SettingsPermissionsRecord {
  static constexpr std::string_view kJsonTypeName = "agents.ClaudePermissions";
  // Optional, so a file without the key can be told from one with an empty list.
  // encodeClaudeSettings writes an empty array for both.
  std::optional<std::vector<std::string>> Allow;
};

struct SettingsFileRecord {
  static constexpr std::string_view kJsonTypeName = "agents.ClaudeSettings";
  SettingsPermissionsRecord Permissions;
  bool EnableAllProjectMcpServers = false;
  std::vector<std::string> EnabledMcpjsonServers;
  json::Value Hooks;  // the member's bytes as a raw node
};

void DecodeJson(json::ObjectDecoder& d, SettingsPermissionsRecord& r) { d.Field("allow", r.Allow); }

void DecodeJson(json::ObjectDecoder& d, SettingsFileRecord& r) {
  d.Field("permissions", r.Permissions)
      .Field("enableAllProjectMcpServers", r.EnableAllProjectMcpServers)
      .Field("enabledMcpjsonServers", r.EnabledMcpjsonServers)
      .Field("hooks", r.Hooks);
}

// Must name the same keys as the DecodeJson above. A field missing here would be kept from the old
// file and, since kept keys are assigned last, would overwrite the new value.
constexpr std::array<std::string_view, 4> kRecordKeys = {"permissions", "enableAllProjectMcpServers",
                                                         "enabledMcpjsonServers", "hooks"};

// Keys match record fields ignoring ASCII case when the file is read, so a key that only
// differs in case is the record's and is not kept beside it.
bool sameKeyIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folds A to Z only, by adding 32: 'A' (65) becomes 'a' (97). Other bytes must match
           // exactly.
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

bool isRecordKey(std::string_view key) {
  return std::any_of(kRecordKeys.begin(), kRecordKeys.end(), [&](std::string_view k) { return sameKeyIgnoringCase(k, key); });
}

}  // namespace

namespace internal {

// A missing key, text that does not parse and a value that is no string all give nullopt, so the
// caller cannot tell them apart.
std::optional<std::string> parameterText(const std::map<std::string, base::RawJson>& parameters, std::string_view key) {
  const auto it = parameters.find(std::string(key));
  if (it == parameters.end()) return std::nullopt;
  auto value = it->second.Parse();
  if (!value.ok() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

base::Result<ClaudeSettings> decodeClaudeSettings(std::string_view text) {
  json::Value doc = RZ_TRY(json::Parse(text, {.literal_numbers = true, .raw = {"hooks"}}));
  SettingsFileRecord record = RZ_TRY(json::Decode<SettingsFileRecord>(doc));
  ClaudeSettings out;
  out.Allow = std::move(record.Permissions.Allow);
  out.EnableAllProjectMcpServers = record.EnableAllProjectMcpServers;
  out.EnabledMcpjsonServers = std::move(record.EnabledMcpjsonServers);
  // Raw hooks keep the file's bytes. Null leaves out.Hooks unset, whether raw or not; any other
  // node is turned back into text.
  if (json::IsRaw(record.Hooks)) {
    base::RawJson raw(std::string(json::MarkerBytes(record.Hooks)));
    if (!raw.IsNull()) out.Hooks = std::move(raw);
  } else if (!record.Hooks.is_null()) {
    out.Hooks = base::RawJson(RZ_TRY(json::Marshal(record.Hooks)));
  }
  return out;
}

base::Result<std::string> encodeClaudeSettings(const ClaudeSettings& settings, std::string_view existing) {
  // What the file holds beyond the record stays: other top-level keys and the other
  // members of "permissions" (deny, ask, defaultMode, ...), with numbers as written.
  json::Value kept = json::Value::object();
  json::Value kept_permissions = json::Value::object();
  if (!existing.empty()) {
    // Text that does not parse, or is no object at the top, adds nothing and raises no error.
    if (auto doc = json::Parse(existing, {.literal_numbers = true}); doc.ok() && doc->is_object()) {
      for (auto& [key, value] : doc->items()) {
        if (!isRecordKey(key)) {
          kept[key] = value;
        } else if (sameKeyIgnoringCase(key, "permissions") && value.is_object()) {
          for (auto& [pkey, pvalue] : value.items()) {
            if (!sameKeyIgnoringCase(pkey, "allow")) kept_permissions[pkey] = pvalue;
          }
        }
      }
    }
  }

  json::Value permissions = json::Value::object();
  json::Value allow = json::Value::array();
  if (settings.Allow) {
    for (const std::string& entry : *settings.Allow) allow.push_back(entry);
  }
  permissions["allow"] = std::move(allow);
  for (auto& [key, value] : kept_permissions.items()) permissions[key] = value;

  json::Value doc = json::Value::object();
  doc["permissions"] = std::move(permissions);
  // False and empty values are left out. Record keys never enter kept, so a true in the old file
  // disappears once the setting is false.
  if (settings.EnableAllProjectMcpServers) doc["enableAllProjectMcpServers"] = true;
  if (!settings.EnabledMcpjsonServers.empty()) doc["enabledMcpjsonServers"] = settings.EnabledMcpjsonServers;
  if (settings.Hooks && !settings.Hooks->IsNull()) {
    // Hooks that do not parse fail the whole encoding.
    json::Value hooks = RZ_TRY(settings.Hooks->Parse({.literal_numbers = true}));
    json::SortKeysDeep(hooks);
    doc["hooks"] = std::move(hooks);
  }
  for (auto& [key, value] : kept.items()) doc[key] = value;
  return json::Marshal(doc, {.indent = "  "});
}

}  // namespace internal
}  // namespace rezaza::server::agents
