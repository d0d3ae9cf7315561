#include "workspacetrust/inventory.h"

#include <fmt/format.h>

#include "base/json_codec.h"

namespace rezaza::workspacetrust {
namespace {

namespace json = base::json;

void to_json(json::Value& j, const Hook& h) {
  j = json::Value::object();
  json::Put(j, "file", h.File);
  json::Put(j, "event", h.Event);
  json::PutOmitEmpty(j, "matcher", h.Matcher);
  json::PutOmitEmpty(j, "type", h.Type);
  json::PutOmitEmpty(j, "command", h.Command);
}

void to_json(json::Value& j, const Rule& r) {
  j = json::Value::object();
  json::Put(j, "file", r.File);
  json::Put(j, "rule", r.Rule);
}

void to_json(json::Value& j, const MCPServer& s) {
  j = json::Value::object();
  json::Put(j, "file", s.File);
  json::Put(j, "name", s.Name);
  json::PutOmitEmpty(j, "type", s.Type);
  json::PutOmitEmpty(j, "command", s.Command);
  json::PutOmitEmpty(j, "args", s.Args);
  json::PutOmitEmpty(j, "url", s.URL);
}

void to_json(json::Value& j, const EnvVar& e) {
  j = json::Value::object();
  json::Put(j, "file", e.File);
  json::Put(j, "name", e.Name);
  json::Put(j, "value", e.Value);
}

void to_json(json::Value& j, const Setting& s) {
  j = json::Value::object();
  json::Put(j, "file", s.File);
  json::Put(j, "key", s.Key);
  json::Put(j, "value", s.Value);
}

void to_json(json::Value& j, const ScriptFile& f) {
  j = json::Value::object();
  json::Put(j, "path", f.Path);
  json::Put(j, "sha256", f.SHA256);
}

// A list of a scan is [] when empty; the lists of an inventory no scan made are null.
template <class T>
json::Value rowList(const std::vector<T>& items, bool scanned) {
  if (items.empty() && !scanned) return nullptr;
  json::Value out = json::Value::array();
  for (const T& item : items) {
    json::Value j;
    to_json(j, item);
    out.push_back(std::move(j));
  }
  return out;
}

json::Value textList(const std::vector<std::string>& items, bool scanned) {
  if (items.empty() && !scanned) return nullptr;
  json::Value out = json::Value::array();
  for (const std::string& s : items) out.push_back(s);
  return out;
}

void addCount(std::string& out, std::size_t n, std::string_view one, std::string_view many) {
  if (n == 0) return;
  if (!out.empty()) out += ", ";
  out += n == 1 ? fmt::format("1 {}", one) : fmt::format("{} {}", n, many);
}

}  // namespace

bool HasConfig(const Inventory* inventory) { return inventory != nullptr && !inventory->Fingerprint.empty(); }

std::string Summary(const Inventory* inventory) {
  std::string out;
  if (inventory == nullptr) return out;
  addCount(out, inventory->Hooks.size(), "hook", "hooks");
  addCount(out, inventory->Allow.size(), "allowed tool", "allowed tools");
  addCount(out, inventory->MCPServers.size(), "MCP server", "MCP servers");
  addCount(out, inventory->Env.size(), "env variable", "env variables");
  addCount(out, inventory->Other.size(), "other setting", "other settings");
  addCount(out, inventory->Scripts.size(), "script file", "script files");
  return out;
}

base::Result<std::string> MarshalInventory(const Inventory& inv) {
  json::Value j = json::Value::object();
  j["path"] = inv.Path;
  j["files"] = textList(inv.Files, inv.Scanned);
  j["hooks"] = rowList(inv.Hooks, inv.Scanned);
  j["allowed_tools"] = rowList(inv.Allow, inv.Scanned);
  j["mcp_servers"] = rowList(inv.MCPServers, inv.Scanned);
  j["env"] = rowList(inv.Env, inv.Scanned);
  j["other"] = rowList(inv.Other, inv.Scanned);
  j["scripts"] = rowList(inv.Scripts, inv.Scanned);
  j["fingerprint"] = inv.Fingerprint;
  return json::Marshal(j);
}

}  // namespace rezaza::workspacetrust
