// The rtk middleware of the Claude driver: a PreToolUse hook that rewrites the agent's
// shell commands so that known commands run through the outside `rtk` tool (which
// compresses their output), the tool's token-savings report (`Gain`) and the path of its
// tracking database. Enters: the "hook_callback" requests of the CLI for the "Bash" tool,
// through the hook table of the agent options.
#pragma once

#include <functional>
#include <vector>

#include "sdk/claude/types/options.h"

namespace rezaza::sdk::claude::middleware::rtk {

// Settings of one hook, as the options leave them.
struct HookSettings {
  bool ultra_compact = false;      // "rtk -u <command>" instead of "rtk <command>"
  bool only_if_installed = false;  // do nothing when rtk is not on the PATH
};
// An option of Hook; an empty one is skipped.
using HookOption = std::function<void(HookSettings&)>;
HookOption WithUltraCompact(bool on);
HookOption OnlyIfInstalled(bool on);

// A matcher for the "Bash" tool with one hook callback and no timeout; the caller files it
// under "PreToolUse". The callback answers {"continue":true} for everything it leaves alone
// (another tool, no command, nothing to rewrite, rtk missing with OnlyIfInstalled) and
// {"hookSpecificOutput":{"hookEventName":"PreToolUse","updatedInput":...}} with the
// rewritten command otherwise, never a permission decision and never an error. With
// OnlyIfInstalled the PATH is looked at once, on the first call, for the hook's lifetime.
// The callback is safe from several threads at once.
types::HookMatcher Hook(const std::vector<HookOption>& options = {});

}  // namespace rezaza::sdk::claude::middleware::rtk
