// What a project git watcher hands its subscribers: the project's git status, and the
// interface a subscriber (a live agent session) implements.
#pragma once

#include <cstdint>
#include <string>

#include "sdk/claude/types/json_value.h"

namespace rezaza::server::agents {

struct GitStatusData {
  std::string WorkingDirectory;
  std::string WorktreePath;
  std::string Branch;
  std::int64_t Ahead = 0;
  std::int64_t Behind = 0;
  std::int64_t Staged = 0;
  std::int64_t Modified = 0;
  std::int64_t Untracked = 0;
  std::int64_t Deleted = 0;
  bool Clean = false;
  sdk::claude::types::JsonValue PullRequest;  // the branch's pull request, or absent
  bool IsWorktree = false;
  std::string SourceBranch;
  sdk::claude::types::JsonValue BranchFiles;  // files changed on the branch, or absent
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
