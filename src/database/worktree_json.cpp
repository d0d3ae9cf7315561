/*
 * Turns a worktree record into the JSON object sent to the UI, writing the plain fields in every
 * case and leaving out the session, source branch and removal time when they are unset.
 */
#include "database/worktree.h"

#include "base/json_codec.h"

namespace rezaza::database {

void to_json(base::json::Value& j, const Worktree& w) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "id", w.ID);
  json::Put(j, "project_id", w.ProjectID);
  json::PutOmitEmpty(j, "session_id", w.SessionID);
  json::Put(j, "worktree_path", w.WorktreePath);
  json::Put(j, "branch_name", w.BranchName);
  json::PutOmitEmpty(j, "source_branch", w.SourceBranch);
  json::Put(j, "is_auto_created", w.IsAutoCreated);
  json::Put(j, "auto_cleanup", w.AutoCleanup);
  json::Put(j, "created_at", w.CreatedAt);
  json::PutOmitEmpty(j, "removed_at", w.RemovedAt);
}

}  // namespace rezaza::database
