// Reading what the agent CLIs print: version numbers, the Claude CLI's auth status, the
// Codex CLI's login status, and the texts shown to the user (masked e-mail addresses, cut
// error texts). All functions are pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "agentruntime/status.h"
#include "base/error.h"

namespace rezaza::agentruntime {

// Compares the first three dot-separated decimal numbers of each text: -1, 0 or 1. A text
// with such numbers is greater than one without; two without are equal.
int CompareVersions(std::string_view a, std::string_view b);
// The first "N.N.N" in `text`, or empty.
std::string ParseVersion(std::string_view text);

// The output of `claude auth status --json`, which may be preceded by other text. `readable`
// is false (and the state "unknown") when no object with a `loggedIn` member was found.
struct ClaudeAuthStatus {
  agentruntime::Auth Auth;
  bool readable = false;
};
ClaudeAuthStatus ParseClaudeAuthStatus(std::string_view output);

// The output and exit code of `codex login status`.
Auth ParseCodexLoginStatus(std::string_view output, int exit_code);

// "alice@example.com" -> "al•••@example.com"; empty for anything that is not one plain
// address (no "@", an empty side, or a blank, tab or line feed anywhere).
std::string MaskEmail(std::string_view address);

// The error's text cut to 160 bytes, with "…" appended when it was cut.
std::string ShortErr(const base::Error& err);

// The parameters of an "account/login/completed" notification.
struct LoginCompleted {
  std::string login_id;
  bool success = false;
  std::string error;
  bool decoded = false;  // false when the parameters are not such an object
};
LoginCompleted ParseCodexLoginCompleted(std::string_view params);

}  // namespace rezaza::agentruntime
