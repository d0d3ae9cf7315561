// The life of a session in memory: creating (new, restored or live), interrupting, ending and
// deleting sessions, and stopping many at once.
//
// Locks: the manager's write lock covers the table and the session fields each operation
// changes, and the store writes that go with them. Closing an agent CLI client waits for its
// child and for the client's callbacks, which may need the manager's lock themselves, so
// clients are taken out under the lock (their context already cancelled) and closed after
// it is released. CreateSession is serialised by its own lock, under which the git work of a
// new session runs, so that lookups and prompts do not wait for git.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_codec.h"
#include "base/files.h"
#include "base/text.h"
#include "base/uuid.h"
#include "database/migrations/catalogue.h"
#include "database/repository.h"
#include "database/sql/sql_error.h"
#include "engine/agent_session.h"
#include "engine/sandbox_preferences.h"
#include "engine/session_storage.h"
#include "logging/logger.h"
#include "policy/always_allow_validation.h"
#include "git/git_worktree.h"
#include "git/session_git.h"
#include "engine/session_manager.h"
#include "engine/stored_options.h"
#include "engine/vorn_binding.h"

namespace rezaza::server::agents {

namespace {

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

// Takes the first eight characters, or the whole id when it is shorter, since substr clamps the
// length. createNewSession builds the worktree's folder and default branch from it, so
// "3f2a9c71-05de" gives "3f2a9c71". Two ids that share those characters get the same default
// branch name.
std::string shortID(std::string_view id) { return std::string(id.substr(0, 8)); }

// Replaces the rules with what SanitizeAlwaysAllowRules returns; source goes along to say where
// they came from. An unset or empty list is left as it is, so the difference between the two
// survives.
void sanitizeRules(SessionOptions& options, const std::string& source) {
  if (options.AlwaysAllowRules && !options.AlwaysAllowRules->empty()) {
    options.AlwaysAllowRules = SanitizeAlwaysAllowRules(*options.AlwaysAllowRules, source);
  }
}

// The provider a restored session's stored model implies, or "".
std::string providerOfStoredModel(std::string_view model) {
  // The first two tests want a prefix and the last two accept the text anywhere, so "x/claude-1"
  // gives "" here while providerOfModel answers "claude". An empty result makes restoreSession
  // leave the provider unset.
  if (model.starts_with("glm-")) return "glm";
  if (model.starts_with("claude-")) return "claude";
  if (contains(model, "gpt-")) return "openai";
  if (contains(model, "deepseek")) return "deepseek";
  return "";
}

// The provider a new session's chosen model implies; "claude" when nothing matches.
std::string providerOfModel(std::string_view model) {
  // The first match wins, so the order counts: "gpt-5-codex" contains both "codex" and "gpt-" and
  // must reach the codex test first to become "codex". That test alone ignores case.
  if (contains(model, "glm-")) return "glm";
  if (contains(base::AsciiLower(model), "codex")) return "codex";
  if (contains(model, "claude-")) return "claude";
  if (contains(model, "gpt-")) return "openai";
  if (contains(model, "deepseek")) return "deepseek";
  return "claude";
}

}  // namespace

// Fills in what the caller left unset. A provider or model that is set but empty counts as set
// here and stays empty; createNewSession treats it as missing later and falls back by its own
// rules.
void SessionManager::applyConfigDefaults(SessionOptions& options) {
  if (!options.Provider && !config_.DefaultProvider.empty()) options.Provider = config_.DefaultProvider;
  if (!options.Model && !config_.DefaultModel.empty()) options.Model = config_.DefaultModel;
  if (!options.DangerouslySkipPermissions && isYOLOMode(config_.PermissionMode)) {
    options.DangerouslySkipPermissions = true;
    options.AllowDangerouslySkipPermissions = true;
  }
  if (!options.Sandboxed) options.Sandboxed = LoadSandboxPreferences(repo_).DefaultEnabled;
}

// Looks for the id in memory, then in the store, and creates a session when neither has it. A
// session found in memory is returned as it is and the options passed in are dropped, so calling
// this twice with one id gives the same object and does not change its settings.
base::Result<std::shared_ptr<AgentSession>> SessionManager::CreateSession(std::string_view session_id,
                                                                          SessionOptions options) {
  // Held until the return, so no second call can insert the same id between the lookup below and
  // the insertion at the end. It is taken before mu_; code that holds mu_ must not call this
  // method, or the two locks could wait for each other.
  std::lock_guard create_lock(create_mu_);
  const std::string id(session_id);
  logging::Debug("CreateSession called for session: {}", id);
  applyConfigDefaults(options);
  sanitizeRules(options, "new session " + id);
  {
    // A shared lock is enough for the lookup, and it ends with this block, because both
    // restoreSession and createNewSession take mu_ for writing and would block on it.
    std::shared_lock lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      logging::Info("Session already exists in memory: {} - returning existing session", id);
      return it->second;
    }
  }
  if (storage_) {
    auto row = storage_->GetSession(id);
    // For a stored session the caller's options are a fallback: restoreSession uses them when the
    // row has none or they cannot be decoded.
    if (row) return restoreSession(*row, std::move(options));
    // Only a store that has no such row lets a new session take the id: under any other
    // error a row may exist, and a fresh session would number its messages from 1 again,
    // over the stored transcript.
    if (!base::HasKind(row.error(), kSessionNotFoundKind)) {
      logging::Error("Failed to look up stored session {}: {}", id, row.error().message());
      return base::Wrap(row.error(), "failed to look up stored session");
    }
  }
  return createNewSession(id, std::move(options));
}

// Rebuilds a session from its row and puts it in the table without writing to the store. The
// options are settled in order: the stored ones replace the caller's, then the row's model
// overrides the model in them, then a missing provider is inferred from that model. Options that
// fail to decode are logged and do not stop the restore. The caller must hold create_mu_ and not
// mu_.
std::shared_ptr<AgentSession> SessionManager::restoreSession(const SessionMetadata& row, SessionOptions options) {
  logging::Info("Restoring session from database: {} (Claude session: {})", row.ID, row.ClaudeSessionID);
  if (!row.OptionsJSON.empty()) {
    // The local shared pointer keeps this key alive while the options are decoded, even if
    // SetConnectorEncryptionKey replaces it meanwhile. It is null when no key has been set.
    const auto key = connectorKey();
    auto stored = UnmarshalStoredOptions(row.OptionsJSON, key.get());
    if (!stored) {
      logging::Warning("Failed to deserialize session options from DB for session {}: {}", row.ID,
                       stored.error().message());
    } else {
      logging::Debug("Restored options from database for session {}", row.ID);
      // The stored options replace the whole struct, including the defaults CreateSession filled
      // in. Their rules have not been through the sanitising done there, so it is repeated for
      // them.
      options = std::move(*stored);
      sanitizeRules(options, "stored session " + row.ID);
    }
  }
  // An unset optional compares unequal to any string, so this also fills in a missing model. The
  // row's model name is the one that counts from here on.
  if (!row.ModelName.empty() && options.Model != row.ModelName) {
    logging::Info("Updating session options model to match stored model: {} -> {}", options.Model.value_or("nil"),
                  row.ModelName);
    options.Model = row.ModelName;
  }
  if (!row.ModelName.empty() && (!options.Provider || options.Provider->empty())) {
    if (std::string inferred = providerOfStoredModel(row.ModelName); !inferred.empty()) {
      logging::Info("Inferred provider from stored model: {} (model: {})", inferred, row.ModelName);
      options.Provider = std::move(inferred);
    }
  }
  // The recorded branch wins; git is asked when the row has none and a directory is known. This
  // happens before mu_ is taken.
  std::string branch = row.GitBranch;
  if (branch.empty() && options.WorkingDirectory && !options.WorkingDirectory->empty()) {
    branch = GetGitBranch(*options.WorkingDirectory);
  }

  Session record;
  record.ID = row.ID;
  record.CreatedAt = row.CreatedAt;
  record.UpdatedAt = base::Time::Now();
  record.Status = row.Status;
  record.Options = std::move(options);
  // The count also numbers the messages: InterruptSession uses the incremented value as the next
  // sequence. A row with 42 messages must therefore restore 42, so that the next one is stored as
  // 43.
  record.MessageCount = row.MessageCount;
  record.CostUSD = row.CostUSD;
  record.NumTurns = row.NumTurns;
  record.DurationMS = row.DurationMS;
  record.ModelName = row.ModelName;
  record.ClaudeSessionID = row.ClaudeSessionID;
  record.GitBranch = std::move(branch);
  record.ParentSessionID = row.ParentSessionID;
  record.ContextSummary = row.ContextSummary;
  record.Provider = row.Provider;
  record.ProjectID = row.ProjectID;
  record.SelectedAvatarID = row.SelectedAvatarID;
  record.OwnerUserID = row.OwnerUserID;
  record.ViewMode = row.ViewMode;
  if (!row.ErrorMessage.empty()) record.ErrorMessage = row.ErrorMessage;
  auto session = std::make_shared<AgentSession>(std::move(record));
  std::size_t total = 0;
  {
    // The session is complete before the lock is taken, so other threads never find a half-filled
    // one. The total is read here because the log line below runs without the lock.
    std::unique_lock lock(mu_);
    sessions_[session->ID] = session;
    total = sessions_.size();
  }
  logging::Info("Session restored from database: {} (total sessions: {})", session->ID, total);
  return session;
}

// Settles model, provider, project, area and worktree in that order, then inserts the session and
// saves its row in one locked step. The area may replace the working directory and the worktree is
// then made from the result, so those two steps cannot be swapped. Problems with the project, area
// or worktree are at most logged and the session goes on without them; a bad working directory or
// a failed save ends the call with an error. The caller must hold create_mu_ and not mu_.
base::Result<std::shared_ptr<AgentSession>> SessionManager::createNewSession(const std::string& id,
                                                                             SessionOptions options) {
  logging::Debug("Creating new session: {}", id);
  const base::Time now = base::Time::Now();
  std::string working_dir = options.WorkingDirectory.value_or("");
  // A session may have no working directory, so an empty one skips the check instead of failing
  // it.
  if (!working_dir.empty()) {
    if (auto valid = ValidateWorkingDirectory(working_dir); !valid) {
      return base::Wrap(valid.error(), "invalid working directory");
    }
  }
  std::string branch = GetGitBranch(working_dir);

  // The model.
  std::string model;
  // The model comes from the options, else from the provider's seed, else from config_.Model. With
  // no model and provider "glm" it is that seed's DefaultModel; with a provider that has no seed a
  // warning is logged and config_.Model is used. config_.DefaultModel was already put into the
  // options by applyConfigDefaults, so it ranks with the caller's choice.
  if (options.Model && !options.Model->empty()) {
    model = *options.Model;
    logging::Info("DEBUG: Using session-specific model from options: {}", model);
  } else {
    if (options.Provider && !options.Provider->empty()) {
      auto provider = database::migrations::FindProviderSeed(*options.Provider);
      if (provider.ok()) {
        model = provider->DefaultModel;
        logging::Info("DEBUG: Using provider default model: {} (provider: {})", model, *options.Provider);
      } else {
        logging::Warning("DEBUG: Provider not found: {}", *options.Provider);
      }
    } else {
      logging::Warning("DEBUG: No provider specified in options");
    }
    if (model.empty()) {
      model = config_.Model;
      logging::Info("DEBUG: Using session manager default model: {}", model);
    }
  }

  // The provider.
  std::string provider;
  // A provider that was named wins even if the model's name suggests another. Inference sees the
  // model settled above, and an empty model ends as "claude".
  if (options.Provider && !options.Provider->empty()) {
    provider = *options.Provider;
    logging::Debug("Using session-specific provider: {}", provider);
  } else {
    provider = providerOfModel(model);
    logging::Debug("Inferred provider from model: {} -> {}", model, provider);
  }

  // The project, its default skills and its prompt.
  const std::optional<std::string> project_id = detectOrCreateProject(options);
  // The project was looked up before the area and worktree steps change options.WorkingDirectory,
  // so it rests on the directory the caller gave. If the project cannot be read, its id is still
  // recorded and it adds no skills or prompt.
  if (project_id && repo_ != nullptr) {
    if (auto project = repo_->Project.GetProject(*project_id); project.ok()) {
      // Skills the caller chose are kept; the defaults step in for an unset or empty list.
      // DefaultSkillIDs holds a JSON array of strings, and text that does not decode is passed
      // over.
      if ((!options.EnabledSkillIDs || options.EnabledSkillIDs->empty()) && !project->DefaultSkillIDs.empty()) {
        auto skills = base::json::DecodeText<std::vector<std::string>>(project->DefaultSkillIDs);
        if (skills.ok() && !skills->empty()) {
          logging::Info("Injected {} default skills from project {} into session {}", skills->size(), *project_id, id);
          options.EnabledSkillIDs = std::move(*skills);
        }
      }
      // The project's prompt goes in front of the caller's, and the area step below puts its own
      // in front of both. With area "A", project "P" and caller "C" the session gets "A", "P",
      // "C", separated by blank lines.
      if (!project->SystemPrompt.empty()) {
        options.SystemPrompt =
            options.SystemPrompt ? project->SystemPrompt + "\n\n" + *options.SystemPrompt : project->SystemPrompt;
        logging::Info("Injected project system prompt from project {} into session {}", *project_id, id);
      }
    }
  }

  // The project area.
  std::optional<std::string> area_id;
  if (options.ProjectAreaID && !options.ProjectAreaID->empty()) {
    // The area id is recorded before the lookup, so it stays on the session even when the area or
    // its project cannot be read; directory, branch and prompt then stay as they were.
    area_id = *options.ProjectAreaID;
    if (repo_ != nullptr) {
      auto area = repo_->Project.GetProjectArea(*area_id);
      // The project is fetched through the area, so a failed area lookup must not be dereferenced.
      // Its error is passed on as the project's result instead.
      auto area_project = area.ok() ? repo_->Project.GetProject(area->ProjectID) : base::Result<database::Project>(area.error());
      if (area.ok() && area_project.ok()) {
        // working_dir, options.WorkingDirectory and branch describe one place and must change
        // together: the worktree step reads the first and the last, and the session keeps the
        // options.
        working_dir = base::JoinPath(area_project->Path, area->RelativePath);
        options.WorkingDirectory = working_dir;
        branch = GetGitBranch(working_dir);
        if (!area->ContextPrompt.empty()) {
          options.SystemPrompt =
              options.SystemPrompt ? area->ContextPrompt + "\n\n" + *options.SystemPrompt : area->ContextPrompt;
        }
        logging::Info("Session using project area: {} (path: {})", area->Name, working_dir);
      }
    }
  }

  // The worktree: made for the session, or an existing one adopted.
  std::optional<std::string> worktree_id;
  std::string worktree_path;
  std::string made_worktree_repo;  // the repository of a worktree made (not adopted) here
  // Making a worktree takes precedence over adopting one. When one is asked for but there is no
  // working directory, control falls to the else branch, and a given WorktreeID is still adopted.
  if (options.UseWorktree.value_or(false) && !working_dir.empty()) {
    // Without a name from the caller, the id "3f2a9c71-05de" gives the branch "session/3f2a9c71".
    const std::string branch_name = options.WorktreeBranch && !options.WorktreeBranch->empty()
                                        ? *options.WorktreeBranch
                                        : "session/" + shortID(id);
    const std::string folder = GenerateWorktreePath(working_dir, shortID(id), branch_name);
    // Copied now because branch is overwritten with the worktree's own branch below, while the
    // record needs the one it started from.
    const std::string source_branch = branch;
    bool made_new = true;
    // A new branch is tried first. That fails if the branch already exists, for example from an
    // earlier worktree of this id, so the second attempt checks out the existing one. If both
    // fail, the session continues in the original directory without a worktree.
    auto made = CreateWorktree(working_dir, folder, branch_name, BranchMode::kNewBranch);
    if (!made) {
      auto existing = CreateWorktree(working_dir, folder, branch_name, BranchMode::kExistingBranch);
      if (!existing) {
        logging::Warning("Failed to create worktree for session {}: {} (also tried existing branch: {})", id,
                         made.error().message(), existing.error().message());
      } else {
        made_new = false;
        // The failed first result is replaced by success, so that the single test below covers
        // both ways of getting a worktree.
        made = base::OkStatus();
      }
    }
    if (made) {
      // Saved before working_dir moves to the new folder: if the session cannot be stored,
      // RemoveWorktree has to be given the repository, not the folder being removed.
      const std::string repo_dir = working_dir;
      working_dir = folder;
      options.WorkingDirectory = folder;
      branch = GetGitBranch(folder);
      database::Worktree record;
      record.ID = base::NewUUID();
      record.ProjectID = project_id.value_or("");
      record.SessionID = id;
      record.WorktreePath = folder;
      record.BranchName = branch_name;
      if (!source_branch.empty()) record.SourceBranch = source_branch;
      record.IsAutoCreated = true;
      // cleanupSessionWorktree reads this flag when the session ends and removes the folder only
      // if it is set.
      record.AutoCleanup = true;
      logging::Info("Created worktree for session {} at {} ({} branch: {})", id, folder,
                    made_new ? "new" : "existing", branch_name);
      if (repo_ != nullptr) {
        // A record that cannot be saved is just logged. The folder exists by now and the session
        // uses it either way.
        if (auto saved = repo_->Worktree.CreateWorktree(record); !saved) {
          logging::Warning("Failed to save worktree record: {}", saved.error().message());
        }
      }
      worktree_id = record.ID;
      worktree_path = folder;
      made_worktree_repo = repo_dir;
    }
  } else if (options.WorktreeID && !options.WorktreeID->empty()) {
    // A missing repository becomes a failed result, so it shares the warning below with an unknown
    // id. It also means repo_ is not null in the else branch, which uses it unchecked.
    auto record = repo_ != nullptr ? repo_->Worktree.GetWorktree(*options.WorktreeID)
                                   : base::Result<database::Worktree>(base::Error("no repository"));
    if (!record) {
      logging::Warning("Worktree {} not found: {}", *options.WorktreeID, record.error().message());
    } else {
      working_dir = record->WorktreePath;
      options.WorkingDirectory = working_dir;
      branch = GetGitBranch(working_dir);
      (void)repo_->Worktree.UpdateWorktreeSession(record->ID, id);
      logging::Info("Session {} using existing worktree {} at {}", id, record->ID, record->WorktreePath);
      worktree_id = record->ID;
      worktree_path = record->WorktreePath;
    }
  }

  Session record;
  record.ID = id;
  record.CreatedAt = now;
  record.UpdatedAt = now;
  record.Status = std::string(kSessionStatusIdle);
  record.ModelName = model;
  record.Provider = provider;
  record.GitBranch = branch;
  record.ParentSessionID = options.ParentSessionID;
  record.ContextSummary = options.ContextSummary.value_or("");
  record.SelectedAvatarID = options.SelectedAvatarID;
  record.ProjectID = project_id;
  record.ProjectAreaID = area_id;
  record.WorktreeID = worktree_id;
  record.WorktreePath = worktree_path;
  // Connectors and connection id are copied before the options are moved into the record; both are
  // needed after the session has been saved.
  const std::vector<std::string> connectors = options.Connectors.value_or(std::vector<std::string>{});
  const std::optional<std::int64_t> vorn_connection = options.VornConnectionID;
  record.Options = std::move(options);
  auto session = std::make_shared<AgentSession>(std::move(record));
  // These two carry the outcome out of the locked block, so that the git work of removing the
  // worktree does not run under mu_.
  std::optional<base::Error> failed;
  std::optional<WorktreeRef> unsaved_worktree;
  std::size_t total = 0;
  {
    // Insertion and save share one write lock. A lookup has to wait for it, so nobody can obtain a
    // session whose save then fails.
    std::unique_lock lock(mu_);
    sessions_[id] = session;
    total = sessions_.size();
    // A session without its row would live in memory only: no listing shows it, every
    // message of it breaks the row's foreign key, and a restart forgets it.
    if (auto saved = saveSessionToDB(*session); !saved) {
      logging::Error("Failed to save session to database: {}", saved.error().message());
      // CreateSession found the id absent and still holds create_mu_, so this removes the entry
      // made just above and not somebody else's.
      sessions_.erase(id);
      // made_worktree_repo is set together with worktree_id, so the dereference is valid. For an
      // adopted worktree it is empty, and that worktree is left in place.
      if (!made_worktree_repo.empty()) unsaved_worktree = WorktreeRef{id, *worktree_id, worktree_path};
      failed = base::Wrap(saved.error(), "failed to save session to database");
    }
  }
  if (failed) {
    // The worktree made for it goes too (its record may not have been stored either).
    if (unsaved_worktree) {
      if (auto removed = RemoveWorktree(made_worktree_repo, unsaved_worktree->worktree_path, RemoveMode::kForce);
          !removed) {
        logging::Warning("Failed to remove worktree of unsaved session {}: {}", id, removed.error().message());
      }
      if (repo_ != nullptr) (void)repo_->Worktree.MarkWorktreeRemoved(unsaved_worktree->worktree_id);
    }
    return *failed;
  }
  // Reached only with the row saved. Failures inside autoEnableConnectors are logged and do not
  // undo the session.
  autoEnableConnectors(id, connectors);
  bindVornAtCreate(id, vorn_connection);
  logging::Info("Session created: {} (total sessions: {})", id, total);
  return session;
}

// A non-empty list enables just those connectors; an empty one enables all that are active.
// createNewSession turns an unset list into an empty one, so leaving it out and passing an empty
// list mean the same.
void SessionManager::autoEnableConnectors(const std::string& session_id, const std::vector<std::string>& slugs) {
  if (repo_ == nullptr) return;
  if (!slugs.empty()) {
    auto enabled = repo_->Connector.EnableSpecificConnectors(session_id, slugs);
    if (!enabled) {
      logging::Warning("Failed to enable specific connectors for session {}: {}", session_id,
                       enabled.error().message());
      return;
    }
    logging::Info("🔌 Enabled {}/{} requested connectors for session {}", *enabled, slugs.size(), session_id);
    return;
  }
  auto enabled = repo_->Connector.EnableAllActiveConnectors(session_id);
  if (!enabled) {
    logging::Warning("Failed to auto-enable connectors for session {}: {}", session_id, enabled.error().message());
    return;
  }
  if (*enabled > 0) logging::Info("🔌 Auto-enabled {} active connectors for session {}", *enabled, session_id);
}

// The caller must hold mu_ for writing and hand the result to closeStopped after releasing it.
// Calling it again on the same session is harmless: the exchanges leave null behind, so the second
// result holds no client. The session's context is cancelled for good, so a session that is to
// live on needs a new one, as InterruptSession gives it.
SessionManager::Stopped SessionManager::stopSessionLocked(AgentSession& session) {
  Stopped out;
  base::CancelFunc client_cancel;
  {
    std::lock_guard lock(session.mu);
    // Exchanged under session.mu, so that whoever reads the client under that mutex gets either
    // the client or null and cannot pick up one that is being closed.
    out.client = std::exchange(session.client, nullptr);
    client_cancel = std::exchange(session.client_cancel, base::CancelFunc());
    session.client_ctx.reset();
  }
  client_cancel();
  {
    std::lock_guard lock(session.direct_mcp_mu);
    out.direct = std::exchange(session.direct_mcp_client, nullptr);
  }
  // Cancelling first ends every wait of the session's permission callbacks, so that closing
  // the client does not wait for a question nobody will answer.
  session.cancel();
  return out;
}

void SessionManager::closeStopped(std::vector<Stopped>& stopped) {
  for (auto& s : stopped) {
    // A background context is passed because the session's own is already cancelled. The result is
    // dropped, so one client that fails to close does not keep the rest from being closed.
    if (s.client) (void)s.client->Close(base::Background());
    s.client.reset();
    s.direct.reset();  // its owner's destructor closes the direct-provider MCP client
  }
  stopped.clear();
}

// Stops the current work but keeps the session in the table, ready for another prompt: clients
// out, a fresh response channel and context in, status back to idle. An unknown id is the error it
// reports; failed store writes are logged and the call still succeeds.
base::Status SessionManager::InterruptSession(std::string_view session_id) {
  std::vector<Stopped> stopped;
  std::shared_ptr<AgentSession> session;
  {
    std::unique_lock lock(mu_);
    session = RZ_TRY(getSessionLocked(session_id));
    logging::Info("Interrupting session {} (status: {})", session->ID, session->Status);
    {
      std::lock_guard loop(session->loop_mu);
      session->loop_active = false;
      session->loop_stopped = true;
    }
    if (session->GetClient()) logging::Info("Closing client for interrupted session {}", session->ID);
    stopped.push_back(stopSessionLocked(*session));
    swapResponseChan(*session, response_capacity_);
    // Reads and zeroes the counter in one atomic step, so the logged number is exactly what was
    // discarded: a leftover 2 is reported as reset from 2 to 0.
    if (const int previous = session->active_streamer_count.exchange(0); previous != 0) {
      logging::Warning("Session {}: Reset stale activeStreamerCount from {} to 0 during interrupt", session->ID,
                       previous);
    }
    // A cancelled context stays cancelled, and work started on it would end at once. This must
    // follow stopSessionLocked, which would otherwise cancel the new context instead of the old
    // one.
    std::tie(session->ctx, session->cancel) = base::WithCancel(base::Background());
    session->workspace_tools.clear();
    session->Status = std::string(kSessionStatusIdle);
    session->UpdatedAt = base::Time::Now();
    if (auto st = updateSessionInDB(*session); !st) {
      logging::Error("Failed to update interrupted session in database: {}", st.error().message());
    }
    std::lock_guard interruption(session->interruption_mu);
    // Two interrupts in a row leave one message: the second finds the flag set. The flag is set
    // after a successful save, so a failed one can be tried again by the next interrupt.
    if (session->interruption_saved) {
      logging::Debug("Skipping duplicate interruption message (already saved for this cycle)");
    } else {
      // The number is taken before the save and not given back on failure. From a count of 7 the
      // message gets sequence 8, and after a failure the next message gets 9.
      const std::int64_t sequence = ++session->MessageCount;
      auto saved = saveMessageToDB(session->ID, sequence, "system", "⚠️ Session interrupted by user", "",
                                   std::nullopt, std::nullopt, std::nullopt);
      if (!saved) {
        logging::Error("Failed to save interruption message to database: {}", saved.error().message());
      } else {
        logging::Debug("Saved interruption message to database (sequence: {})", sequence);
        session->interruption_saved = true;
      }
    }
  }
  closeStopped(stopped);
  logging::Info("Session interrupted successfully: {} (client closed, context refreshed)", session->ID);
  return base::OkStatus();
}

// Takes the session out of memory but keeps its row, marked ended. Status and duration must be set
// before updateSessionInDB, which writes them, and the values needed later are copied out before
// the lock goes. A failed update is logged and the session still ends.
base::Status SessionManager::EndSession(std::string_view session_id) {
  std::vector<Stopped> stopped;
  std::optional<WorktreeRef> worktree;
  std::string id;
  std::int64_t duration = 0, messages = 0;
  {
    std::unique_lock lock(mu_);
    auto session = RZ_TRY(getSessionLocked(session_id));
    stopped.push_back(stopSessionLocked(*session));
    session->Status = std::string(kSessionStatusEnded);
    session->UpdatedAt = base::Time::Now();
    // The whole span from creation to now, not the time spent working. Integer division drops the
    // rest: 2,500,999,999 ns become 2500 ms.
    session->DurationMS = (session->UpdatedAt.UnixNano() - session->CreatedAt.UnixNano()) / 1'000'000;
    if (auto st = updateSessionInDB(*session); !st) {
      logging::Error("Failed to update ended session in database: {}", st.error().message());
    }
    if (session->WorktreeID && !session->WorktreeID->empty() && !session->WorktreePath.empty()) {
      worktree = WorktreeRef{session->ID, *session->WorktreeID, session->WorktreePath};
    }
    id = session->ID;
    duration = session->DurationMS;
    messages = session->MessageCount;
    sessions_.erase(id);
  }
  closeStopped(stopped);
  // Runs after the clients are closed, since their child process may still be working in the
  // folder that is removed here, and outside mu_ because it calls git.
  if (worktree) cleanupSessionWorktree(*worktree);
  logging::Info("Session ended: {} (duration: {}ms, messages: {})", id, duration, messages);
  return base::OkStatus();
}

// The stored record decides: without one, or with AutoCleanup off, the folder stays. Nothing is
// returned, so ending a session succeeds whatever happens here.
void SessionManager::cleanupSessionWorktree(const WorktreeRef& ref) {
  if (repo_ == nullptr) return;
  auto record = repo_->Worktree.GetWorktree(ref.worktree_id);
  if (!record) {
    logging::Warning("Failed to get worktree {} for cleanup: {}", ref.worktree_id, record.error().message());
    return;
  }
  if (!record->AutoCleanup) {
    logging::Info("Worktree {} has auto_cleanup=false, skipping cleanup", ref.worktree_id);
    return;
  }
  std::string main_repo;
  // The removal is run from the main repository, because the worktree itself is about to
  // disappear. If git cannot name it, the path of the record's project stands in; with neither,
  // the method gives up and leaves the record unmarked.
  if (auto found = GetMainWorktreePath(ref.worktree_path); found.ok()) {
    main_repo = *found;
  } else {
    logging::Warning("Failed to find main repo for worktree {}: {}", ref.worktree_id, found.error().message());
    if (!record->ProjectID.empty()) {
      if (auto project = repo_->Project.GetProject(record->ProjectID); project.ok()) main_repo = project->Path;
    }
    if (main_repo.empty()) return;
  }
  if (auto removed = RemoveWorktree(main_repo, ref.worktree_path, RemoveMode::kForce); !removed) {
    logging::Warning("Failed to remove worktree {}: {}", ref.worktree_id, removed.error().message());
  } else {
    logging::Info("Cleaned up worktree {} for ended session {}", ref.worktree_id, ref.session_id);
  }
  if (auto marked = repo_->Worktree.MarkWorktreeRemoved(ref.worktree_id); !marked) {
    logging::Warning("Failed to mark worktree {} as removed: {}", ref.worktree_id, marked.error().message());
  }
}

// Unlike EndSession this accepts an id that is not in memory, as an ended session exists in the
// store alone. The session leaves the table even when the store then fails to delete its row.
base::Status SessionManager::DeleteSession(std::string_view session_id) {
  std::vector<Stopped> stopped;
  base::Status deleted = base::OkStatus();
  {
    std::unique_lock lock(mu_);
    if (auto it = sessions_.find(session_id); it != sessions_.end()) {
      stopped.push_back(stopSessionLocked(*it->second));
      sessions_.erase(it);
    }
    if (storage_) deleted = storage_->DeleteSession(session_id);
  }
  closeStopped(stopped);
  // The store's error is reported after closeStopped, so that a failed delete does not leave
  // clients unclosed.
  if (!deleted) return base::Wrap(deleted.error(), "failed to delete session from storage");
  logging::Info("Session deleted: {}", session_id);
  return base::OkStatus();
}

// Stops the matching sessions and drops them from memory; their stored rows are not touched. The
// result is the number of sessions stopped.
std::int64_t SessionManager::EndAllSessions(const std::optional<std::string>& project_id,
                                            const OwnerPredicate& allowed) {
  std::vector<Stopped> stopped;
  // An empty project id means the same as none: sessions of all projects match.
  const bool filtered = project_id && !project_id->empty();
  {
    std::unique_lock lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      AgentSession& s = *it->second;
      // A session without a project never matches a filter, because an unset optional differs from
      // a set one. An empty predicate lets all owners through.
      if ((filtered && s.ProjectID != project_id) || (allowed && !allowed(s.OwnerUserID))) {
        ++it;
        continue;
      }
      stopped.push_back(stopSessionLocked(s));
      it = sessions_.erase(it);
    }
  }
  // Counted first because closeStopped empties the vector.
  const auto count = static_cast<std::int64_t>(stopped.size());
  closeStopped(stopped);
  return count;
}

// Works in two passes under one lock: matching sessions leave memory, then matching rows leave the
// store. The result counts deleted rows, not sessions stopped: with 3 in memory and 10 matching
// rows of which one fails, it is 9. Without a store it is 0.
base::Result<std::int64_t> SessionManager::DeleteAllSessions(const std::optional<std::string>& project_id,
                                                             const OwnerPredicate& allowed) {
  std::vector<Stopped> stopped;
  const bool filtered = project_id && !project_id->empty();
  std::int64_t deleted = 0;
  base::Status listed = base::OkStatus();
  {
    std::unique_lock lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      AgentSession& s = *it->second;
      if ((filtered && s.ProjectID != project_id) || (allowed && !allowed(s.OwnerUserID))) {
        ++it;
        continue;
      }
      stopped.push_back(stopSessionLocked(s));
      it = sessions_.erase(it);
    }
    if (storage_) {
      // Lists rows of every status, so ended sessions that are no longer in memory go too. The
      // filters are applied again below because the listing takes neither of them.
      auto rows = storage_->ListSessions("all");
      if (!rows) {
        // Kept for later instead of returned here, since the clients taken out above still have to
        // be closed.
        listed = rows.error();
      } else {
        for (const auto& row : *rows) {
          if (filtered && row.ProjectID != project_id) continue;
          if (allowed && !allowed(row.OwnerUserID)) continue;
          if (auto st = storage_->DeleteSession(row.ID); !st) {
            logging::Error("Failed to delete session {}: {}", row.ID, st.error().message());
            // One row that cannot be deleted is left out of the count and does not stop the
            // others.
            continue;
          }
          ++deleted;
        }
      }
    }
  }
  closeStopped(stopped);
  if (!listed) return base::Wrap(listed.error(), "failed to list sessions");
  if (filtered) {
    logging::Info("Deleted {} sessions for project {} from database", deleted, *project_id);
  } else {
    logging::Info("Deleted {} sessions from database", deleted);
  }
  return deleted;
}

// Only finds a project; nothing is created here. An id given in the options is returned without
// checking that it exists. Otherwise the working directory must equal the path of an active
// project, and a miss or a database error both give no project, so neither can stop a session from
// being created.
std::optional<std::string> SessionManager::detectOrCreateProject(const SessionOptions& options) {
  if (options.ProjectID && !options.ProjectID->empty()) {
    logging::Debug("Using explicit project_id from options: {}", *options.ProjectID);
    return *options.ProjectID;
  }
  if (!options.WorkingDirectory || options.WorkingDirectory->empty()) {
    logging::Debug("No working directory provided, skipping project detection");
    return std::nullopt;
  }
  const std::string& dir = *options.WorkingDirectory;
  if (!db_.valid()) {
    logging::Debug("No database connection, skipping project auto-detection");
    return std::nullopt;
  }
  // Only the stored path itself counts: no normalisation, no parent folder.
  auto row = db_.QueryRow("SELECT id FROM projects WHERE path = ? AND is_active = 1 LIMIT 1", dir);
  if (!row) {
    // Finding no row is the ordinary case and gets a debug line; other errors are worth a warning.
    if (database::sql::IsNoRows(row.error())) {
      logging::Debug("No project found matching working directory: {}", dir);
    } else {
      logging::Warning("Failed to query projects for auto-detection: {}", row.error().message());
    }
    return std::nullopt;
  }
  std::string id;
  if (auto st = row->Scan(id); !st) {
    logging::Warning("Failed to query projects for auto-detection: {}", st.error().message());
    return std::nullopt;
  }
  logging::Info("Auto-detected project {} from working directory: {}", id, dir);
  return id;
}

}  // namespace rezaza::server::agents
