#include "policy/always_allow_rules.h"

#include <nlohmann/json.hpp>

#include "base/glob.h"
#include "base/go_format.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "policy/always_allow_validation.h"
#include "policy/command_option_safety.h"
#include "policy/policy_log.h"
#include "policy/policy_text.h"
#include "policy/rule_paths.h"
#include "policy/simple_command.h"

namespace rezaza::server::agents {
namespace {

using base::json::Value;

void logRuleInfo(std::string line) { internal::LogPolicy(PolicyLogLevel::kInfo, line); }
void logRuleWarning(std::string line) { internal::LogPolicy(PolicyLogLevel::kWarning, line); }

std::string patternFieldOrNil(const std::optional<std::string>& v) { return v ? *v : "<nil>"; }

// The string member `key` of the tool input, if it is one.
std::optional<std::string> toolInputText(const Value& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  const auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// `v` as Go holds a decoded map[string]any: objects with sorted keys and every number a
// float64. Raw members are read from their bytes. False when a raw member is not JSON.
bool canonicalizeToolInput(Value& v) {
  namespace json = base::json;
  if (json::IsRaw(v) || json::IsNumberLiteral(v)) {
    auto parsed = json::Parse(json::MarkerBytes(v));
    if (!parsed.ok()) return false;
    v = std::move(*parsed);
  }
  if (v.is_object() || v.is_array()) {
    for (Value& item : v) {
      if (!canonicalizeToolInput(item)) return false;
    }
    if (v.is_object()) json::SortKeysDeep(v);
  } else if (v.is_number()) {
    v = v.get<double>();
  }
  return true;
}

std::optional<std::string> canonicalToolInputText(Value v) {
  if (!canonicalizeToolInput(v)) return std::nullopt;
  auto text = base::json::Marshal(v);
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

bool isGitElement(std::string_view element) {
  if (element.size() != 4 || element[0] != '.') return false;
  const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  return lower(element[1]) == 'g' && lower(element[2]) == 'i' && lower(element[3]) == 't';
}

bool hasGitPathElement(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (isGitElement(path.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

// A validated prefix holds no white space but blanks (tabs at its ends at most).
std::vector<std::string_view> splitPrefixAtBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                            s[i] == '\v' || s[i] == '\f')) {
      ++i;
    }
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r' &&
           s[i] != '\v' && s[i] != '\f') {
      ++i;
    }
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

namespace internal {

bool parametersMatchExact(const std::map<std::string, base::RawJson>& parameters,
                          const Value& tool_input) {
  Value rule_value = Value::object();
  for (const auto& [key, raw] : parameters) {
    auto parsed = raw.Parse();
    if (!parsed.ok()) return false;
    rule_value[key] = std::move(*parsed);
  }
  const auto want = canonicalToolInputText(std::move(rule_value));
  const auto got = canonicalToolInputText(tool_input);
  return want && got && *want == *got;
}

bool bashCommandMatchesPrefix(std::string_view prefix, std::string_view command) {
  if (!ValidateBashPrefix(prefix).ok()) return false;
  const std::vector<std::string_view> prefix_words = splitPrefixAtBlanks(TrimSpace(prefix));
  const auto words = parseSimpleCommand(command);
  if (!words || words->size() < prefix_words.size()) return false;
  for (std::size_t i = 0; i < prefix_words.size(); ++i) {
    if ((*words)[i] != prefix_words[i]) return false;
  }
  if (std::string reason = commandRunsCodeViaOptions(*words); !reason.empty()) {
    logRuleWarning(fmt::format("⚠️ Bash prefix rule {} does not cover {}: {}", base::Quote(prefix),
                           base::Quote(command), reason));
    return false;
  }
  return true;
}

bool filePathInDirectory(std::string_view file_path, std::string_view rule_directory) {
  if (!ValidateDirectoryScope(rule_directory).ok()) return false;
  auto dir = expandRulePath(trimDirGlob(rule_directory));
  if (!dir.ok()) return false;
  if (file_path.empty() || file_path.find('\0') != std::string_view::npos) return false;
  // Lexical cleaning would drop "link/.." before the link is ever looked at.
  if (hasDotDotElement(file_path)) return false;
  auto file = expandRulePath(file_path);
  if (!file.ok()) return false;
  return isWithin(resolvePathForMatch(*file), resolvePathForMatch(*dir));
}

bool pathInsideGitDir(std::string_view file_path) {
  auto expanded = expandRulePath(file_path);
  if (!expanded.ok() || hasDotDotElement(file_path)) return true;
  return hasGitPathElement(*expanded) || hasGitPathElement(resolvePathForMatch(*expanded));
}

bool parametersMatchPattern(const std::optional<RulePattern>& pattern, std::string_view tool_name,
                            const Value& tool_input) {
  if (!pattern) return false;
  if (tool_name == "Glob" || tool_name == "Grep") {
    if (!pattern->PathPattern) return false;
    const std::string& want = *pattern->PathPattern;
    if (want == "*") return true;
    const auto got = toolInputText(tool_input, tool_name == "Glob" ? "pattern" : "path");
    // "*" matches "..", so "src/*" would cover "src/.." and with it the whole parent folder;
    // a prefix such as "src/" would cover "src/../../home".
    if (!got || internal::hasDotDotElement(*got)) return false;
    if (tool_name == "Glob") {
      std::string_view stem = want;
      if (stem.ends_with('*')) stem.remove_suffix(1);
      return std::string_view(*got).starts_with(stem);
    }
    auto matched = base::GlobMatch(want, *got);
    return matched.ok() && *matched;
  }
  if (tool_name == "Bash") {
    const auto command = toolInputText(tool_input, "command");
    return pattern->CommandPrefix && command &&
           bashCommandMatchesPrefix(*pattern->CommandPrefix, *command);
  }
  if (tool_name == "Read" || tool_name == "Edit" || tool_name == "Write") {
    const auto file_path = toolInputText(tool_input, "file_path");
    if (!pattern->DirectoryPath || !file_path) return false;
    if (tool_name != "Read" && pathInsideGitDir(*file_path)) return false;
    return filePathInDirectory(*file_path, *pattern->DirectoryPath);
  }
  return false;
}

}  // namespace internal

bool MatchesRule(const AlwaysAllowRule& rule, std::string_view tool_name, const Value& tool_input) {
  if (rule.Tool != tool_name) return false;
  if (base::Status status = ValidateAlwaysAllowRule(rule); !status.ok()) {
    logRuleWarning(fmt::format("⚠️ Ignoring unsafe always-allow rule (tool={}, desc={}): {}", rule.Tool,
                           base::Quote(rule.Description), status.error().message()));
    return false;
  }
  if (rule.MatchMode == kRuleMatchExact) return internal::parametersMatchExact(rule.Parameters, tool_input);
  if (rule.MatchMode == kRuleMatchPattern) {
    return internal::parametersMatchPattern(rule.Pattern, tool_name, tool_input);
  }
  return false;
}

RuleMatch CheckAlwaysAllowRules(const std::vector<AlwaysAllowRule>& rules, std::string_view tool_name,
                                const Value& tool_input) {
  logRuleInfo(fmt::format("🔍 CheckAlwaysAllowRules: checking {} rules for tool {}", rules.size(), tool_name));
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const AlwaysAllowRule& rule = rules[i];
    logRuleInfo(fmt::format("  Rule {}: tool={}, mode={}, desc={}", i, rule.Tool, rule.MatchMode,
                        rule.Description));
    if (rule.Pattern) {
      logRuleInfo(fmt::format("    Pattern: cmd_prefix={}, dir_path={}, path_pattern={}",
                          patternFieldOrNil(rule.Pattern->CommandPrefix), patternFieldOrNil(rule.Pattern->DirectoryPath),
                          patternFieldOrNil(rule.Pattern->PathPattern)));
    }
    if (MatchesRule(rule, tool_name, tool_input)) {
      logRuleInfo(fmt::format("✅ AUTO-APPROVED via always-allow rule: {} (rule: {}, mode: {})", tool_name,
                          rule.Description, rule.MatchMode));
      return {true, rule.Description};
    }
  }
  logRuleInfo("❌ No matching rule found");
  return {};
}

}  // namespace rezaza::server::agents
