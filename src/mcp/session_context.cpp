/*
 * Ties a tool call to a session and derives the project, area and visibility from it. The session
 * id in the environment is looked up in the store first; only when that yields no session does
 * resolveProjectID match the folder and git branch against the sessions the manager holds.
 * SessionVisibility starts from the same lookup and keeps the owner it finds, so Filter is to be
 * called on the object ForCaller returns. A store failure other than a missing row goes up as an
 * error and does not lead to a guess.
 */
#include "mcp/session_context.h"

#include <cstdlib>
#include <utility>

#include "base/uuid.h"
#include "engine/session_manager.h"
#include "engine/session_storage.h"
#include "engine/stored_options.h"
#include "git/git_runner.h"
#include "logging/logger.h"
#include "server/handlers/session_owner.h"
#include "server/text.h"
#include "vorn/loopback.h"

namespace rezaza::mcp {
namespace {

namespace agents = server::agents;

// Owners are asked for in batches of this many ids (one statement each), far below
// SQLite's limit on bound parameters.
constexpr std::size_t kOwnerBatch = 500;

// The name is copied into a std::string because getenv needs a terminated C string. An unset
// variable and one of only white space both give "", which callers take as no session id.
std::string envSessionID() {
  const char* v = std::getenv(std::string(vorn::kSessionIDEnv).c_str());
  return v == nullptr ? std::string() : std::string(server::TrimSpace(v));
}

// Takes the first value that is both set and not empty: ("", "p1") gives "p1", and (none, "")
// gives "".
std::string nonEmpty(const std::optional<std::string>& first, const std::optional<std::string>& second) {
  if (first && !first->empty()) return *first;
  if (second && !second->empty()) return *second;
  return {};
}

// The record of a stored row with the fields the tools read.
agents::Session sessionFromStoredRow(const agents::SessionMetadata& row) {
  agents::Session s;
  s.ID = row.ID;
  s.CreatedAt = row.CreatedAt;
  s.UpdatedAt = row.UpdatedAt;
  s.Status = row.Status;
  s.MessageCount = row.MessageCount;
  s.CostUSD = row.CostUSD;
  s.ModelName = row.ModelName;
  s.GitBranch = row.GitBranch;
  s.ParentSessionID = row.ParentSessionID;
  s.Provider = row.Provider;
  s.ProjectID = row.ProjectID;
  s.ProjectAreaID = row.ProjectAreaID;
  s.OwnerUserID = row.OwnerUserID;
  if (!row.OptionsJSON.empty()) {
    // No key: the tools never read a provider key, which stays sealed.
    if (auto options = agents::UnmarshalStoredOptions(row.OptionsJSON, nullptr); options.ok()) {
      s.Options = std::move(*options);
    } else {
      // Unreadable options do not fail the lookup: the record keeps its default options, and
      // SessionProjectID and SessionAreaID can still use the values copied from the row.
      logging::Warning("Failed to read the options of session {}: {}", row.ID, options.error().message());
    }
  }
  return s;
}

// Compares the text exactly, without resolving links or trailing slashes, so "/w/app/" does not
// match "/w/app". An empty folder matches nothing.
bool sameDir(const agents::Session& s, std::string_view dir) {
  return !dir.empty() && s.Options.WorkingDirectory && *s.Options.WorkingDirectory == dir;
}

}  // namespace

std::string callerSessionID(const Arguments& args) {
  if (std::string id = envSessionID(); !id.empty()) return id;
  if (auto given = args.String("session_id")) return std::string(server::TrimSpace(*given));
  return {};
}

base::Result<std::optional<agents::Session>> OwnStoredSession(agents::SessionManager* sessions) {
  if (sessions == nullptr || sessions->Storage() == nullptr) return std::optional<agents::Session>();
  auto id = base::ParseUUID(envSessionID());
  if (!id.ok()) return std::optional<agents::Session>();
  auto row = sessions->Storage()->GetSession(*id);
  if (!row.ok()) {
    // A missing row is an answer, not a failure: resolveProjectID and GetCurrentSession then go on
    // to the folder and branch guess, while other store errors stop them.
    if (base::HasKind(row.error(), agents::kSessionNotFoundKind)) return std::optional<agents::Session>();
    return base::Wrap(row.error(), "failed to read the caller's session");
  }
  return std::optional<agents::Session>(sessionFromStoredRow(*row));
}

WorkContext ProbeWorkContext(std::string_view work_dir) {
  WorkContext where;
  where.directory = std::string(server::TrimSpace(work_dir));
  // Git runs in the folder as given, while the trimmed text is what sessions are compared with. On
  // a detached HEAD the command prints "HEAD", which then stands as the branch name.
  git::RunResult run = git::RunGit({.dir = std::string(work_dir),
                                    .args = {"rev-parse", "--abbrev-ref", "HEAD"},
                                    .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kBranchProbeTimeout)});
  if (run.status.ok()) where.branch = std::string(server::TrimSpace(run.out));
  return where;
}

// Makes one pass per rule, strongest first, so a weak match early in the list cannot beat a
// stronger one further on. With folder /a and branch main, a session on main in /b loses to one on
// main in /a but wins over one on dev in /a. The result points into `sessions`, which must outlive
// it.
const agents::Session* MatchProcessingSession(const std::vector<agents::Session>& sessions, const WorkContext& where) {
  std::vector<const agents::Session*> processing;
  for (const agents::Session& s : sessions) {
    if (s.Status == agents::kSessionStatusProcessing) processing.push_back(&s);
  }
  if (processing.empty()) return nullptr;
  const std::string& dir = where.directory;
  const std::string& branch = where.branch;
  if (!branch.empty() && !dir.empty()) {
    for (const agents::Session* s : processing) {
      if (s->GitBranch == branch && sameDir(*s, dir)) return s;
    }
  }
  if (!branch.empty()) {
    for (const agents::Session* s : processing) {
      if (s->GitBranch == branch) return s;
    }
  }
  if (!dir.empty()) {
    for (const agents::Session* s : processing) {
      if (sameDir(*s, dir)) return s;
    }
  }
  // Reached when neither branch nor folder matched, so null means that no session is processing;
  // GetCurrentSession relies on that.
  const agents::Session* latest = processing.front();
  for (const agents::Session* s : processing) {
    if (latest->CreatedAt < s->CreatedAt) latest = s;
  }
  return latest;
}

std::string SessionProjectID(const agents::Session& session) {
  return nonEmpty(session.Options.ProjectID, session.ProjectID);
}

std::string SessionAreaID(const agents::Session& session) {
  return nonEmpty(session.Options.ProjectAreaID, session.ProjectAreaID);
}

base::Result<ProjectGuess> resolveProjectID(agents::SessionManager* sessions, std::string_view work_dir) {
  if (sessions == nullptr) return ProjectGuess{};
  // The caller's own session decides when it is known: a guess from the folder and branch
  // would give an agent the project of another session working in the same place.
  auto own = OwnStoredSession(sessions);
  if (!own.ok()) return own.error();
  if (own->has_value()) {
    const agents::Session& s = **own;
    ProjectGuess guess{SessionProjectID(s), SessionAreaID(s)};
    logging::Info("resolveProjectID: resolved project_id={} area_id={} from session {}", guess.project_id,
                  guess.area_id, s.ID);
    return guess;
  }

  const WorkContext where = ProbeWorkContext(work_dir);
  const std::vector<agents::Session> all = sessions->ListSessions();
  if (const agents::Session* s = MatchProcessingSession(all, where)) {
    ProjectGuess guess{SessionProjectID(*s), SessionAreaID(*s)};
    logging::Info("resolveProjectID: resolved project_id={} area_id={} from session {}", guess.project_id,
                  guess.area_id, s->ID);
    return guess;
  }
  std::size_t processing = 0;
  for (const agents::Session& s : all) processing += s.Status == agents::kSessionStatusProcessing ? 1 : 0;
  logging::Debug("resolveProjectID: no matching session found (cwd={}, branch={}, processing={})", where.directory,
                 where.branch, processing);
  // No session is processing at this point, or MatchProcessingSession would have returned one, so
  // this pass picks among the other statuses.
  for (const agents::Session& s : all) {
    const std::string project = SessionProjectID(s);
    if (project.empty() || !sameDir(s, where.directory)) continue;
    // An area set in the options is taken even when empty; the record's own is used only when the
    // options have none.
    ProjectGuess guess{project, s.Options.ProjectAreaID ? *s.Options.ProjectAreaID : s.ProjectAreaID.value_or("")};
    logging::Info("resolveProjectID: resolved project_id={} from directory-matched session {} (status={})", project,
                  s.ID, s.Status);
    return guess;
  }
  return ProjectGuess{};
}

// The caller's owner is fixed here for the life of the object, while the owners of the sessions
// are read at each Filter call. Both pointers are borrowed and must outlive the object. A null
// `sessions` leaves the caller unrestricted, as no own session is found.
base::Result<SessionVisibility> SessionVisibility::ForCaller(agents::SessionManager* sessions,
                                                             database::Repository* repo) {
  SessionVisibility v;
  v.sessions_ = sessions;
  v.repo_ = repo;
  auto own = OwnStoredSession(sessions);
  if (!own.ok()) return own.error();
  // An owner that is present but empty names nobody (an API-key session): no person to
  // hold the caller to, as the session routes treat callers without a signed-in user.
  if (own->has_value() && (*own)->OwnerUserID && !(*own)->OwnerUserID->empty()) v.owner_ = (*own)->OwnerUserID;
  return v;
}

base::Result<std::vector<agents::Session>> SessionVisibility::Filter(std::vector<agents::Session> all) const {
  if (!owner_) return all;
  // The snapshot's owners may be stale: a session that was claimed after the tool server
  // started is checked against its owner now.
  std::map<std::string, std::optional<std::string>> owners;
  // The cast gives null when there is no store or the store cannot list owners; the owners in the
  // records then decide.
  auto* lister = sessions_ != nullptr ? dynamic_cast<agents::SessionOwnerLister*>(sessions_->Storage()) : nullptr;
  if (lister != nullptr) {
    // 1200 sessions, for example, are asked for as 500, 500 and 200 ids.
    for (std::size_t i = 0; i < all.size(); i += kOwnerBatch) {
      std::vector<std::string> ids;
      for (std::size_t j = i; j < all.size() && j < i + kOwnerBatch; ++j) ids.push_back(all[j].ID);
      auto batch = lister->SessionOwners(ids);
      // One failed batch ends the whole call, since judging its sessions by the snapshot could
      // show one that has changed owner.
      if (!batch.ok()) return batch.error();
      owners.merge(*batch);
    }
  }
  server::handlers::SessionOwnerRule rule(repo_, *owner_);
  std::vector<agents::Session> out;
  for (agents::Session& s : all) {
    auto stored = owners.find(s.ID);
    // An entry from the store wins even when it holds no owner; the record's own value counts only
    // for an id the store did not return.
    if (rule.Allows(stored != owners.end() ? stored->second : s.OwnerUserID)) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace rezaza::mcp
