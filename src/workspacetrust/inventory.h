// Folder trust: whether a project folder's own agent configuration (settings files with
// hooks, environment, helper commands and allowed tools, MCP servers, and the scripts they
// run) may be loaded by the agent CLI. What enters it: a folder path. `Scan` (scanner.h)
// turns the folder into an `Inventory` with a fingerprint; the `Checker` (checker.h)
// compares it with the fingerprint a user approved, kept in the `trusted_workspaces` table
// (store.h).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace rezaza::workspacetrust {

// Every row names the configuration file it came from (`File`), relative to the folder.

// One hook entry of a settings file.
struct Hook {
  std::string File;     // "file"
  std::string Event;    // "event": for example "PreToolUse"
  std::string Matcher;  // "matcher", left out when empty
  std::string Type;     // "type", left out when empty
  std::string Command;  // "command", left out when empty
};

// One entry of "allow" under "permissions".
struct Rule {
  std::string File;  // "file"
  std::string Rule;  // "rule"
};

// One MCP server a settings file or .mcp.json declares.
struct MCPServer {
  std::string File;               // "file"
  std::string Name;               // "name"
  std::string Type;               // "type", left out when empty
  std::string Command;            // "command", left out when empty
  std::vector<std::string> Args;  // "args", left out when empty
  std::string URL;                // "url", left out when empty
};

// One variable under "env".
struct EnvVar {
  std::string File;   // "file"
  std::string Name;   // "name"
  std::string Value;  // "value": the text, or the compact JSON of a value that is not text
};

// Any other tracked setting; `Value` is the compact JSON text of the value.
struct Setting {
  std::string File;   // "file"
  std::string Key;    // "key"
  std::string Value;  // "value"
};

// A file that the configuration refers to or that lies in .claude/hooks.
struct ScriptFile {
  std::string Path;    // "path": relative to the folder
  std::string SHA256;  // "sha256": 64 lower-case hex digits, "missing" or "unreadable"
};

// One scan of a folder. A scan's result is never changed afterwards: the checker hands one
// cached inventory to several callers at once.
struct Inventory {
  std::string Path;                    // "path": the canonical folder path
  std::vector<std::string> Files;      // "files": files that contributed configuration
  std::vector<Hook> Hooks;             // "hooks"
  std::vector<Rule> Allow;             // "allowed_tools"
  std::vector<MCPServer> MCPServers;   // "mcp_servers"
  std::vector<EnvVar> Env;             // "env"
  std::vector<Setting> Other;          // "other"
  std::vector<ScriptFile> Scripts;     // "scripts": ascending by path
  std::string Fingerprint;             // "fingerprint": "v2:" + 64 hex digits, or empty

  // Not serialised.
  // 64 hex digits of the fingerprint scheme before "v2:", or empty without configuration.
  std::string LegacyFingerprint;
  // Absolute paths whose change must invalidate a cached scan, ascending.
  std::vector<std::string> Watch;
  // SHA-256 (hex) of the bytes of each configuration file, in scan order; empty for a
  // file that was absent or skipped. Tells which files a write changed.
  std::vector<std::string> FileDigests;
  // The script scan went over its limits; the fingerprint then never repeats.
  bool ScriptsOverLimit = false;
  // Set by Scan: the seven lists serialise as [] when empty. An inventory not made by a
  // scan writes them as null.
  bool Scanned = false;
};

// True when `inventory` exists and has a fingerprint (the folder has configuration).
bool HasConfig(const Inventory* inventory);

// One line for notices and the trust banner: the non-zero counts in the order hooks,
// allowed tools, MCP servers, env variables, other settings, script files, joined with
// ", " ("1 hook, 3 allowed tools"). Empty when there is nothing to count or no inventory.
std::string Summary(const Inventory* inventory);

// The inventory as JSON with the keys above, in that order (HTML-safe escapes).
base::Result<std::string> MarshalInventory(const Inventory& inventory);

}  // namespace rezaza::workspacetrust
