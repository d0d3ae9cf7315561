// The Node.js and npm found through this process's PATH, for the npm way of installing
// the Claude Code CLI.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rezaza::installer {

struct NodeInfo {
  bool Installed = false;
  std::string Version;  // as `node --version` printed it, trimmed ("v20.1.0")
  int VersionMajor = 0;
  int VersionMinor = 0;
  int VersionPatch = 0;
  bool VersionOK = false;  // major at least the minimum
  std::string NodePath;
  bool NPMAvailable = false;
  std::string NPMVersion;
  std::string NPMPath;
};

struct NodeVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

inline constexpr int kMinNodeMajor = 18;
inline constexpr std::chrono::seconds kVersionTimeout{10};

// Safe from any thread.
class NodeDetector {
 public:
  NodeDetector(int min_major_version, std::chrono::milliseconds timeout)
      : min_major_version_(min_major_version), timeout_(timeout) {}

  bool IsNodeInstalled() const;
  bool IsNPMInstalled() const;
  // "node not found in PATH: %w", "npm not found in PATH: %w".
  base::Result<std::string> GetNodePath() const;
  base::Result<std::string> GetNPMPath() const;
  // The tool's `--version` output, trimmed, under the detector's time limit.
  // "failed to get Node.js version: %w", "failed to get npm version: %w".
  base::Result<std::string> GetNodeVersion() const;
  base::Result<std::string> GetNPMVersion() const;
  // "v18.2.0..." -> 18, 2, 0 (one leading "v" dropped; anything may follow the three
  // numbers). "invalid version format: %s", "invalid major version: %w", ...
  static base::Result<NodeVersion> ParseNodeVersion(std::string_view version);
  // The major number is at least the minimum; minor and patch do not count.
  bool CheckVersionRequirement(int major) const { return major >= min_major_version_; }
  // Everything above, stopping at the first failure (later fields stay empty).
  NodeInfo DetectNode() const;

 private:
  int min_major_version_;
  std::chrono::milliseconds timeout_;
};

// A detector with minimum major version 18 and a 10 s limit per version command.
NodeDetector NewNodeDetector();

// "Node.js: Not installed", or the version, whether it is compatible, the path and npm.
std::string FormatNodeInfo(const NodeInfo& info);

}  // namespace rezaza::installer
