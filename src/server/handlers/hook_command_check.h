// The programs a command hook may start, and the check of a hook's command line before the
// hooks routes write it into an agent settings file. The whole line is read as one simple
// shell command, so a listed program cannot be followed by another one ("git status &&
// curl x | sh") or be told through its options to run other code ("find . -exec", awk's
// system(), sed's e command, "npx -c").
//
// Pure; safe from any thread.
#pragma once

#include <array>
#include <string_view>

#include "base/result.h"

namespace rezaza::server::handlers {

// The 34 programs a command hook may start (compared with the base name of the first word).
inline constexpr std::array<std::string_view, 34> kAllowedHookCommands = {
    "echo", "printf", "cat",  "date", "test", "true", "false", "sleep", "ls",   "wc",        "head",   "tail",
    "grep", "awk",    "sed",  "sort", "diff", "stat", "find",  "which", "tee",  "git",       "make",   "just",
    "npm",  "npx",    "yarn", "pnpm", "cargo", "go",  "say",   "osascript", "notify-send", "logger"};

// OK for an empty command (the hook validation reports it) or an acceptable one. Refusals:
// "command cannot be empty" (only white space); "command %q is not in the allowed commands
// list. Allowed: echo, printf, cat, git, make, npm, npx, etc. For complex commands, create
// a script file and reference it instead" (the program's base name); "command must be a
// single simple command: ..." (operators, substitutions, redirections, wildcards, line
// breaks, unbalanced quotes); "command %q is not allowed: <reason>" (an option that runs
// other code or writes files).
base::Status CheckHookCommand(std::string_view command);

}  // namespace rezaza::server::handlers
