/*
 * Serves the worktree routes by pairing git operations in a project's folder with rows in the
 * repository. Routes on a project look it up by id; routes on one worktree go through
 * loadRecorded, which turns the record id into the record and the project whose path git needs.
 * Creating and removing both run git first and write the row afterwards, and a creation whose row
 * cannot be saved is taken back from disk. Pruning, locking and unlocking change git's state
 * alone. RegisterWorktree puts a user check ahead of forced removal.
 */
#include "server/handlers/worktree_handler.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_codec.h"
#include "base/uuid.h"
#include "database/repository.h"
#include "git/git_worktree.h"
#include "git/session_git.h"
#include "server/handlers/replies.h"
#include "server/principal/principal.h"

namespace rezaza::server::handlers {
namespace {

namespace http = platform::http;
namespace json = base::json;

// How many characters of the record id name the worktree's folder.
constexpr std::size_t kWorktreeNameLength = 8;

// The optional fields keep "absent" apart from a given value: a missing auto_cleanup becomes true
// in HandleCreateWorktree, while an explicit false stays false. NewBranch left at false means the
// branch must be an existing one.
struct CreateWorktreeRequest {
  static constexpr std::string_view kJsonTypeName = "handlers.CreateWorktreeRequest";
  std::string BranchName;
  bool NewBranch = false;
  std::optional<std::string> SourceBranch;
  std::optional<bool> AutoCleanup;
};

void DecodeJson(json::ObjectDecoder& d, CreateWorktreeRequest& r) {
  d.Field("branch_name", r.BranchName)
      .Field("new_branch", r.NewBranch)
      .Field("source_branch", r.SourceBranch)
      .Field("auto_cleanup", r.AutoCleanup);
}

struct LockRequest {
  static constexpr std::string_view kJsonTypeName = "handlers.LockRequest";
  std::string Reason;
};

void DecodeJson(json::ObjectDecoder& d, LockRequest& r) { d.Field("reason", r.Reason); }

base::Status replySuccess(http::Ctx& c, std::string_view message) {
  return ReplyJSON(c, 200, json::Value{{"success", true}, {"message", std::string(message)}});
}

// A recorded worktree with its project, or the 404 already answered.
struct RecordedWorktree {
  database::Worktree record;
  // Needed beside the record because git runs in the project's Path, while the record holds only
  // the ProjectID and the worktree's own path.
  database::Project project;
};

// Finds the record by the route's id, then the project through the record's ProjectID. On nullopt
// the error is already written and the caller must return `replied` without answering again. Any
// failed lookup, of the record or of its project, is a 404, so a worktree whose project cannot be
// loaded is not acted on.
std::optional<RecordedWorktree> loadRecorded(database::Repository& repo, http::Ctx& c, base::Status& replied) {
  const std::string id(c.Param("id"));
  if (id.empty()) {
    replied = ReplyError(c, 400, "worktree ID is required");
    return std::nullopt;
  }
  auto record = repo.GetWorktree(id);
  if (!record) {
    replied = ReplyError(c, 404, "Worktree not found: " + record.error().message());
    return std::nullopt;
  }
  auto project = repo.GetProject(record->ProjectID);
  if (!project) {
    replied = ReplyError(c, 404, "Project not found: " + project.error().message());
    return std::nullopt;
  }
  return RecordedWorktree{std::move(*record), std::move(*project)};
}

}  // namespace

// The two lists are read separately and not matched against each other, so a worktree made with
// git outside this API can appear in git's list without a record.
base::Status WorktreeHandler::HandleListProjectWorktrees(http::Ctx& c) {
  const std::string id(c.Param("id"));
  if (id.empty()) return ReplyError(c, 400, "project ID is required");
  auto project = repo_.GetProject(id);
  if (!project) return ReplyError(c, 404, "Project not found: " + project.error().message());
  auto records = repo_.GetProjectWorktrees(id);
  if (!records) return ReplyError(c, 500, "Failed to get worktrees: " + records.error().message());
  std::vector<agents::WorktreeInfo> listed;
  if (agents::IsGitRepository(project->Path)) {
    // A listing git cannot give leaves the list empty; the records still answer.
    if (auto got = agents::ListWorktrees(project->Path); got.ok()) listed = std::move(*got);
  }
  json::Value body = json::Value::object();
  // Empty lists go out as null, not as [], and clients must accept both null and an array. A
  // project with no records and two git worktrees gives null for "worktrees" and two elements for
  // "git_worktrees".
  body["worktrees"] = records->empty() ? json::Value(nullptr) : json::Value(*records);
  body["git_worktrees"] = listed.empty() ? json::Value(nullptr) : json::Value(listed);
  body["project_id"] = id;
  return ReplyJSON(c, 200, body);
}

// The request, the project and the repository are all checked before anything is made, so a 400 or
// 404 leaves neither a folder nor a row behind.
base::Status WorktreeHandler::HandleCreateWorktree(http::Ctx& c) {
  const std::string project_id(c.Param("id"));
  if (project_id.empty()) return ReplyError(c, 400, "project ID is required");
  auto in = json::DecodeText<CreateWorktreeRequest>(c.Body());
  if (!in) return ReplyError(c, 400, "Invalid request body");
  if (in->BranchName.empty()) return ReplyError(c, 400, "branch_name is required");
  auto project = repo_.GetProject(project_id);
  if (!project) return ReplyError(c, 404, "Project not found: " + project.error().message());
  if (!agents::IsGitRepository(project->Path)) return ReplyError(c, 400, "Project path is not a git repository");

  // Made here and not left to the database, because the same id names the folder and the row. An
  // id beginning "3f2a9c41-" puts "3f2a9c41" into the path: in the usual text form the first eight
  // characters end just before the first hyphen.
  const std::string id = base::NewUUID();
  const std::string path =
      agents::GenerateWorktreePath(project->Path, std::string_view(id).substr(0, kWorktreeNameLength), in->BranchName);
  // A missing source_branch and an empty one are the same from here on: git gets an empty string
  // and the record gets nullopt.
  const std::string source = in->SourceBranch.value_or("");
  // Git runs before the row is written, so when it fails there is no record to undo.
  if (auto made = agents::CreateWorktree(project->Path, path, in->BranchName,
                                         in->NewBranch ? agents::BranchMode::kNewBranch : agents::BranchMode::kExistingBranch,
                                         source);
      !made) {
    return ReplyError(c, 500, "Failed to create worktree: " + made.error().message());
  }

  // WorktreePath must be the very path given to git, since removing, locking and unlocking later
  // read it back from the record to name the worktree.
  database::Worktree record{
      .ID = id,
      .ProjectID = project_id,
      .WorktreePath = path,
      .BranchName = in->BranchName,
      .SourceBranch = source.empty() ? std::nullopt : std::optional<std::string>(source),
      .IsAutoCreated = false,
      .AutoCleanup = in->AutoCleanup.value_or(true),
  };
  if (auto saved = repo_.CreateWorktree(record); !saved) {
    // No worktree on disk without its record: the table is what the UI manages.
    (void)agents::RemoveWorktree(project->Path, path, agents::RemoveMode::kForce);
    return ReplyError(c, 500, "Failed to save worktree record: " + saved.error().message());
  }
  // The stored row carries the creation time the database stamped.
  if (auto stored = repo_.GetWorktree(id); stored.ok()) record = std::move(*stored);
  // When the reread fails, the record built above is answered instead; the worktree exists and is
  // recorded, so the request still succeeds.
  return ReplyJSON(c, 201, json::Value{{"success", true}, {"worktree", record}});
}

base::Status WorktreeHandler::HandlePruneWorktrees(http::Ctx& c) {
  const std::string id(c.Param("id"));
  if (id.empty()) return ReplyError(c, 400, "project ID is required");
  auto project = repo_.GetProject(id);
  if (!project) return ReplyError(c, 404, "Project not found: " + project.error().message());
  // Makes a folder outside git a 400 instead of a failed git command with a 500. The listing route
  // accepts such a folder, because it can still answer with the records.
  if (!agents::IsGitRepository(project->Path)) return ReplyError(c, 400, "Project path is not a git repository");
  if (auto st = agents::PruneWorktrees(project->Path); !st) {
    return ReplyError(c, 500, "Failed to prune worktrees: " + st.error().message());
  }
  return replySuccess(c, "Stale worktrees pruned");
}

base::Status WorktreeHandler::HandleRemoveWorktree(http::Ctx& c) {
  if (c.Param("id").empty()) return ReplyError(c, 400, "worktree ID is required");
  // Must stay the same test as in the guard of RegisterWorktree. A value taken as force here but
  // not there, such as "1", would discard uncommitted work without the user check.
  const bool force = c.Query("force") == "true";
  base::Status replied = base::OkStatus();
  auto found = loadRecorded(repo_, c, replied);
  if (!found) return replied;
  // Git goes first, so when it refuses, for example over uncommitted changes without force, the
  // record stays active and the removal can be tried again.
  if (auto st = agents::RemoveWorktree(found->project.Path, found->record.WorktreePath,
                                       force ? agents::RemoveMode::kForce : agents::RemoveMode::kNormal);
      !st) {
    return ReplyError(c, 500, "Failed to remove worktree: " + st.error().message());
  }
  if (auto st = repo_.MarkWorktreeRemoved(found->record.ID); !st) {
    return ReplyError(c, 500, "Failed to update worktree record: " + st.error().message());
  }
  return replySuccess(c, "Worktree removed successfully");
}

// The worktree is looked up before the body is read, so an unknown id is a 404 whatever the body
// holds.
base::Status WorktreeHandler::HandleLockWorktree(http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto found = loadRecorded(repo_, c, replied);
  if (!found) return replied;
  // A body that does not parse is a lock without a reason.
  auto in = json::DecodeText<LockRequest>(c.Body());
  const std::string reason = in.ok() ? in->Reason : std::string();
  if (auto st = agents::LockWorktree(found->project.Path, found->record.WorktreePath, reason); !st) {
    return ReplyError(c, 500, "Failed to lock worktree: " + st.error().message());
  }
  return replySuccess(c, "Worktree locked");
}

base::Status WorktreeHandler::HandleUnlockWorktree(http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto found = loadRecorded(repo_, c, replied);
  if (!found) return replied;
  if (auto st = agents::UnlockWorktree(found->project.Path, found->record.WorktreePath); !st) {
    return ReplyError(c, 500, "Failed to unlock worktree: " + st.error().message());
  }
  return replySuccess(c, "Worktree unlocked");
}

void RegisterWorktree(http::RouteGroup& api, WorktreeHandler& h) {
  using C = http::Ctx;
  // Turns a member function into a route handler. The inner lambda copies the member pointer and
  // refers to the handler object itself, so the routes stay valid after `bind` goes out of scope.
  auto bind = [&h](base::Status (WorktreeHandler::*fn)(C&)) { return [&h, fn](C& c) { return (h.*fn)(c); }; };
  // Removing with force throws away what was not committed, so it takes a signed-in person;
  // without force git keeps a worktree with changes.
  auto forced_removal = [](C& c) -> base::Status {
    if (c.Query("force") != "true") return c.Next();
    // Check has already written the 403 when it refuses; returning its status without calling Next
    // keeps the removal from running.
    auto [allowed, status] = principal::Check(c, kDiscardWorktreeAction);
    if (!allowed) return status;
    return c.Next();
  };
  api.Get("/projects/:id/worktrees", bind(&WorktreeHandler::HandleListProjectWorktrees));
  api.Post("/projects/:id/worktrees", bind(&WorktreeHandler::HandleCreateWorktree));
  api.Post("/projects/:id/worktrees/prune", bind(&WorktreeHandler::HandlePruneWorktrees));
  // The guard must stand before the handler: the removal is reached only through its c.Next().
  api.Delete("/worktrees/:id", forced_removal, bind(&WorktreeHandler::HandleRemoveWorktree));
  api.Post("/worktrees/:id/lock", bind(&WorktreeHandler::HandleLockWorktree));
  api.Post("/worktrees/:id/unlock", bind(&WorktreeHandler::HandleUnlockWorktree));
}

}  // namespace rezaza::server::handlers
