#include "policy/always_allow_validation.h"

#include <algorithm>
#include <array>

#include "base/files.h"
#include "base/go_format.h"
#include "base/utf8.h"
#include "policy/command_option_safety.h"
#include "policy/policy_log.h"
#include "policy/policy_text.h"
#include "policy/rule_paths.h"

namespace rezaza::server::agents {
namespace {

constexpr std::array<std::string_view, 3> kDirectoryRuleTools = {"Read", "Write", "Edit"};
constexpr std::array<std::string_view, 6> kExactOnlyTools = {"Bash",      "Read",
                                                             "Write",     "Edit",
                                                             "MultiEdit", "NotebookEdit"};

bool isToolIn(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The words of a trimmed prefix, split at runs of white space.
std::vector<std::string_view> splitPrefixWords(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

const base::Error& ErrUnsafeAlwaysAllowRule() {
  static const base::Error sentinel =
      base::Error::OfKind(kUnsafeAlwaysAllowRuleKind, "unsafe always-allow rule");
  return sentinel;
}

bool IsUnsafeAlwaysAllowRule(const base::Error& err) {
  return base::HasKind(err, kUnsafeAlwaysAllowRuleKind);
}

namespace internal {

base::Error unsafeRuleText(std::string detail) {
  const base::Error& sentinel = ErrUnsafeAlwaysAllowRule();
  return base::Error(sentinel.message() + ": " + detail).WithCause(sentinel);
}

bool isPlainPrefixRune(char32_t r) {
  if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9')) return true;
  return r < 0x80 && std::string_view(" ._/@%+=:,-").find(static_cast<char>(r)) != std::string_view::npos;
}

}  // namespace internal

base::Status ValidateBashPrefix(std::string_view prefix) {
  using internal::unsafeRule;
  const std::string_view trimmed = internal::TrimSpace(prefix);
  if (trimmed.empty()) {
    return unsafeRule(
        "an empty Bash prefix would allow every command; pick a command such as \"git\" or \"npm test\"");
  }
  for (std::size_t i = 0; i < trimmed.size();) {
    const base::DecodedRune d = base::DecodeRune(trimmed.substr(i));
    if (!internal::isPlainPrefixRune(d.rune) || (d.rune == base::kRuneError && d.width == 1)) {
      return unsafeRule(
          "Bash prefix {} may only contain plain words (letters, digits, spaces and ._/@%+=:,-)",
          base::Quote(prefix));
    }
    i += d.width;
  }
  const std::vector<std::string_view> words = splitPrefixWords(trimmed);
  const std::string_view first = words.front();
  if (internal::isEnvAssignment(first)) {
    return unsafeRule("Bash prefix {} starts with an environment variable assignment",
                      base::Quote(prefix));
  }
  if (isToolIn(internal::commandRunners, internal::commandBaseName(first))) {
    return unsafeRule("Bash prefix {} would allow any command ({} runs other commands)",
                      base::Quote(prefix), first);
  }
  if (first.find_first_not_of(".:/-") == std::string_view::npos) {
    return unsafeRule("Bash prefix {} is not a command name", base::Quote(prefix));
  }
  return base::OkStatus();
}

base::Status ValidateDirectoryScope(std::string_view directory) {
  using internal::unsafeRule;
  const std::string quoted = base::Quote(directory);
  const std::string t = internal::trimDirGlob(directory);
  if (t.empty() || t == "~" || t == ".") {
    return unsafeRule("file rule {} would cover every file; choose a specific directory", quoted);
  }
  if (t.find_first_of("*?[") != std::string::npos) {
    return unsafeRule("file rule {} must be a plain directory without wildcards", quoted);
  }
  auto expanded = internal::expandRulePath(t);
  if (!expanded.ok()) return unsafeRule("file rule {}: {}", quoted, expanded.error().message());
  const std::string& a = *expanded;
  const std::string a_resolved = internal::resolvePathForMatch(a);
  if (a == "/" || a_resolved == "/") {
    return unsafeRule("file rule {} would cover the whole filesystem", quoted);
  }
  if (auto home = base::HomeDir(); home.ok() && !home->empty()) {
    const std::string home_clean = base::CleanPath(*home);
    const std::string home_resolved = internal::resolvePathForMatch(home_clean);
    for (const std::string& h : {home_clean, home_resolved}) {
      for (const std::string& scope : {a, a_resolved}) {
        if (internal::isWithin(h, scope)) {
          return unsafeRule("file rule {} would cover your whole home directory", quoted);
        }
      }
    }
  }
  return base::OkStatus();
}

base::Status ValidateAlwaysAllowRule(const AlwaysAllowRule& rule) {
  using internal::unsafeRule;
  const std::string_view tool = internal::TrimSpace(rule.Tool);
  if (tool.empty()) return unsafeRule("rule has no tool");
  if (tool.size() != rule.Tool.size() || tool.find_first_of("()*") != std::string_view::npos) {
    return unsafeRule("invalid tool name {}", base::Quote(rule.Tool));
  }
  if (internal::isProtectedOwnTool(tool)) {
    return unsafeRule("{} runs commands or writes files and always needs your approval", tool);
  }
  if (rule.MatchMode == kRuleMatchExact) {
    if (rule.Parameters.empty()) return unsafeRule("exact rule for {} has no parameters", tool);
    if (tool == "Bash") {
      const std::optional<std::string> command = ParameterText(rule, "command");
      if (!command || internal::TrimSpace(*command).empty()) {
        return unsafeRule("exact Bash rule has no command");
      }
    }
    return base::OkStatus();
  }
  if (rule.MatchMode == kRuleMatchPattern) {
    if (tool == "Bash") {
      if (!rule.Pattern || !rule.Pattern->CommandPrefix) {
        return unsafeRule("Bash rules need a command prefix");
      }
      return ValidateBashPrefix(*rule.Pattern->CommandPrefix);
    }
    if (isToolIn(kDirectoryRuleTools, tool)) {
      if (!rule.Pattern || !rule.Pattern->DirectoryPath) {
        return unsafeRule("{} rules need a directory", tool);
      }
      return ValidateDirectoryScope(*rule.Pattern->DirectoryPath);
    }
    if (isToolIn(kExactOnlyTools, tool)) {
      return unsafeRule("{} can only be allowed for exact calls", tool);
    }
    return base::OkStatus();
  }
  return unsafeRule("unknown match mode {}", base::Quote(rule.MatchMode));
}

std::vector<AlwaysAllowRule> SanitizeAlwaysAllowRules(const std::vector<AlwaysAllowRule>& rules,
                                                      std::string_view source) {
  if (rules.empty()) return rules;
  std::vector<AlwaysAllowRule> kept;
  kept.reserve(rules.size());
  for (const AlwaysAllowRule& rule : rules) {
    base::Status status = ValidateAlwaysAllowRule(rule);
    if (status.ok()) {
      kept.push_back(rule);
      continue;
    }
    internal::LogPolicy(PolicyLogLevel::kWarning,
                        fmt::format("⚠️ Ignoring unsafe always-allow rule from {} (tool={}, desc={}): {}",
                                    source, rule.Tool, base::Quote(rule.Description),
                                    status.error().message()));
  }
  return kept;
}

}  // namespace rezaza::server::agents
