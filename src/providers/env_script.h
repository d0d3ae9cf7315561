// The environment script `provider-env.sh` in the agent configuration directory
// ($HOME/.claude): a shell script the user sources so that a Claude Code CLI started outside
// the program uses the provider chosen in it. It holds the real API key, so it is readable by
// its owner only, and it is sourced, never run.
//
// Threads: free functions; two writers at once each replace the whole file, the last wins.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "database/settings_provider_records.h"

namespace rezaza::database {
class ProviderRepository;
}

namespace rezaza::providers {

inline constexpr std::string_view kEnvScriptName = "provider-env.sh";

// $HOME/.claude/provider-env.sh. Without a home folder: "cannot locate the environment
// script: $HOME is not defined" (never a path relative to the working folder).
base::Result<std::string> GetEnvScriptPath();

// The stored configuration of `provider_id` (the repository's GetProvider and its errors).
base::Result<database::ProviderConfig> GetProviderConfig(database::ProviderRepository& repo,
                                                         std::string_view provider_id);

// The script's text for `config`, whose `APIKey` is the plain key (never the sealed text).
// Errors: "no provider configuration provided" (null), "unknown provider: <id>", "no base
// URL configured for provider", "provider configuration holds a NUL byte".
base::Result<std::string> EnvScriptText(const database::ProviderConfig* config);

// Writes EnvScriptText(config) to GetEnvScriptPath(): the folder is created (0755) when
// missing; the file is replaced whole through a temporary file beside it that is made 0600
// and renamed over it, so an existing script never keeps a wider mode. Errors: those of
// EnvScriptText and GetEnvScriptPath, "failed to create script directory: %w",
// "failed to write env script: %w".
base::Status GenerateEnvScript(const database::ProviderConfig* config);

// Clears every provider's configuration ("failed to delete providers: %w"), then removes
// the script; a missing script (or no home folder) is fine, another failure gives
// "failed to remove env script: %w".
base::Status DeleteProviderConfig(database::ProviderRepository& repo);

}  // namespace rezaza::providers
