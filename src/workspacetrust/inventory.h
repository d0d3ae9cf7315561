// Folder trust: which folders' agent configuration (hooks, allowed tools, MCP servers,
// environment, scripts) the user has trusted, recognised by a fingerprint of that
// configuration. What enters it: a folder path, scanned into an `Inventory`; trust records
// are written through a statement executor the caller supplies (store.h).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace rezaza::workspacetrust {

// One hook command a settings file configures.
struct HookCommand {
  std::string Source;   // the configuration file, relative to the folder
  std::string Event;    // for example "PreToolUse"
  std::string Matcher;  // empty when the hook group has none
  std::string Type;     // for example "command"
  std::string Command;  // the command line; empty for hooks of other types
};

// One MCP server a configuration file declares (the program's own tool server excluded).
struct MCPServer {
  std::string Source;
  std::string Name;
  std::string Type;  // "stdio", "http", "sse" or empty
  std::string Command;
  std::vector<std::string> Args;
  std::string URL;
};

// A script file inside the folder that a hook or MCP server command runs.
struct ScriptFile {
  std::string Path;    // absolute path
  std::string SHA256;  // 64 lower-case hex digits; empty when the file could not be read
};

// What a folder's agent configuration holds. Only the names of environment variables are
// kept, never their values: the inventory is stored as the trust record's snapshot.
struct Inventory {
  std::string Path;                     // `path`: the canonical folder path
  std::vector<std::string> Files;       // `files`: configuration files read, relative names
  std::vector<HookCommand> Hooks;       // `hooks`
  std::vector<std::string> Allow;       // `allowed_tools`: permission rules that allow
  std::vector<MCPServer> MCPServers;    // `mcp_servers`
  std::vector<std::string> Env;         // `env`: names of the variables set
  std::vector<std::string> Other;       // `other`: further settings, as "file: key"
  std::vector<ScriptFile> Scripts;      // `scripts`
  std::string Fingerprint;              // `fingerprint`: "v2:" + 64 hex, or empty
};

// The inventory as compact JSON with the keys above, in that order.
base::Result<std::string> MarshalInventory(const Inventory& inventory);

}  // namespace rezaza::workspacetrust
