// The surroundings of every agent CLI that detection and sign-in start: its environment,
// its working folder, and the small file tests the searches use. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rezaza::agentruntime {

// This process's environment in its order, without CLAUDECODE, CLAUDE_CODE_SSE_PORT and
// CLAUDE_CODE_ENTRYPOINT (which would make a CLI believe it runs inside another), and with
// "USER=<login name>" added from the user database when the environment has no USER.
std::vector<std::string> CliEnv();

// $HOME when it is not empty, else the home folder of the user database (empty when that
// fails too).
std::string HomeDir();

// Whether `path` exists and is not a folder (links followed).
bool IsFile(const std::string& path);

// True for "claude" and "codex".
bool IsRuntime(std::string_view id);

}  // namespace rezaza::agentruntime
