// Finding the `claude` executable and testing its version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rezaza::sdk::claude::transport {

// The version gate: CLIs older than this are refused.
inline constexpr int kMinimumCLIMajor = 2;
inline constexpr int kMinimumCLIMinor = 0;
inline constexpr int kMinimumCLIPatch = 0;

struct SemanticVersion {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;
};

// The path of `claude`: the one on PATH, else the first existing of the usual install
// places under the home folder and /usr/local/bin; then CheckCLIVersion on it. Errors: a
// CLINotFoundError with the install hint when none exists, or the version error.
base::Result<std::string> FindCLI();

// "1.2.3", " v1.2.3 (Product)" -> 1, 2, 3. Errors: "invalid version format: %s",
// "invalid major version: %s" (minor, patch).
base::Result<SemanticVersion> ParseSemanticVersion(std::string_view text);

// Runs `path --version` with a 5 s limit and parses its output. Errors: "failed to get
// CLI version: <cause> (stderr: <stderr>)" or the parse error.
base::Result<SemanticVersion> GetCLIVersion(const std::string& path);

// OK when CLAUDE_AGENT_SDK_SKIP_VERSION_CHECK is set, when the version cannot be read, or
// when it is at least 2.0.0; otherwise a CLINotFoundError naming both versions.
base::Status CheckCLIVersion(const std::string& path);

}  // namespace rezaza::sdk::claude::transport
