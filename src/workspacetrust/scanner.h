// The scan of a folder's own agent configuration: what in it could run code or widen what
// an agent may do, listed for a person to review, and a fingerprint that changes whenever
// any of it changes, the bytes of the scripts it refers to included. The scan only reads.
// All functions are safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workspacetrust/inventory.h"

namespace rezaza::workspacetrust {

// The configuration files a scan reads, in this order, relative to the folder.
inline constexpr std::string_view kSettingsFile = ".claude/settings.json";
inline constexpr std::string_view kLocalSettingsFile = ".claude/settings.local.json";
inline constexpr std::string_view kMcpFile = ".mcp.json";
inline constexpr std::string_view kConfigFiles[] = {kSettingsFile, kLocalSettingsFile, kMcpFile};
// The folder of hook scripts, walked when the files above hold configuration.
inline constexpr std::string_view kHooksDir = ".claude/hooks";
// The name of the program's own tool server in .mcp.json.
inline constexpr std::string_view kOwnToolServer = "rezaza-tools";
// Prefix of every fingerprint; 64 lower-case hex digits of SHA-256 follow it.
inline constexpr std::string_view kFingerprintPrefix = "v2:";

// Limits of the script scan: entries in the script table (and folders walked in
// .claude/hooks), and bytes hashed over one scan. A folder past any of them gets a
// fingerprint that never repeats, so it cannot stay trusted.
inline constexpr std::size_t kMaxScriptFiles = 256;
inline constexpr std::size_t kMaxScriptBytes = 16 * 1024 * 1024;

// A configuration file larger than this fails the scan.
inline constexpr std::size_t kMaxConfigFileBytes = 4 * 1024 * 1024;

struct Options {
  // The command paths under which the program's own executable may be registered as the
  // own tool server (see DefaultRezazaBinaries).
  std::vector<std::string> RezazaBinaries;
};

// The absolute path with symbolic links resolved; when resolving fails (the folder does not
// exist) the cleaned absolute path. Errors: "empty path"; failure to read the working
// folder for a relative path.
base::Result<std::string> Canonical(std::string_view path);

// The paths under which the program's own executable may appear, in this order, each
// followed by its symbolic-link target when that differs: the program's own path; the
// `rezaza` found on $PATH; "/usr/local/bin/rezaza"; with a known home folder
// "~/.local/bin/rezaza" and "~/bin/rezaza"; last the bare name "rezaza". Never fails.
std::vector<std::string> DefaultRezazaBinaries();

// Scans `folder`: its canonical path goes to `Path`; the files of kConfigFiles are read, and
// what they configure is listed (the own tool server in .mcp.json left out when its command
// is one of `own_binaries`). Only when some file holds configuration are the referenced
// scripts and .claude/hooks hashed and `Fingerprint` set; it is empty exactly for a folder
// without configuration. A file that is missing, not permitted or a folder is skipped; a
// file that is not JSON is listed and its bytes hashed.
// Errors: those of Canonical; any other read error of a configuration file; a failure to
// encode the fingerprint input or to read the secure random source.
base::Result<Inventory> Scan(std::string_view folder, const std::vector<std::string>& own_binaries);

namespace internal {

// The bytes of a configuration file: a regular file of at most kMaxConfigFileBytes; a folder
// fails as EISDIR, anything else that is not a regular file fails as well.
base::Result<std::string> readConfigFile(const std::string& path);

// SHA-256 (hex) of the bytes of each configuration file of `folder`, in scan order; empty
// for a file that cannot be read.
std::vector<std::string> configFileDigests(std::string_view folder);

}  // namespace internal

}  // namespace rezaza::workspacetrust
