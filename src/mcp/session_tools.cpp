// get_current_session, list_sessions and create_skill_from_handover.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include "base/json_codec.h"

#include "base/time_text.h"
#include "base/uuid.h"
#include "database/repository.h"
#include "database/review_queue.h"
#include "engine/session_manager.h"
#include "engine/session_storage.h"
#include "mcp/session_context.h"
#include "mcp/tools.h"

namespace rezaza::mcp {
namespace {

namespace agents = server::agents;
namespace json = base::json;

// Used when the call gives no usable `limit`. It is a default and not a cap: a larger limit is
// taken as given.
constexpr std::int64_t kDefaultSessionLimit = 50;
// How much of the session id the default description of a proposed skill quotes.
constexpr std::size_t kShortSessionID = 8;

// Shared by both paths of GetCurrentSession, the stored session and the guessed one, so the two
// answers have the same shape. The project and area keys are left out when empty, so a reader must
// test for their presence.
json::Value currentSessionAnswer(const agents::Session& s) {
  json::Value answer = json::Value::object();
  answer["session_id"] = s.ID;
  answer["status"] = s.Status;
  answer["git_branch"] = s.GitBranch;
  answer["working_directory"] = s.Options.WorkingDirectory.value_or("");
  answer["created_at"] = base::FormatRFC3339(s.CreatedAt);
  answer["message_count"] = s.MessageCount;
  answer["model_name"] = s.ModelName;
  if (std::string project = SessionProjectID(s); !project.empty()) answer["project_id"] = project;
  if (std::string area = SessionAreaID(s); !area.empty()) answer["project_area_id"] = area;
  return answer;
}

// A process without a session manager is treated as one that holds no sessions, so its callers go
// on with an empty list and need no null check.
std::vector<agents::Session> heldSessions(const Stores& stores) {
  return stores.sessions != nullptr ? stores.sessions->ListSessions() : std::vector<agents::Session>();
}

}  // namespace

// Answers from the caller's stored session if there is one, otherwise from the best match among
// the held sessions. Finding none still goes out through JSONResult, with the probed folder and
// branch in the answer; MCPErrorResult is kept for store failures.
CallToolResult GetCurrentSession(MCPServer& server, const ToolCall& call) {
  auto stores = server.WaitStores(call.stop);
  if (!stores.ok()) return MCPErrorResult(stores.error().message());

  // The session the application started this tool server for, as it is now.
  auto own = OwnStoredSession(stores->sessions);
  if (!own.ok()) return MCPErrorResult(own.error().message());
  if (own->has_value()) return JSONResult(currentSessionAnswer(**own));

  const WorkContext where = ProbeWorkContext(server.work_dir());
  // Kept in a local because the pointer from MatchProcessingSession refers to one of its elements.
  const std::vector<agents::Session> all = heldSessions(*stores);
  if (const agents::Session* s = MatchProcessingSession(all, where)) return JSONResult(currentSessionAnswer(*s));

  json::Value answer = json::Value::object();
  answer["error"] = "No active session found";
  answer["hint"] = "No processing sessions match your current working directory and git branch";
  answer["current_context"] = {{"working_directory", where.directory}, {"git_branch", where.branch}};
  answer["total_sessions"] = all.size();
  // The zero can be fixed: MatchProcessingSession returns null only when no session is processing,
  // as it otherwise falls back to the latest one.
  answer["processing_sessions"] = 0;
  return JSONResult(std::move(answer));
}

// Narrows in a set order: ownership, then status, then limit. Cutting to the limit earlier would
// let sessions that are hidden from the caller or have another status use up places in the answer.
CallToolResult ListSessions(MCPServer& server, const ToolCall& call) {
  auto stores = server.WaitStores(call.stop);
  if (!stores.ok()) return MCPErrorResult(stores.error().message());
  auto visibility = SessionVisibility::ForCaller(stores->sessions, stores->repo);
  if (!visibility.ok()) return MCPErrorResult(visibility.error().message());
  auto visible = visibility->Filter(heldSessions(*stores));
  if (!visible.ok()) return MCPErrorResult("Failed to list sessions: " + visible.error().message());

  std::vector<agents::Session> listed;
  const std::optional<std::string> status = call.args.String("status");
  for (agents::Session& s : *visible) {
    // The comparison is exact, case included; only an absent status lists every visible session.
    if (!status || s.Status == *status) listed.push_back(std::move(s));
  }
  // A negative limit lists nothing, like a limit of 0.
  const std::int64_t limit = std::max<std::int64_t>(0, call.args.Integer("limit").value_or(kDefaultSessionLimit));
  // The limit is not negative here, so the cast to unsigned keeps its value, and the test makes
  // sure that resize only shrinks the list.
  if (static_cast<std::uint64_t>(limit) < listed.size()) listed.resize(static_cast<std::size_t>(limit));

  json::Value list = json::Value::array();
  for (const agents::Session& s : listed) {
    list.push_back({{"id", s.ID},
                    {"status", s.Status},
                    {"git_branch", s.GitBranch},
                    {"working_directory", s.Options.WorkingDirectory.value_or("")},
                    {"created_at", base::FormatRFC3339(s.CreatedAt)},
                    {"message_count", s.MessageCount},
                    {"model_name", s.ModelName},
                    {"cost_usd", s.CostUSD}});
  }
  json::Value answer = json::Value::object();
  // Must be read before the list is moved away in the next statement. It counts the entries
  // returned, not the matches before the cut: 80 matches under the default limit give 50.
  answer["total"] = list.size();
  answer["sessions"] = std::move(list);
  return JSONResult(std::move(answer));
}

// Builds a skill text from a held session's prompt, folder, branch and model and hands it to
// CreateAgentSkill as a proposal. The arguments, the session and the caller's right to see it are
// checked before the text is built, and saving comes last, so an early return stores no skill.
CallToolResult CreateSkillFromHandover(MCPServer& server, const ToolCall& call) {
  auto stores = server.WaitStores(call.stop);
  if (!stores.ok()) return MCPErrorResult(stores.error().message());
  database::Repository* repo = stores->repo;
  if (repo == nullptr) return FixedErrorResult(std::string(kSkillsUnavailable));
  const std::string session_id = call.args.String("session_id").value_or("");
  if (session_id.empty()) return FixedErrorResult(R"({"error": "session_id is required"})");
  const std::string skill_name = call.args.String("skill_name").value_or("");
  if (skill_name.empty()) return FixedErrorResult(R"({"error": "skill_name is required"})");
  // An empty description counts as none: the default names the session instead.
  std::optional<std::string> given_description = call.args.String("description");
  if (given_description && given_description->empty()) given_description.reset();
  std::string scope = call.args.String("scope").value_or("");
  if (scope.empty()) scope = "personal";

  auto uuid = base::ParseUUID(session_id);
  if (!uuid.ok()) return MCPErrorResult("Invalid session_id: " + uuid.error().message());
  // Gives the same text as a session hidden by the ownership filter below.
  if (stores->sessions == nullptr) return MCPErrorResult(agents::SessionNotFoundError(*uuid).message());
  auto record = stores->sessions->GetSessionRecord(*uuid);
  if (!record.ok()) return MCPErrorResult(record.error().message());
  // A session of another user is answered as one the process does not hold: its prompt and
  // folder must not end up in this caller's skill, nor its existence be told.
  auto visibility = SessionVisibility::ForCaller(stores->sessions, repo);
  if (!visibility.ok()) return MCPErrorResult(visibility.error().message());
  // The single record goes through the filter that ListSessions uses, so both tools keep one
  // ownership rule; an empty result means the caller may not see it.
  auto visible = visibility->Filter({*record});
  if (!visible.ok()) return MCPErrorResult(visible.error().message());
  if (visible->empty()) return MCPErrorResult(agents::SessionNotFoundError(*uuid).message());
  // Refers into `visible`, which has to stay unchanged while the text is built.
  const agents::Session& s = visible->front();

  std::string body = fmt::format("# {}\n\n", skill_name);
  // Only a description given by the caller enters the body; the default made below is stored and
  // returned but not written into the text.
  if (given_description) body += fmt::format("{}\n\n", *given_description);
  body += "## Instructions\n\n";
  body += "This skill was created from a session workflow. Follow the patterns established in the original session:\n\n";
  // A prompt of exactly "code" is left out like an empty one; any other prompt is quoted in full.
  if (s.Options.SystemPrompt && !s.Options.SystemPrompt->empty() && *s.Options.SystemPrompt != "code") {
    body += fmt::format("### Context\n\n{}\n\n", *s.Options.SystemPrompt);
  }
  if (s.Options.WorkingDirectory && !s.Options.WorkingDirectory->empty()) {
    body += fmt::format("### Working Directory\n\nThis workflow was developed in: `{}`\n\n", *s.Options.WorkingDirectory);
  }
  if (!s.GitBranch.empty()) body += fmt::format("### Git Branch\n\nOriginal branch: `{}`\n\n", s.GitBranch);
  if (!s.ModelName.empty()) body += fmt::format("### Model\n\nOriginally used model: `{}`\n\n", s.ModelName);

  // The id is quoted as the caller wrote it: "123e4567-e89b-12d3-a456-426614174000" gives "Skill
  // extracted from session 123e4567".
  const std::string description = given_description
                                      ? *given_description
                                      : "Skill extracted from session " + session_id.substr(0, kShortSessionID);
  database::Skill skill;
  skill.Name = skill_name;
  skill.Description = description;
  skill.Scope = scope;
  skill.Body = body;
  skill.UserInvocable = true;
  // With REZAZA_SESSION_ID unset, callerSessionID falls back to the `session_id` argument, which
  // in this tool is the source session.
  if (auto st = repo->Skill.CreateAgentSkill(skill, callerSessionID(call.args)); !st.ok()) {
    // A taken name gets its own text because the agent can solve it by choosing another name,
    // unlike other save failures.
    if (database::IsSkillNameExists(st.error())) {
      return MCPErrorResult(fmt::format(
          "A skill named '{}' already exists. Agents cannot replace existing skills; choose a different skill_name.",
          skill_name));
    }
    return MCPErrorResult("Failed to save skill: " + st.error().message());
  }

  json::Value answer = json::Value::object();
  answer["success"] = true;
  answer["skill_name"] = skill_name;
  answer["description"] = description;
  answer["scope"] = scope;
  answer["source_session"] = session_id;
  // The length is in bytes, so a non-ASCII character in UTF-8 counts more than once.
  answer["body_length"] = body.size();
  answer["review_status"] = skill.Status;
  answer["instructions"] = fmt::format(
      "Skill '{}' was proposed and is pending: the user must approve it in Rezaza (Skills page) before it can be "
      "invoked or loaded into a session.",
      skill_name);
  return JSONResult(std::move(answer));
}

}  // namespace rezaza::mcp
