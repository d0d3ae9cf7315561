// Pieces of an agent CLI launch that several roads share (cli_options.cpp): the setting
// sources that follow the folder's trust decision, the git safety settings of the CLI's
// environment, and the program's own executable.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "sdk/claude/types/options.h"
#include "workspacetrust/checker.h"

namespace rezaza::server::agents {

// "no_config" or "trusted": the sources "local" and "project"; any other decision: one
// empty source (the CLI then loads no folder settings) and a strict MCP configuration.
void ApplySettingSourcesByTrust(sdk::claude::types::ClaudeAgentOptions& options, workspacetrust::Status trust);

// Gives the CLI's environment `safe.bareRepository=explicit` through GIT_CONFIG_COUNT,
// GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n>, appended after the entries `environ` already
// carries, so that a bare repository planted in a folder the agent works in is never
// discovered and its config never run. A value the user set (in those variables or in the
// global or system git config) is kept. `environ` is "KEY=value" entries of the environment
// the CLI inherits.
void ApplyGitSafetyEnv(sdk::claude::types::ClaudeAgentOptions& options, const std::vector<std::string>& environ);

// The program's installed executable: "rezaza" on the search path (made absolute), else the
// first existing of /usr/local/bin/rezaza, ~/.local/bin/rezaza and ~/go/bin/rezaza; else "".
std::string findRezazaBinaryPath();

// This process's own executable, or "rezaza" when it cannot be read.
std::string OwnExecutablePath();

}  // namespace rezaza::server::agents
