// Reading a folder's agent configuration into an Inventory and its fingerprint.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workspacetrust/inventory.h"

namespace rezaza::workspacetrust {

// The configuration files a scan reads, in this order, relative to the folder.
inline constexpr std::string_view kConfigFiles[] = {
    ".claude/settings.json", ".claude/settings.local.json", ".mcp.json"};
// The name of the program's own tool server in `.mcp.json`.
inline constexpr std::string_view kOwnToolServer = "rezaza-tools";
// Prefix of every fingerprint; 64 lower-case hex digits of SHA-256 follow it.
inline constexpr std::string_view kFingerprintPrefix = "v2:";

// The paths under which the program's own executable may appear, in this order: its own
// path and (when different) that path resolved; the `rezaza` found on $PATH and its
// resolved form; "/usr/local/bin/rezaza" and its resolved form; in the home folder
// ".local/bin/rezaza" and "bin/rezaza" (each with its resolved form); last "rezaza".
// A resolved form appears only when it differs. Never fails.
std::vector<std::string> DefaultRezazaBinaries();

// Scans `folder`: makes its canonical path (absolute, symbolic links resolved, or the
// cleaned absolute path when resolving fails), reads the files of kConfigFiles and records
// what they configure. The own tool server is left out when its command is one of
// `own_binaries`. `Fingerprint` is set only when some file holds configuration.
// Errors: "empty path" for an empty `folder`; the read error of a configuration file that
// exists but cannot be read for another reason than lacking permission or being a folder.
base::Result<Inventory> Scan(std::string_view folder, const std::vector<std::string>& own_binaries);

}  // namespace rezaza::workspacetrust
