/*
 * Reads and edits the `.mcp.json` in a project's folder. Each handler finds the project's path
 * through the repository and loads the file afresh with loadMCPFile, so nothing is cached between
 * requests. Adding and deleting change one entry under "mcpServers" in the loaded document and
 * write the whole document back through writeMCPFile. A file that cannot be read and a file that
 * cannot be parsed are kept apart, because the handlers answer them differently.
 */
#include "server/handlers/mcp_config_handler.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "base/files.h"
#include "base/go_format.h"
#include "base/json_codec.h"
#include "database/repository.h"
#include "server/handlers/outbound_url.h"
#include "server/handlers/replies.h"
#include "server/principal/principal.h"

namespace rezaza::server::handlers {
namespace {

namespace http = platform::http;
namespace json = base::json;

constexpr std::string_view kMCPAction = "Changing MCP servers";
// Used only when stat finds no file whose mode could be kept.
constexpr mode_t kMCPFileMode = 0644;

// The refusal text in HandleAddProjectMCPServer spells this list out again, so a change here needs
// one there.
constexpr std::array<std::string_view, 10> kAllowedLaunchers = {"npx", "node", "python", "python3", "uvx",
                                                                "uv",  "docker", "deno", "bun", "bunx"};

// Passed to CheckOutboundURL, whose error message is sent on to the client as the text of the 400.
constexpr OutboundURLTexts kMCPURLTexts = {
    .invalid = "invalid MCP server URL",
    .scheme = "MCP server URL must use http:// or https:// scheme, got ",
    .localhost = "MCP server URL must not target localhost",
    .metadata = "MCP server URL must not target cloud metadata endpoints",
    .private_range = "MCP server URL must not target private or loopback addresses",
};

// Command and URL may both be given, in which case both are checked and both are stored.
struct AddServerRequest {
  static constexpr std::string_view kJsonTypeName = "handlers.AddMCPServerRequest";
  std::string Name;
  std::string Description;
  std::string Command;
  std::vector<std::string> Args;
  std::string URL;
  std::map<std::string, std::string> Env;
};

void DecodeJson(json::ObjectDecoder& d, AddServerRequest& r) {
  d.Field("name", r.Name)
      .Field("description", r.Description)
      .Field("command", r.Command)
      .Field("args", r.Args)
      .Field("url", r.URL)
      .Field("env", r.Env);
}

// The file as a document: `readable` false (and an empty object) when it cannot be read, an
// error when its content is no JSON object (null counts as an empty object).
struct LoadedFile {
  // Tells an unreadable file from an empty one: reading then shows an empty server list, deleting
  // answers 404, and adding starts from the empty object.
  bool readable = false;
  json::Value doc = json::Value::object();
};

base::Result<LoadedFile> loadMCPFile(const std::string& path) {
  LoadedFile out;
  auto text = base::ReadFile(path);
  // Not an error: the result is ok with `readable` false, so callers have to test both.
  if (!text.ok()) return out;
  out.readable = true;
  auto doc = json::Parse(*text, {.literal_numbers = true});
  if (!doc.ok()) return doc.error();
  // Leaves the default empty object in place but with `readable` true, as the file was there.
  if (doc->is_null()) return out;
  if (!doc->is_object()) return base::Errorf("not a JSON object");
  out.doc = std::move(doc).value();
  return out;
}

// Takes the document by value because sorting changes it. Callers move theirs in and must not use
// it afterwards.
base::Status writeMCPFile(const std::string& path, json::Value doc) {
  json::SortKeysDeep(doc);
  const std::string data = RZ_TRY(json::Marshal(doc, {.indent = "  "}));
  mode_t mode = kMCPFileMode;
  // The mask drops the file-type bits and keeps the permissions: 0100600 becomes 0600, so a file
  // closed to other users, whose env values may be private, stays closed.
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return base::WriteFileAtomic(path, data, mode);
}

}  // namespace

base::Status MCPConfigHandler::HandleGetProjectMCPConfig(http::Ctx& c) {
  auto project = repo_.Project.GetProject(c.Param("id"));
  if (!project.ok()) return ReplyError(c, 404, "Project not found");
  const std::string path = base::JoinPath(project->Path, ".mcp.json");
  auto file = loadMCPFile(path);
  if (!file.ok()) return ReplyError(c, 500, "Failed to parse .mcp.json");
  json::Value body = std::move(file->doc);
  // Only for an unreadable file. One that was read is answered as it stands, with or without
  // "mcpServers".
  if (!file->readable) body["mcpServers"] = json::Value::object();
  // Added to the answer only, not to the file; a "path" key in the file is hidden by it. It goes
  // in before the sort so that it lands in key order.
  body["path"] = path;
  json::SortKeysDeep(body);
  return ReplyJSON(c, 200, body);
}

base::Status MCPConfigHandler::HandleAddProjectMCPServer(http::Ctx& c) {
  auto project = repo_.Project.GetProject(c.Param("id"));
  if (!project.ok()) return ReplyError(c, 404, "Project not found");
  auto in = json::DecodeText<AddServerRequest>(c.Body());
  if (!in.ok()) return ReplyError(c, 400, "Invalid request body");
  if (in->Name.empty()) return ReplyError(c, 400, "Server name is required");
  if (in->Command.empty() && in->URL.empty()) return ReplyError(c, 400, "Either command or url is required");
  if (!in->Command.empty()) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so "npx" is taken whole.
    // "/usr/bin/npx" gives "npx", and "npx/" gives an empty name, which is refused.
    const std::string base_name = in->Command.substr(in->Command.rfind('/') + 1);
    if (std::find(kAllowedLaunchers.begin(), kAllowedLaunchers.end(), base_name) == kAllowedLaunchers.end()) {
      return ReplyError(c, 400,
                        fmt::format("MCP server command {} is not allowed. Allowed commands: npx, node, python, "
                                    "python3, uvx, uv, docker, deno, bun, bunx",
                                    base::Quote(base_name)));
    }
  }
  if (!in->URL.empty()) {
    if (base::Status st = CheckOutboundURL(in->URL, kMCPURLTexts); !st.ok()) {
      return ReplyError(c, 400, st.error().message());
    }
  }
  // The name becomes a key in the file and a path segment in the delete route. "a.b" passes, while
  // "a..b" and "a/b" do not.
  if (in->Name.find("..") != std::string::npos || in->Name.find('/') != std::string::npos ||
      in->Name.find('\\') != std::string::npos) {
    return ReplyError(c, 400, "Server name contains invalid characters");
  }
  const std::string path = base::JoinPath(project->Path, ".mcp.json");
  auto file = loadMCPFile(path);
  if (!file.ok()) return ReplyError(c, 500, "Failed to parse .mcp.json");
  json::Value& doc = file->doc;
  // A value of another type, such as a list, is replaced as well, because indexing it by server
  // name below would throw.
  if (!doc.contains("mcpServers") || !doc["mcpServers"].is_object()) doc["mcpServers"] = json::Value::object();

  json::Value entry = json::Value::object();
  json::PutOmitEmpty(entry, "description", in->Description);
  json::PutOmitEmpty(entry, "command", in->Command);
  json::PutOmitEmpty(entry, "args", in->Args);
  json::PutOmitEmpty(entry, "url", in->URL);
  json::PutOmitEmpty(entry, "env", in->Env);
  // Replaces the entry whole and does not merge: adding a known server again without "env" drops
  // its old variables. The answer is 201 either way.
  doc["mcpServers"][in->Name] = std::move(entry);
  if (base::Status st = writeMCPFile(path, std::move(doc)); !st.ok()) {
    return ReplyError(c, 500, "Failed to write .mcp.json: " + st.error().message());
  }
  json::Value body = json::Value::object();
  body["message"] = "MCP server '" + in->Name + "' added";
  body["path"] = path;
  body["success"] = true;
  return ReplyJSON(c, 201, body);
}

base::Status MCPConfigHandler::HandleDeleteProjectMCPServer(http::Ctx& c) {
  const std::string name(c.Param("name"));
  if (name.empty()) return ReplyError(c, 400, "Server name is required");
  auto project = repo_.Project.GetProject(c.Param("id"));
  if (!project.ok()) return ReplyError(c, 404, "Project not found");
  const std::string path = base::JoinPath(project->Path, ".mcp.json");
  auto file = loadMCPFile(path);
  // ok() is tested first, since a failed result holds no LoadedFile to look into.
  if (file.ok() && !file->readable) return ReplyError(c, 404, ".mcp.json not found");
  if (!file.ok()) return ReplyError(c, 500, "Failed to parse .mcp.json");
  json::Value& doc = file->doc;
  const auto servers = doc.find("mcpServers");
  // contains comes before the index, which would insert a missing key. An entry that is null
  // counts as not found.
  if (servers == doc.end() || !servers->is_object() || !servers->contains(name) || (*servers)[name].is_null()) {
    return ReplyError(c, 404, "Server not found: " + name);
  }
  // If this was the last server, an empty "mcpServers" object stays in the file. The iterator
  // points into doc, so it is used before doc is moved away.
  servers->erase(name);
  if (base::Status st = writeMCPFile(path, std::move(doc)); !st.ok()) {
    return ReplyError(c, 500, "Failed to write .mcp.json: " + st.error().message());
  }
  json::Value body = json::Value::object();
  body["message"] = "MCP server '" + name + "' removed";
  body["success"] = true;
  return ReplyJSON(c, 200, body);
}

// The names in the patterns, ":id" and ":name", are the keys the handlers pass to c.Param, so a
// rename has to be made on both sides.
void RegisterMCPConfig(http::RouteGroup& api, MCPConfigHandler& h) {
  http::RouteGroup g = api.Group("/projects/:id/mcp-config");
  const std::string action(kMCPAction);
  g.Get("/", [&h](http::Ctx& c) { return h.HandleGetProjectMCPConfig(c); });
  g.Post("/servers", principal::RequireUser(action), [&h](http::Ctx& c) { return h.HandleAddProjectMCPServer(c); });
  g.Delete("/servers/:name", principal::RequireUser(action),
           [&h](http::Ctx& c) { return h.HandleDeleteProjectMCPServer(c); });
}

}  // namespace rezaza::server::handlers
