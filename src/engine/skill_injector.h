// Skills in a session's system prompt: the approved skills a session has enabled (by id or
// name), their text put in front of the prompt so the agent follows them at once. Skills
// written by an agent (and approved by a person) go into a fenced section the agent is told
// to treat as reference material; their names, descriptions and bodies are kept from
// closing or imitating that fence.
//
// Threads: a RepositorySkillInjector is safe from any thread (the repository serialises its
// own work); buildAgentSkillsSection is pure.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "database/skill.h"
#include "engine/prompt_road.h"

namespace rezaza::database {
class Repository;
}  // namespace rezaza::database

namespace rezaza::server::agents {

// The heading that opens every skills section; a prompt holding it carries skills already.
inline constexpr std::string_view kActiveSkillsHeading = "## Active Skills";
// What a prompt too bare to keep becomes after the skills.
inline constexpr std::string_view kSkillsDefaultPrompt =
    "You are an expert software engineer. Follow the skill instructions above when they are relevant.";
// A prompt of at most this many bytes without a space is no real prompt: it is replaced.
inline constexpr std::size_t kBarePromptBytes = 20;

// The text of the loaded skills and the skills themselves, in the order requested.
struct SkillContext {
  std::string text;
  std::vector<database::Skill> skills;
};

// True when a skill was written by an agent (created_by "agent:..." or "api_key").
bool isAgentWrittenSkill(const database::Skill& skill);

// The fenced section of agent-written skills (no line break after the closing fence).
std::string buildAgentSkillsSection(std::span<const database::Skill> skills);

class RepositorySkillInjector final : public SkillInjector {
 public:
  // `repo` must outlive the injector.
  explicit RepositorySkillInjector(database::Repository& repo) : repo_(repo) {}

  // Each entry is looked up by id, then by name; only "approved" skills load (the others
  // are logged and left out). An empty list gives an empty context. Error: "none of the
  // requested skills could be loaded: [a b]" when entries were given and none loaded.
  base::Result<SkillContext> BuildSkillContext(const std::vector<std::string>& skills);

  // The context in front of `prompt` (a bare prompt is replaced by kSkillsDefaultPrompt, a
  // prompt that has a skills section already is kept as it is) and the names of the loaded
  // skills. An empty context leaves the prompt and gives no names; BuildSkillContext's error
  // is returned as it is.
  base::Result<std::pair<std::string, std::vector<std::string>>> InjectSkillsIntoPrompt(
      const std::vector<std::string>& skills, std::string prompt) override;

 private:
  database::Repository& repo_;
};

std::shared_ptr<RepositorySkillInjector> NewSkillInjector(database::Repository& repo);

}  // namespace rezaza::server::agents
