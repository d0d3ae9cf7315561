#include <yaml-cpp/yaml.h>

#include <filesystem>

#include "base/catching.h"
#include "base/files.h"
#include "base/try.h"
#include "skills/skill_file_internal.h"
#include "skills/skills.h"

namespace rezaza::skills {
namespace {

// A YAML value must be of the field's kind: a list where a text belongs fails the file.
std::string scalarText(const YAML::Node& node, std::string_view key) {
  if (node.IsNull()) return {};
  if (!node.IsScalar()) throw YAML::TypedBadConversion<std::string>(node.Mark());
  return node.as<std::string>();
}

void readText(const YAML::Node& doc, const char* key, std::string& out) {
  if (const YAML::Node node = doc[key]) out = scalarText(node, key);
}

void readBool(const YAML::Node& doc, const char* key, bool& out) {
  if (const YAML::Node node = doc[key]; node && !node.IsNull()) out = node.as<bool>();
}

HookConfig readHook(const YAML::Node& node) {
  HookConfig h;
  readText(node, "type", h.Type);
  readText(node, "command", h.Command);
  readText(node, "url", h.URL);
  readText(node, "prompt", h.Prompt);
  if (const YAML::Node t = node["timeout"]; t && !t.IsNull()) h.Timeout = t.as<int>();
  readBool(node, "async", h.Async);
  readText(node, "shell", h.Shell);
  if (const YAML::Node headers = node["headers"]; headers && !headers.IsNull()) {
    h.Headers = headers.as<std::map<std::string, std::string>>();
  }
  return h;
}

std::map<std::string, std::vector<HookMatcherGroup>> readHooks(const YAML::Node& node) {
  std::map<std::string, std::vector<HookMatcherGroup>> out;
  if (!node || node.IsNull()) return out;
  if (!node.IsMap()) throw YAML::TypedBadConversion<std::map<std::string, std::string>>(node.Mark());
  for (const auto& event : node) {
    auto& groups = out[event.first.as<std::string>()];
    if (event.second.IsNull()) continue;
    if (!event.second.IsSequence()) throw YAML::TypedBadConversion<std::vector<std::string>>(event.second.Mark());
    for (const YAML::Node& g : event.second) {
      HookMatcherGroup group;
      readText(g, "matcher", group.Matcher);
      if (const YAML::Node hooks = g["hooks"]; hooks && !hooks.IsNull()) {
        if (!hooks.IsSequence()) throw YAML::TypedBadConversion<std::vector<std::string>>(hooks.Mark());
        for (const YAML::Node& h : hooks) group.Hooks.push_back(readHook(h));
      }
      groups.push_back(std::move(group));
    }
  }
  return out;
}

SkillFrontmatter decodeFrontmatter(std::string_view text) {
  const YAML::Node doc = YAML::Load(std::string(text));
  SkillFrontmatter f;
  if (doc.IsNull()) return f;
  if (!doc.IsMap()) throw YAML::TypedBadConversion<std::map<std::string, std::string>>(doc.Mark());
  readText(doc, "name", f.Name);
  readText(doc, "description", f.Description);
  readText(doc, "argument-hint", f.ArgumentHint);
  readBool(doc, "disable-model-invocation", f.DisableModelInvocation);
  if (const YAML::Node u = doc["user-invocable"]; u && !u.IsNull()) f.UserInvocable = u.as<bool>();
  readText(doc, "allowed-tools", f.AllowedTools);
  readText(doc, "model", f.Model);
  readText(doc, "effort", f.Effort);
  readText(doc, "context", f.Context);
  readText(doc, "agent", f.Agent);
  readText(doc, "shell", f.Shell);
  f.Hooks = readHooks(doc["hooks"]);
  return f;
}

}  // namespace

namespace internal {

std::string_view TrimBlank(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

SplitText SplitFrontmatter(std::string_view text) {
  text = TrimBlank(text);
  if (!text.starts_with("---")) return {.body = std::string(text)};
  std::string_view rest = text.substr(3);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  if (rest.starts_with("\r\n")) {
    rest.remove_prefix(2);
  } else if (rest.starts_with("\n")) {
    rest.remove_prefix(1);
  }
  if (const auto close = rest.find("\n---"); close != std::string_view::npos) {
    SplitText out{.frontmatter = std::string(TrimBlank(rest.substr(0, close)))};
    const std::string_view after = rest.substr(close + 4);
    if (const auto eol = after.find('\n'); eol != std::string_view::npos) {
      out.body = std::string(TrimBlank(after.substr(eol + 1)));
    }
    return out;
  }
  if (const std::string_view trimmed = TrimBlank(rest); trimmed.ends_with("---")) {
    return {.frontmatter = std::string(TrimBlank(trimmed.substr(0, trimmed.size() - 3)))};
  }
  return {.body = std::string(text)};
}

}  // namespace internal

std::string ParsedSkill::EffectiveName() const { return Frontmatter.Name.empty() ? DirPath : Frontmatter.Name; }

base::Result<ParsedSkill> Parse(std::string_view text) {
  ParsedSkill skill;
  skill.RawContent = std::string(text);
  internal::SplitText split = internal::SplitFrontmatter(text);
  if (!split.frontmatter.empty()) {
    skill.Frontmatter = RZ_TRY(base::Catching("failed to parse YAML frontmatter",
                                              [&] { return decodeFrontmatter(split.frontmatter); }));
  }
  skill.Body = std::string(internal::TrimBlank(split.body));
  return skill;
}

base::Result<ParsedSkill> ParseFile(const std::string& path) {
  std::string text = RZ_TRY_WRAP(base::ReadFile(path), "failed to read skill file " + path);
  ParsedSkill skill = RZ_TRY_WRAP(Parse(text), "failed to parse skill file " + path);
  skill.FilePath = path;
  skill.DirPath = std::filesystem::path(path).parent_path().filename().string();
  return skill;
}

}  // namespace rezaza::skills
