// Checking and rendering agent CLI permission strings.
#include <algorithm>
#include <array>

#include "base/go_format.h"
#include "policy/always_allow_validation.h"
#include "policy/claude_settings.h"
#include "policy/claude_settings_json.h"
#include "policy/command_option_safety.h"
#include "policy/policy_text.h"

namespace rezaza::server::agents {

namespace {

using internal::parameterText;

// Tools whose permission is scoped by a path: they are checked by validateDirectorySpec and
// rendered with a folder or a file path between the parentheses.
constexpr std::array<std::string_view, 3> kSettingsDirectoryTools = {"Read", "Write", "Edit"};
// Tools whose permission must name what it allows; Bash and the file tools are checked
// above them in their own ways.
constexpr std::array<std::string_view, 2> kSettingsExactOnlyTools = {"MultiEdit", "NotebookEdit"};

bool toolListed(std::span<const std::string_view> list, std::string_view tool) {
  return std::find(list.begin(), list.end(), tool) != list.end();
}

// The cases run from widest to narrowest, and the order matters: the prefix forms must be taken
// out before the general search for "*", which would otherwise refuse them. "git:*" and "git *"
// both hand the prefix "git" to ValidateBashPrefix.
base::Status validateBashSpec(std::string_view spec, bool wide, const std::string& quoted) {
  using internal::unsafeRule;
  if (wide) return unsafeRule("{} would allow every Bash command; use a prefix such as Bash(git:*)", quoted);
  if (spec.ends_with(":*")) return ValidateBashPrefix(spec.substr(0, spec.size() - 2));
  // The star must be the only one, so "git * *" falls through to the refusal below.
  if (spec.ends_with(" *") && spec.find('*') == spec.size() - 1) {
    return ValidateBashPrefix(spec.substr(0, spec.size() - 2));
  }
  if (spec.find('*') != std::string_view::npos) {
    return unsafeRule("{}: wildcards are only allowed at the end of a Bash prefix", quoted);
  }
  // No star is left, so the text names one exact command.
  return base::OkStatus();
}

base::Status validateDirectorySpec(std::string_view spec, bool wide, const std::string& quoted) {
  using internal::unsafeRule;
  if (wide) return unsafeRule("{} would cover every file; choose a specific directory", quoted);
  // "//" starts an absolute path in the CLI's notation: «//home/me/p/**» is /home/me/p/**.
  if (spec.starts_with("//")) return ValidateDirectoryScope(spec.substr(1));
  if (spec.starts_with('~')) return ValidateDirectoryScope(spec);
  if (spec.find_first_not_of("/*.") == std::string_view::npos) {
    return unsafeRule("{} would cover every file; choose a specific directory", quoted);
  }
  return base::OkStatus();  // relative to the folder
}

bool nonEmptyField(const std::optional<std::string>& field) { return field.has_value() && !field->empty(); }

}  // namespace

// Splits the text into tool and spec, refuses the program's own protected tools whatever their
// spec, then hands over to the check for that kind of tool. An OK status means the string may
// stand as a permission.
base::Status ValidatePermissionString(std::string_view permission) {
  using internal::unsafeRule;
  const std::string_view trimmed = internal::TrimSpace(permission);
  const std::string quoted = base::Quote(trimmed);
  std::string_view tool = trimmed;
  std::optional<std::string_view> spec;
  if (const std::size_t open = trimmed.find('('); open != std::string_view::npos) {
    if (!trimmed.ends_with(')')) return unsafeRule("invalid permission format {}", quoted);
    tool = trimmed.substr(0, open);
    // Cuts at the first "(" and the final ")", so inner parentheses stay in the spec.
    // "Bash(git:*)" has 11 characters with "(" at 4, which leaves 11 - 4 - 2 = 5 characters:
    // "git:*". The length cannot underflow, because a closing parenthesis was found after the
    // opening one.
    spec = trimmed.substr(open + 1, trimmed.size() - open - 2);
  }
  tool = internal::TrimSpace(tool);
  if (tool.empty()) return unsafeRule("permission {} has no tool", quoted);
  if (internal::isProtectedOwnTool(tool)) return unsafeRule("{} runs commands or writes files and always needs your approval", tool);

  const std::string_view s = spec ? internal::TrimSpace(*spec) : std::string_view();
  // A bare "Read", "Read()", "Read(*)" and "Read(**)" all mean the same: no limit on the call.
  const bool wide = !spec || s.empty() || s == "*" || s == "**";
  if (tool == "Bash") return validateBashSpec(s, wide, quoted);
  if (toolListed(kSettingsDirectoryTools, tool)) return validateDirectorySpec(s, wide, quoted);
  if (toolListed(kSettingsExactOnlyTools, tool) && wide) return unsafeRule("{} would allow every {} call", quoted, tool);
  return base::OkStatus();
}

// A pattern counts only through the field that belongs to the tool; a null pattern, or one with
// that field absent or empty, falls through to "Tool(*)". For Bash and the directory tools,
// ValidatePermissionString refuses that form as too wide.
std::string FormatPermissionString(std::string_view tool, const RulePattern* pattern) {
  if (pattern != nullptr) {
    if (tool == "Bash" && nonEmptyField(pattern->CommandPrefix)) {
      if (*pattern->CommandPrefix == "*") return "Bash(*)";
      return fmt::format("Bash({}:*)", *pattern->CommandPrefix);
    }
    if (toolListed(kSettingsDirectoryTools, tool) && nonEmptyField(pattern->DirectoryPath)) {
      const std::string& dir = *pattern->DirectoryPath;
      if (dir == "*" || dir == "/**") return fmt::format("{}(**)", tool);
      // Rule directories are absolute, so this gives three slashes («Read(///home/me/p/**)»),
      // the form earlier rules left in settings files.
      return fmt::format("{}(//{}/**)", tool, dir);
    }
    // A path pattern of "*" sets no limit, so it is left to the general form at the end.
    if ((tool == "Glob" || tool == "Grep") && nonEmptyField(pattern->PathPattern) && *pattern->PathPattern != "*") {
      return fmt::format("{}(//{})", tool, *pattern->PathPattern);
    }
  }
  return fmt::format("{}(*)", tool);
}

// An empty result means that no exact permission can be written, either because the tool has no
// form here or because the parameter it needs is missing.
std::string FormatExactPermissionString(std::string_view tool, const std::map<std::string, base::RawJson>& parameters) {
  auto with = [&](std::string_view key, std::string_view format) -> std::string {
    auto text = parameterText(parameters, key);
    // The format arrives as an argument, so fmt cannot check it at compile time and needs
    // runtime(). Each format must take exactly the tool and the text, in that order.
    return text ? fmt::format(fmt::runtime(format), tool, *text) : std::string();
  };
  if (tool == "Bash") return with("command", "{}({})");
  if (toolListed(kSettingsDirectoryTools, tool)) return with("file_path", "{}(//{})");
  if (tool == "Glob") return with("pattern", "{}({})");
  if (tool == "Grep") {
    auto pattern = parameterText(parameters, "pattern");
    if (!pattern) return {};
    if (auto path = parameterText(parameters, "path")) return fmt::format("Grep({}@{})", *pattern, *path);
    return fmt::format("Grep({})", *pattern);
  }
  return {};
}

}  // namespace rezaza::server::agents
