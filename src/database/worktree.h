// The record of the worktree repository: one git worktree that the program made or tracks
// for a project and, optionally, an agent session. JSON keys as sent to the UI; times travel
// as RFC 3339 text.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time_value.h"

namespace rezaza::database {

// One row of `worktrees`.
struct Worktree {
  std::string ID;                           // "id": chosen by the caller (a random UUID)
  std::string ProjectID;                    // "project_id": the row goes with its project
  std::optional<std::string> SessionID;     // "session_id", omitempty
  std::string WorktreePath;                 // "worktree_path": unique
  std::string BranchName;                   // "branch_name"
  std::optional<std::string> SourceBranch;  // "source_branch", omitempty
  bool IsAutoCreated = false;               // "is_auto_created"
  bool AutoCleanup = false;                 // "auto_cleanup"
  base::Time CreatedAt;                     // "created_at": stamped by the database (UTC)
  std::optional<base::Time> RemovedAt;      // "removed_at", omitempty: set once removed

  bool operator==(const Worktree&) const = default;
};

// JSON form (worktree_json.cpp).
void to_json(base::json::Value& j, const Worktree& worktree);

}  // namespace rezaza::database
