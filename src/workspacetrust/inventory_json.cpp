#include "workspacetrust/inventory.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace rezaza::workspacetrust {
namespace {

using base::json::Value;

Value textList(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

}  // namespace

base::Result<std::string> MarshalInventory(const Inventory& inv) {
  Value hooks = Value::array();
  for (const HookCommand& h : inv.Hooks) {
    Value j = Value::object();
    j["source"] = h.Source;
    j["event"] = h.Event;
    j["matcher"] = h.Matcher;
    j["type"] = h.Type;
    j["command"] = h.Command;
    hooks.push_back(std::move(j));
  }
  Value servers = Value::array();
  for (const MCPServer& s : inv.MCPServers) {
    Value j = Value::object();
    j["source"] = s.Source;
    j["name"] = s.Name;
    j["type"] = s.Type;
    j["command"] = s.Command;
    j["args"] = textList(s.Args);
    j["url"] = s.URL;
    servers.push_back(std::move(j));
  }
  Value scripts = Value::array();
  for (const ScriptFile& f : inv.Scripts) {
    Value j = Value::object();
    j["path"] = f.Path;
    j["sha256"] = f.SHA256;
    scripts.push_back(std::move(j));
  }
  Value j = Value::object();
  j["path"] = inv.Path;
  j["files"] = textList(inv.Files);
  j["hooks"] = std::move(hooks);
  j["allowed_tools"] = textList(inv.Allow);
  j["mcp_servers"] = std::move(servers);
  j["env"] = textList(inv.Env);
  j["other"] = textList(inv.Other);
  j["scripts"] = std::move(scripts);
  j["fingerprint"] = inv.Fingerprint;
  return base::json::Marshal(j);
}

}  // namespace rezaza::workspacetrust
