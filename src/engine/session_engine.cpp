/*
 * Connects the session interface to the live manager and supplies the fallback behaviour for
 * engines that implement only part of it. Most calls pass straight through the adapter to the
 * manager, which holds the session state; the adapter itself keeps nothing but a reference.
 * Lookups of users, projects, avatars and skills go through the manager's repository instead,
 * which may be null, so each of them checks it first. Where the interface speaks JSON, the adapter
 * converts: incoming content blocks become typed ones before a prompt is sent, and a model change
 * becomes a JSON record.
 */
#include "engine/session_engine.h"

#include <nlohmann/json.hpp>

#include "base/go_format.h"
#include "base/try.h"
#include "database/repository.h"
#include "database/sql/sql_error.h"
#include "engine/agent_session.h"
#include "logging/logger.h"
#include "engine/prompt_road.h"
#include "engine/sandbox_preferences.h"
#include "engine/session_manager.h"
#include "engine/skill_injector.h"

namespace rezaza::server::agents {

namespace {

// Builds the one error wording shared by the defaults below. The operation is passed as text, so a
// renamed method needs its string changed too.
base::Error notAvailable(std::string_view operation) {
  return base::Error(std::string(operation) + " is not available in this build");
}

// Adds no locking of its own, so its thread safety rests on the manager and the repository. A new
// virtual method of the interface must be overridden here as well, or callers silently get the
// base class default.
class ManagerEngine final : public SessionEngine {
 public:
  explicit ManagerEngine(SessionManager& manager) : manager_(manager) {}

  base::Result<std::shared_ptr<AgentSession>> GetSession(std::string_view session_id) override {
    return manager_.GetSession(session_id);
  }
  base::Result<std::shared_ptr<AgentSession>> CreateSession(std::string_view session_id,
                                                            const SessionOptions& options) override {
    return manager_.CreateSession(session_id, options);
  }
  base::Status SendPrompt(std::string_view session_id, std::string_view prompt,
                          std::optional<std::string> sender) override {
    return manager_.SendPrompt(session_id, prompt, std::move(sender));
  }
  base::Status InterruptSession(std::string_view session_id) override { return manager_.InterruptSession(session_id); }
  base::Status EndSession(std::string_view session_id) override { return manager_.EndSession(session_id); }
  base::Status StopLoop(std::string_view session_id) override { return manager_.StopLoop(session_id); }
  base::Status DeleteSession(std::string_view session_id) override { return manager_.DeleteSession(session_id); }

  base::Result<Session> GetSessionRecord(std::string_view session_id) override {
    return manager_.GetSessionRecord(session_id);
  }
  SessionStorage* Storage() override { return manager_.Storage(); }
  base::Status SetSessionOwner(std::string_view session_id, std::string owner) override {
    return manager_.SetSessionOwner(session_id, std::move(owner));
  }
  base::Result<std::vector<Session>> ListAllSessions(std::string_view status_filter) override {
    return manager_.ListAllSessions(status_filter);
  }
  // The manager's ListSessions covers the live sessions, whereas ListAllSessions above is the one
  // that takes a status filter and can fail.
  std::vector<Session> ListLiveSessions() override { return manager_.ListSessions(); }
  std::int64_t EndAllSessions(const std::optional<std::string>& project_id, const OwnerFilter& allowed) override {
    return manager_.EndAllSessions(project_id, allowed);
  }
  base::Result<std::int64_t> DeleteAllSessions(const std::optional<std::string>& project_id,
                                               const OwnerFilter& allowed) override {
    return manager_.DeleteAllSessions(project_id, allowed);
  }
  // Every way of not finding an id ends as none, a failed read included, so a caller cannot tell
  // an unknown user from a database error.
  std::optional<std::string> UserID(std::string_view username) override {
    database::Repository* repo = manager_.repository();
    if (repo == nullptr) return std::nullopt;
    auto user = repo->GetUser(username);
    // The order matters: each test makes the dereference in the next one valid, from the read's
    // success to the user, its id and the id's text.
    if (!user.ok() || !*user || !(*user)->ID || (*user)->ID->empty()) return std::nullopt;
    return *(*user)->ID;
  }
  base::Result<std::optional<std::string>> ProjectPath(std::string_view project_id) override {
    database::Repository* repo = manager_.repository();
    // An empty id is answered without a query, as a success that holds no path.
    if (repo == nullptr || project_id.empty()) return std::optional<std::string>();
    auto project = repo->Project.GetProject(project_id);
    if (!project) {
      // A missing project is an ordinary answer, while any other read failure is passed on, so
      // callers can tell "no such project" from "could not look".
      if (database::sql::IsNoRows(project.error())) return std::optional<std::string>();
      return std::move(project).error();
    }
    return std::optional<std::string>(project->Path);
  }
  base::Result<Avatar> GetAvatar(std::int64_t avatar_id) override {
    database::Repository* repo = manager_.repository();
    // Unlike the path lookup, this result has no way to say "none", so a missing repository has to
    // be an error.
    if (repo == nullptr) return base::Error("database not available");
    auto stored = RZ_TRY(repo->GetAvatarByID(avatar_id));
    // Copies field by field from the stored avatar into the engine's own type; a field added to
    // both must be added here too, or it stays at its default.
    return Avatar{.ID = stored.ID,
                  .ThemeID = stored.ThemeID,
                  .Name = stored.Name,
                  .Type = stored.Type,
                  .ImagePath = stored.ImagePath,
                  .ImageURL = stored.ImageURL,
                  .Style = stored.Style,
                  .Seed = stored.Seed,
                  .Color = stored.Color,
                  .CreatedAt = stored.CreatedAt};
  }
  std::string SandboxOptOutAction(const SessionOptions& options) override {
    // The namespace qualifier is needed: without it the name would find this method, not the free
    // function. The repository is passed on even when null.
    return agents::SandboxOptOutAction(options, manager_.repository());
  }
  base::Result<SkillListChange> ChangeEnabledSkills(
      std::string_view session_id, const std::function<bool(std::vector<std::string>&)>& change) override {
    auto done = RZ_TRY(manager_.ChangeEnabledSkills(session_id, change));
    // `changed` and `stored` are separate outcomes: the list may have changed in the live session
    // although storing it failed, so callers must look at both.
    return SkillListChange{.changed = done.changed, .skill_ids = std::move(done.skill_ids), .stored = done.stored};
  }
  // An empty result can mean no repository, no matching skill or a failed load. Only the failed
  // load leaves a trace, in the debug log.
  std::vector<SkillInfo> LoadedSkills(const std::vector<std::string>& enabled) override {
    std::vector<SkillInfo> out;
    database::Repository* repo = manager_.repository();
    if (repo == nullptr) return out;
    // The same loading as the prompt's skills, so the list shows what the agent gets.
    auto context = RepositorySkillInjector(*repo).BuildSkillContext(enabled);
    if (!context) {
      logging::Debug("No skill of {} could be loaded: {}", base::FormatList(enabled), context.error().message());
      return out;
    }
    for (const database::Skill& s : context->skills) {
      // Only id, name and description are handed out; the rest of the stored skill stays behind.
      out.push_back({.ID = s.ID, .Name = s.Name, .Description = s.Description});
    }
    return out;
  }
  base::Result<RuleList> ChangeAlwaysAllowRules(std::string_view session_id,
                                                const std::function<void(RuleList&)>& change) override {
    return manager_.ChangeAlwaysAllowRules(session_id, change);
  }
  base::Status ReloadSessionSettings(std::string_view session_id) override {
    return manager_.ReloadSessionSettings(session_id);
  }
  base::Status ReloadSessionWithOptions(std::string_view session_id, const SessionOptions& options) override {
    return manager_.ReloadSessionWithOptions(session_id, options);
  }
  bool ContinueSilentlyAfter(std::string_view session_id, std::chrono::milliseconds delay) override {
    return manager_.ContinueSilentlyAfter(session_id, delay);
  }
  base::Status WithOwnWorkspaceWrite(std::string_view folder, const std::function<base::Status()>& write) override {
    return manager_.WithOwnWorkspaceWrite(folder, write);
  }
  // Makes the switch first and builds the record from what the manager returns, so a failed switch
  // returns its error and no record.
  base::Result<base::json::Value> ChangeSessionModel(std::string_view session_id, std::string provider,
                                                     std::string model, std::optional<std::string> base_url) override {
    auto changed = RZ_TRY(manager_.ChangeSessionModel(session_id, std::move(provider), std::move(model),
                                                      std::move(base_url)));
    base::json::Value v = base::json::Value::object();
    // The keys are what clients read, so they must stay stable even if the fields of the manager's
    // result are renamed.
    v["message_id"] = changed.MessageID;
    v["sequence"] = changed.Sequence;
    v["type"] = changed.Type;
    v["session_id"] = changed.SessionID;
    v["provider"] = changed.Provider;
    v["model"] = changed.Model;
    v["previous_provider"] = changed.PreviousProvider;
    v["previous_model"] = changed.PreviousModel;
    v["history_mode"] = changed.HistoryMode;
    v["message"] = changed.Message;
    return v;
  }
  // Checks and converts the whole list before the manager sees any of it. In
  // [{"type":"text","text":"hi"}, 5] the first block is built, then 5 is refused and nothing is
  // sent. An empty list passes these checks and reaches the manager as no blocks.
  base::Status SendPromptWithContent(std::string_view session_id, const base::json::Value& content,
                                     std::optional<std::string> sender) override {
    if (!content.is_array()) return base::Error("content must be a list of blocks");
    std::vector<ContentBlock> blocks;
    blocks.reserve(content.size());
    for (const base::json::Value& b : content) {
      if (!b.is_object()) return base::Error("each content block must be an object");
      // A missing key and a value that is not a string both read as "". So {"type": 7} is not
      // refused here but gives a block with an empty type.
      auto text = [&b](const base::json::Value& o, const char* key) {
        auto it = o.find(key);
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      ContentBlock block{.Type = text(b, "type"), .Text = text(b, "text")};
      // A source that is absent or not an object leaves the block's Source unset, without an
      // error.
      if (auto src = b.find("source"); src != b.end() && src->is_object()) {
        block.Source = ImageSource{.Type = text(*src, "type"), .MediaType = text(*src, "media_type"),
                                   .Data = text(*src, "data")};
      }
      blocks.push_back(std::move(block));
    }
    return manager_.SendPromptWithContent(session_id, blocks, std::move(sender));
  }

 private:
  // Not owned: the adapter must be gone before the manager is destroyed.
  SessionManager& manager_;
};

}  // namespace

// From here on come the defaults for an engine that overrides only the pure virtual methods. Those
// whose return type can carry an error mostly report the operation as unavailable; the others
// return an empty or neutral value.
base::Status SessionEngine::StopLoop(std::string_view) { return notAvailable("StopLoop"); }
base::Status SessionEngine::SendPromptWithContent(std::string_view, const base::json::Value&,
                                                  std::optional<std::string>) {
  return notAvailable("SendPromptWithContent");
}
base::Result<Session> SessionEngine::GetSessionRecord(std::string_view session_id) {
  // Without a lock of its own, a stand-in engine hands out the record as it stands.
  auto session = RZ_TRY(GetSession(session_id));
  // The cast picks the Session part of the live object, and the result holds a copy of it, so
  // later changes to the session do not show in the record.
  return static_cast<const Session&>(*session);
}
// Callers have to check for null before using the store.
SessionStorage* SessionEngine::Storage() { return nullptr; }
base::Status SessionEngine::SetSessionOwner(std::string_view, std::string) { return notAvailable("SetSessionOwner"); }
base::Result<std::vector<Session>> SessionEngine::ListAllSessions(std::string_view) {
  return notAvailable("ListAllSessions");
}
std::vector<Session> SessionEngine::ListLiveSessions() { return {}; }
// There is no room for an error in this return type, so 0 stands both for "nothing matched" and
// "not offered"; DeleteAllSessions can and does report the difference.
std::int64_t SessionEngine::EndAllSessions(const std::optional<std::string>&, const OwnerFilter&) { return 0; }
base::Result<std::int64_t> SessionEngine::DeleteAllSessions(const std::optional<std::string>&, const OwnerFilter&) {
  return notAvailable("DeleteAllSessions");
}
std::optional<std::string> SessionEngine::UserID(std::string_view) { return std::nullopt; }
base::Result<std::optional<std::string>> SessionEngine::ProjectPath(std::string_view) {
  // Spelled out so that the result is a success holding no path, and not an error.
  return std::optional<std::string>();
}
base::Result<Avatar> SessionEngine::GetAvatar(std::int64_t) { return notAvailable("GetAvatar"); }
// The empty string says that opting out needs no privileged action.
std::string SessionEngine::SandboxOptOutAction(const SessionOptions&) { return ""; }
base::Result<SkillListChange> SessionEngine::ChangeEnabledSkills(std::string_view,
                                                                 const std::function<bool(std::vector<std::string>&)>&) {
  return notAvailable("ChangeEnabledSkills");
}
std::vector<SkillInfo> SessionEngine::LoadedSkills(const std::vector<std::string>&) { return {}; }
base::Result<base::json::Value> SessionEngine::ChangeSessionModel(std::string_view, std::string, std::string,
                                                                  std::optional<std::string>) {
  return notAvailable("ChangeSessionModel");
}

base::Result<SessionEngine::RuleList> SessionEngine::ChangeAlwaysAllowRules(std::string_view,
                                                                            const std::function<void(RuleList&)>&) {
  return notAvailable("ChangeAlwaysAllowRules");
}
base::Status SessionEngine::ReloadSessionSettings(std::string_view) { return notAvailable("ReloadSessionSettings"); }
base::Status SessionEngine::ReloadSessionWithOptions(std::string_view, const SessionOptions&) {
  return notAvailable("ReloadSessionWithOptions");
}
// Tells the caller that nothing was scheduled.
bool SessionEngine::ContinueSilentlyAfter(std::string_view, std::chrono::milliseconds) { return false; }
// Runs the edit at once on the caller's thread and returns its status. Refusing like the
// neighbouring defaults would lose the edit, since the caller leaves the writing to this method.
base::Status SessionEngine::WithOwnWorkspaceWrite(std::string_view, const std::function<base::Status()>& write) {
  return write();
}

// The adapter class is local to this file, so this is the way to obtain one. Several engines over
// one manager share all of its sessions, and destroying an engine ends none of them.
std::unique_ptr<SessionEngine> EngineOver(SessionManager& manager) { return std::make_unique<ManagerEngine>(manager); }

}  // namespace rezaza::server::agents
