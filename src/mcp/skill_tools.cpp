// list_skills and invoke_skill.

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include "base/json_codec.h"

#include "database/repository.h"
#include "mcp/tools.h"

namespace rezaza::mcp {
namespace {

constexpr std::int64_t kDefaultSkillLimit = 50;

// The repository, or the tool's error result.
base::Result<database::Repository*> repository(MCPServer& server, const ToolCall& call) {
  auto stores = server.WaitStores(call.stop);
  if (!stores.ok()) return stores.error();
  // The pointer can be null in a successful result. Callers therefore check twice: first for the
  // error, then for null, which gets the fixed unavailable answer.
  return stores->repo;
}

}  // namespace

// Replaces both placeholders with the whole argument text in one pass from left to right. Inserted
// text is not scanned again, so a "$0" inside the arguments stays as it is. With arguments "x",
// the body "Run $ARGUMENTS on $0" becomes "Run x on x".
std::string ExpandSkillArguments(std::string_view body, std::string_view arguments) {
  constexpr std::string_view kAll = "$ARGUMENTS";
  constexpr std::string_view kFirst = "$0";
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    const std::string_view rest = body.substr(i);
    if (rest.starts_with(kAll)) {
      out.append(arguments);
      // Skips the placeholder just replaced; the index moves forward in each branch, which is what
      // ends the loop.
      i += kAll.size();
    } else if (rest.starts_with(kFirst)) {
      // The match looks at two characters only, so "$01" with arguments "a" becomes "a1".
      out.append(arguments);
      i += kFirst.size();
    } else {
      out.push_back(body[i]);
      ++i;
    }
  }
  return out;
}

CallToolResult ListSkills(MCPServer& server, const ToolCall& call) {
  auto repo = repository(server, call);
  if (!repo.ok()) return MCPErrorResult(repo.error().message());
  if (*repo == nullptr) return FixedErrorResult(std::string(kSkillsUnavailable));

  auto skills = (*repo)->Skill.GetAllSkills(call.args.String("scope").value_or(""));
  if (!skills.ok()) return MCPErrorResult("Failed to list skills: " + skills.error().message());
  // A negative limit lists nothing, like a limit of 0.
  const std::int64_t limit = std::max<std::int64_t>(0, call.args.Integer("limit").value_or(kDefaultSkillLimit));
  // The limit is at least 0 here, so the unsigned comparison holds, and resize can only shorten
  // the list.
  if (static_cast<std::uint64_t>(limit) < skills->size()) skills->resize(static_cast<std::size_t>(limit));

  base::json::Value list = base::json::Value::array();
  for (const database::Skill& s : *skills) {
    // Skills of any other status stay listed with their review_status, although InvokeSkill
    // accepts only approved ones.
    if (s.Status == "rejected") continue;
    list.push_back({{"review_status", s.Status},
                    {"name", s.Name},
                    {"description", s.Description},
                    {"scope", s.Scope},
                    {"user_invocable", s.UserInvocable},
                    {"argument_hint", s.ArgumentHint},
                    {"model", s.Model},
                    {"effort", s.Effort},
                    {"agent", s.Agent}});
  }
  base::json::Value answer = base::json::Value::object();
  // Counts the entries built above, without the rejected skills, and has to be read before the
  // list is moved.
  answer["total"] = list.size();
  answer["skills"] = std::move(list);
  return JSONResult(std::move(answer));
}

// Returns the skill's text and settings for the caller to follow; nothing is run here.
CallToolResult InvokeSkill(MCPServer& server, const ToolCall& call) {
  auto repo = repository(server, call);
  if (!repo.ok()) return MCPErrorResult(repo.error().message());
  if (*repo == nullptr) return FixedErrorResult(std::string(kSkillsUnavailable));
  const std::string name = call.args.String("name").value_or("");
  if (name.empty()) return FixedErrorResult(R"({"error": "name is required"})");

  auto found = (*repo)->Skill.GetSkillByName(name);
  if (!found.ok()) return MCPErrorResult("Failed to get skill: " + found.error().message());
  if (!found->has_value()) return MCPErrorResult("Skill not found: " + name);
  // Refers into `found`, which must stay alive until the answer is built.
  const database::Skill& skill = **found;
  // Tests for the one accepted status, so a pending, rejected or unknown one is refused before any
  // of the body is returned.
  if (skill.Status != "approved") {
    return MCPErrorResult(fmt::format(
        "Skill '{}' is {}: it was written by an agent and the user has not approved it, so it cannot be invoked.",
        name, skill.Status));
  }
  const std::string arguments = call.args.String("arguments").value_or("");
  // Without arguments the body is returned as stored, with its placeholders still in it, rather
  // than with them replaced by nothing.
  std::string body = arguments.empty() ? skill.Body : ExpandSkillArguments(skill.Body, arguments);

  base::json::Value answer = base::json::Value::object();
  answer["name"] = skill.Name;
  answer["description"] = skill.Description;
  answer["scope"] = skill.Scope;
  answer["instructions"] = std::move(body);
  answer["metadata"] = {{"model", skill.Model},
                        {"effort", skill.Effort},
                        {"agent", skill.Agent},
                        {"allowed_tools", skill.AllowedTools},
                        {"argument_hint", skill.ArgumentHint}};
  return JSONResult(std::move(answer));
}

}  // namespace rezaza::mcp
