// The agent socket's session skills: list_session_skills, add_session_skill and
// remove_session_skill change and show `enabled_skill_ids` of a live session. Any text is
// accepted as a skill id; the prompt road skips ids it cannot load.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/try.h"
#include "base/uuid.h"
#include "logging/logger.h"
#include "agentsocket/agent_handler.h"
#include "engine/session_engine.h"

namespace rezaza::server::agents {

namespace {

struct SkillRequest {
  std::string session_id;
  std::string skill_id;
};

// The keys of a skills message; its errors are only returned.
base::Result<SkillRequest> readSkillRequest(const base::json::Value& message, bool wants_skill) {
  auto sid = message.find("session_id");
  if (sid == message.end() || !sid->is_string()) return base::Error("missing session_id");
  // ParseUUID's result replaces the client's text, so the ownership check, the engine calls and
  // the reply all use this one value.
  auto id = base::ParseUUID(sid->get_ref<const std::string&>());
  if (!id) return base::Wrap(id.error(), "invalid session_id");
  SkillRequest out{.session_id = std::move(*id)};
  if (wants_skill) {
    auto skill = message.find("skill_id");
    // Checked only when the caller wants a skill; for a list request skill_id stays empty and a
    // stray key in the message is ignored.
    if (skill == message.end() || !skill->is_string()) return base::Error("missing skill_id");
    out.skill_id = skill->get<std::string>();
  }
  return out;
}

// A null skill_ids leaves the key out of the reply, which is how the handlers answer when nothing
// changed. A non-null empty list is still sent, as [], for example after the last skill was
// removed.
base::json::Value skillsUpdated(const std::string& session_id, std::string_view action, const std::string& skill_id,
                                const std::vector<std::string>* skill_ids) {
  base::json::Value v = base::json::Value::object();
  v["type"] = "session_skills_updated";
  v["session_id"] = session_id;
  v["action"] = action;
  v["skill_id"] = skill_id;
  if (skill_ids != nullptr) {
    // Made an array explicitly: a default Value is null and would stay null if the loop added
    // nothing.
    base::json::Value list = base::json::Value::array();
    for (const auto& s : *skill_ids) list.push_back(s);
    v["skill_ids"] = std::move(list);
  }
  return v;
}

}  // namespace

base::Status AgentHandler::handleFiberListSessionSkills(const AgentConnPtr& conn, const base::json::Value& message) {
  auto request = RZ_TRY(readSkillRequest(message, false));
  // Ownership comes before any engine call, so a refused connection neither reads nor changes the
  // session's skills.
  RZ_TRY(checkOwnership(*conn, request.session_id));
  // Only the error matters here; the returned session is dropped. A failed lookup ends the request
  // before the skill list is touched.
  RZ_TRY(engine_.GetSession(request.session_id));
  // A change function that leaves the list alone and returns false turns this call into a plain
  // read, and the result carries the current ids.
  auto current = RZ_TRY(engine_.ChangeEnabledSkills(request.session_id, [](std::vector<std::string>&) { return false; }));
  std::vector<SkillInfo> loaded;
  if (!current.skill_ids.empty()) loaded = engine_.LoadedSkills(current.skill_ids);
  base::json::Value skills;  // null when there are none
  for (const auto& s : loaded) {
    base::json::Value v = base::json::Value::object();
    v["id"] = s.ID;
    v["name"] = s.Name;
    if (!s.Description.empty()) v["description"] = s.Description;
    // The first push_back turns the null value into an array.
    skills.push_back(std::move(v));
  }
  base::json::Value reply = base::json::Value::object();
  reply["type"] = "session_skills_list";
  reply["session_id"] = request.session_id;
  reply["skills"] = std::move(skills);
  return safeWriteJSON(*conn, reply);
}

base::Status AgentHandler::handleFiberAddSessionSkill(const AgentConnPtr& conn, const base::json::Value& message) {
  auto request = RZ_TRY(readSkillRequest(message, true));
  RZ_TRY(checkOwnership(*conn, request.session_id));
  RZ_TRY(engine_.GetSession(request.session_id));
  // The duplicate check and the append work on the same list within one change call, and the
  // returned bool comes back as done.changed. With ["a"], adding "a" returns false and leaves the
  // list alone, while adding "b" returns true and gives ["a","b"].
  auto done = RZ_TRY(engine_.ChangeEnabledSkills(request.session_id, [&](std::vector<std::string>& ids) {
    if (std::find(ids.begin(), ids.end(), request.skill_id) != ids.end()) return false;
    ids.push_back(request.skill_id);
    return true;
  }));
  if (!done.changed) {
    return safeWriteJSON(*conn, skillsUpdated(request.session_id, "already_enabled", request.skill_id, nullptr));
  }
  // A failed store is only logged: the client still gets "added" with the new list, because
  // changed and stored are reported separately.
  if (!done.stored) {
    logging::Warning("Failed to persist skill addition for session {}: {}", request.session_id,
                     done.stored.error().message());
  }
  logging::Info("Added skill {} to session {}", request.skill_id, request.session_id);
  return safeWriteJSON(*conn, skillsUpdated(request.session_id, "added", request.skill_id, &done.skill_ids));
}

base::Status AgentHandler::handleFiberRemoveSessionSkill(const AgentConnPtr& conn, const base::json::Value& message) {
  auto request = RZ_TRY(readSkillRequest(message, true));
  RZ_TRY(checkOwnership(*conn, request.session_id));
  RZ_TRY(engine_.GetSession(request.session_id));
  auto done = RZ_TRY(engine_.ChangeEnabledSkills(request.session_id, [&](std::vector<std::string>& ids) {
    // std::erase drops every equal entry and returns how many went. Removing "a" from
    // ["a","b","a"] leaves ["b"] and counts 2, so the change is reported; a count of 0 means the
    // id was not there.
    return std::erase(ids, request.skill_id) > 0;
  }));
  // An id that is not enabled is a normal reply to the client, not an error status.
  if (!done.changed) {
    return safeWriteJSON(*conn, skillsUpdated(request.session_id, "not_found", request.skill_id, nullptr));
  }
  if (!done.stored) {
    logging::Warning("Failed to persist skill removal for session {}: {}", request.session_id,
                     done.stored.error().message());
  }
  logging::Info("Removed skill {} from session {}", request.skill_id, request.session_id);
  return safeWriteJSON(*conn, skillsUpdated(request.session_id, "removed", request.skill_id, &done.skill_ids));
}

}  // namespace rezaza::server::agents
