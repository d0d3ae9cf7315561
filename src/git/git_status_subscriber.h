// What a project git watcher hands its subscribers: the project's git status, and the
// interface a subscriber (a live agent session) implements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rezaza::server::agents {

// One file a branch changed against the branch it was made from.
struct BranchFileChange {
  std::string Path;    // "path": the new path of a rename
  std::string Status;  // "status": "added", "deleted", "renamed" or "modified"

  bool operator==(const BranchFileChange&) const = default;
};

// Where a session's agent works: the result of the workspace probe, stored as the session's
// `workspace` option (all keys written; JSON in the engine's session records).
struct SessionWorkspace {
  static constexpr std::string_view kJsonTypeName = "agents.SessionWorkspace";

  std::string WorkingDirectory;  // "working_directory"
  std::string WorktreePath;      // "worktree_path"
  std::string Branch;            // "branch"

  bool operator==(const SessionWorkspace&) const = default;
};

// The pull request of a branch, as `gh pr view --json number,title,url,state` reports it.
struct GitHubPRInfo {
  static constexpr std::string_view kJsonTypeName = "agents.GitHubPRInfo";

  std::int64_t Number = 0;  // "number"
  std::string Title;        // "title"
  std::string URL;          // "url"
  std::string State;        // "state": the word gh reports ("OPEN", "MERGED", ...)

  bool operator==(const GitHubPRInfo&) const = default;
};

// The status of one working tree (JSON in session_git_json.cpp).
struct GitStatusData {
  std::string WorkingDirectory;        // "working_directory": the tree's top level
  std::string WorktreePath;            // "worktree_path": the top level of a linked worktree
  std::string Branch;                  // "branch"
  std::int64_t Ahead = 0;              // "ahead"
  std::int64_t Behind = 0;             // "behind"
  std::vector<std::string> Staged;     // "staged": a path deleted in the index ends in " (deleted)"
  std::vector<std::string> Modified;   // "modified": changed in the working tree only
  std::vector<std::string> Untracked;  // "untracked"
  std::vector<std::string> Deleted;    // "deleted": deleted in the working tree only
  bool Clean = false;                  // "clean": all four lists empty
  std::optional<GitHubPRInfo> PR;             // "pr": the branch's pull request, or absent
  bool IsWorktree = false;                    // "is_worktree", omitempty
  std::string SourceBranch;                   // "source_branch", omitempty
  std::vector<BranchFileChange> BranchFiles;  // "branch_files", omitempty

  bool operator==(const GitStatusData&) const = default;
};

// Threads: a watcher calls these from its own task.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual std::string GetID() const = 0;
  virtual std::string GetProjectID() const = 0;
  virtual bool IsWebSocketConnected() const = 0;
  virtual void OnGitStatusUpdate(const GitStatusData& status) = 0;
};

}  // namespace rezaza::server::agents
