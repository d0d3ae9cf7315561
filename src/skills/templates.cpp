#include <algorithm>

#include "assets/assets.h"
#include "base/error.h"
#include "skills/skill_file_internal.h"
#include "skills/skills.h"

namespace rezaza::skills {
namespace {

// The rest of the first front-matter line that begins with "category:", else "general".
std::string extractCategory(std::string_view text) {
  const std::string frontmatter = internal::SplitFrontmatter(text).frontmatter;
  std::string_view rest = frontmatter;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    const std::string_view line = internal::TrimBlank(rest.substr(0, eol));
    if (line.starts_with("category:")) return std::string(internal::TrimBlank(line.substr(9)));
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 1);
  }
  return "general";
}

}  // namespace

base::Result<std::vector<SkillTemplate>> LoadTemplates() {
  if (!assets::IsDir(kTemplatesFolder)) {
    return base::Error("failed to read templates directory: open " + std::string(kTemplatesFolder) +
                       ": file does not exist");
  }
  std::vector<SkillTemplate> out;
  for (const std::string& name : assets::List(kTemplatesFolder)) {
    if (!name.ends_with(".md")) continue;
    const std::optional<std::string_view> text = assets::Lookup(std::string(kTemplatesFolder) + "/" + name);
    if (!text) continue;  // a folder
    base::Result<ParsedSkill> parsed = Parse(*text);
    if (!parsed) continue;
    out.push_back({.Name = parsed->Frontmatter.Name,
                   .Description = parsed->Frontmatter.Description,
                   .Category = extractCategory(*text),
                   .Frontmatter = parsed->Frontmatter,
                   .Body = parsed->Body});
  }
  return out;
}

}  // namespace rezaza::skills
