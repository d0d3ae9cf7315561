/*
 * Turns a folder's `.mcp.json` into one that registers a tool server, touching the disk only when
 * it has to. The file is parsed into one JSON document; if that already lists a server, the path
 * is returned at once. Otherwise the same document gets a new server entry and is written back.
 * The write is the last step and each failure returns before it, so a file that could not be read
 * or parsed is never overwritten.
 */
#include "engine/mcp_config_file.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "engine/cli_options.h"

namespace rezaza::server::agents {
namespace {

namespace json = base::json;

constexpr mode_t kMCPConfigFileMode = 0644;
// "{}" and shorter register nothing.
constexpr off_t kMinRegisteringSize = 3;

}  // namespace

base::Result<std::string> EnsureMCPConfig(std::string_view dir) {
  const std::string path = base::JoinPath(dir, ".mcp.json");
  json::Value doc = json::Value::object();
  // Without a regular file at the path, `doc` stays the empty object and a new file is built from
  // it.
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto text = base::ReadFile(path);
    if (!text.ok()) return base::Wrap(text.error(), "failed to read MCP config");
    {
      auto parsed = json::Parse(*text, {.literal_numbers = true});
      if (parsed.ok() && parsed->is_object()) {
        const auto servers = parsed->find("mcpServers");
        if (st.st_size >= kMinRegisteringSize && servers != parsed->end() && servers->is_object() &&
            !servers->empty()) {
          return path;
        }
        // Whatever else the file holds stays.
        doc = std::move(*parsed);
      } else if (!parsed.ok()) {
        return base::Wrap(parsed.error(), "failed to parse MCP config");
      } else if (!parsed->is_null()) {
        // Arrays, strings, numbers and booleans end here. A document that is just `null` passes by
        // and is treated like `{}`.
        return base::Errorf("failed to parse MCP config: not a JSON object");
      }
    }
  }
  const std::string executable = OwnExecutablePath();
  if (executable.empty()) return base::Errorf("failed to find rezaza binary: executable path unknown");
  json::Value entry = json::Value::object();
  entry["description"] = std::string(kToolServerDescription);
  entry["command"] = executable;
  entry["args"] = json::Value::array({"mcp-server"});
  json::Value servers = json::Value::object();
  servers[std::string(kToolServerName)] = std::move(entry);
  // Replaces the whole value, so an `mcpServers` that was empty or not an object is overwritten,
  // while its sibling keys stay in `doc`.
  doc["mcpServers"] = std::move(servers);
  auto text = json::Marshal(doc, {.indent = "  "});
  if (!text.ok()) return base::Wrap(text.error(), "failed to marshal MCP config");
  if (base::Status st = base::WriteFileAtomic(path, *text, kMCPConfigFileMode); !st.ok()) {
    return base::Wrap(st.error(), "failed to write MCP config");
  }
  return path;
}

}  // namespace rezaza::server::agents
