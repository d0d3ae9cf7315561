// Safety validation of always-allow rules, Bash prefixes and directory scopes: a rule is
// refused when it would approve too much (a tool of the program's own tool server that
// runs commands or writes files, a shell prefix any command can hide behind, a directory
// that covers the whole disk or the whole home directory). Rules are validated before
// they are stored and again every time they are matched.
//
// Every refusal is an error wrapping one sentinel whose text is
// "unsafe always-allow rule": its message reads "unsafe always-allow rule: <detail>" and
// `IsUnsafeAlwaysAllowRule` finds it in a cause chain. Other failures are not refusals.
// All functions are safe from any thread; they read $HOME and symbolic links at every call.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/error.h"
#include "base/result.h"
#include "policy/always_allow_rule.h"

namespace rezaza::server::agents {

// Kind of the sentinel error.
inline constexpr std::string_view kUnsafeAlwaysAllowRuleKind = "UnsafeAlwaysAllowRule";

// The sentinel: text "unsafe always-allow rule", kind kUnsafeAlwaysAllowRuleKind.
const base::Error& ErrUnsafeAlwaysAllowRule();
// True when `err` or a cause of it is the sentinel.
bool IsUnsafeAlwaysAllowRule(const base::Error& err);

// OK, or a refusal naming the first failed check.
base::Status ValidateAlwaysAllowRule(const AlwaysAllowRule& rule);
// A Bash prefix must name a plain command that does not run other commands.
base::Status ValidateBashPrefix(std::string_view prefix);
// A rule directory must be a plain absolute (or "~/") directory that covers neither the
// whole filesystem nor the home directory, also once symbolic links are resolved.
base::Status ValidateDirectoryScope(std::string_view directory);

// The rules that pass validation, in their order; each refused one is logged as a warning
// naming `source` ("new session <id>", "stored session <id>").
std::vector<AlwaysAllowRule> SanitizeAlwaysAllowRules(const std::vector<AlwaysAllowRule>& rules,
                                                      std::string_view source);

namespace internal {

// A refusal: "unsafe always-allow rule: " followed by the formatted detail, wrapping the
// sentinel.
base::Error unsafeRuleText(std::string detail);
template <class... Args>
base::Error unsafeRule(fmt::format_string<Args...> format, Args&&... args) {
  return unsafeRuleText(fmt::format(format, std::forward<Args>(args)...));
}

// An ASCII letter or digit, a space, or one of "._/@%+=:,-".
bool isPlainPrefixRune(char32_t r);

}  // namespace internal
}  // namespace rezaza::server::agents
