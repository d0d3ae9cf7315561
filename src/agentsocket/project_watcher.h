// Project git watchers: one per project id, polling the project's working folder and
// handing each changed status to the sessions that subscribed to the project. The manager
// keeps the table of watchers; a watcher lives while it has subscribers.
//
// Threads: safe from any thread. The manager's `mu_` guards its table and is held only for
// table work: a watcher is made (git runs) and stopped (a join) outside it. A watcher's
// `mu_` guards its subscriber table, `status_mu_` its last status; subscribers are called
// from the watcher's polling task without any lock held. Subscribers are held weakly. Lock
// order: the manager's `mu_`, then a watcher's `mu_`; the polling task takes the manager's
// lock only when a broadcast left its watcher without subscribers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "git/git_status_subscriber.h"
#include "base/rw_mutex.h"

namespace rezaza::server::agents {

inline constexpr std::chrono::seconds kGitPollInterval{2};
// Each watcher is a polling task; a client cannot make more than this many.
inline constexpr std::size_t kMaxProjectWatchers = 64;

using GitStatusReader = std::function<base::Result<GitStatusData>(std::string_view folder)>;

// How a watcher reads git; an empty member stands for the real one: IsGitRepository, the
// cached GetGitStatus for the first status, FetchGitStatus (never a stale cached value) for
// each poll.
struct GitStatusReaders {
  std::function<bool(std::string_view folder)> is_repository;
  GitStatusReader initial;
  GitStatusReader poll;
};

// Whether `now` differs from `last` in what a subscriber is shown: always with no last
// status; otherwise the branch, ahead, behind, clean, the four file lists (order counts),
// the pull request's presence, number and state, and the branch files' paths and statuses.
// The folders, the worktree fields and the pull request's title and URL are not compared.
bool GitStatusChanged(const std::optional<GitStatusData>& last, const GitStatusData& now);

class ProjectGitWatcher {
 public:
  // Called on the polling task when a broadcast left the watcher without subscribers; true
  // when the watcher was taken out of service, which ends the polling task.
  using EmptiedHook = std::function<bool(ProjectGitWatcher& watcher)>;

  // Checks that the folder is a git repository, reads its first status (a failed read
  // leaves it empty, so the first poll that succeeds is sent) and starts polling it every
  // `interval`. Error: "not a git repository: <folder>".
  static base::Result<std::unique_ptr<ProjectGitWatcher>> Start(std::string project_id, std::string folder,
                                                                const GitStatusReaders& readers,
                                                                std::chrono::milliseconds interval,
                                                                EmptiedHook on_emptied = nullptr);
  ~ProjectGitWatcher();  // Stop
  ProjectGitWatcher(const ProjectGitWatcher&) = delete;
  ProjectGitWatcher& operator=(const ProjectGitWatcher&) = delete;

  // Adds the subscriber under its GetID, replacing an entry of the same id; the count after.
  std::size_t Add(const std::shared_ptr<Subscriber>& subscriber);
  // Removes it (an absent id is fine); the number left.
  std::size_t Remove(const std::string& subscriber_id);
  std::size_t Count() const;
  const std::string& folder() const { return folder_; }
  const std::string& project_id() const { return project_id_; }
  // The status last read; none until a read succeeded.
  std::optional<GitStatusData> LastStatus() const;
  // Stops polling and waits for the task. Idempotent; never call it from a subscriber.
  void Stop();

 private:
  ProjectGitWatcher(std::string project_id, std::string folder, GitStatusReader poll, EmptiedHook on_emptied);
  void poll(const std::stop_token& stop, std::chrono::milliseconds interval);
  // Hands `status` to the connected subscribers and drops the others; true when none is left.
  bool broadcastUpdate(const GitStatusData& status);

  const std::string project_id_;
  const std::string folder_;
  const GitStatusReader poll_reader_;
  const EmptiedHook on_emptied_;

  mutable std::mutex status_mu_;  // Guards last_ and last_update_.
  std::optional<GitStatusData> last_;
  std::chrono::system_clock::time_point last_update_{};

  mutable std::mutex mu_;  // Guards subscribers_.
  std::map<std::string, std::weak_ptr<Subscriber>, std::less<>> subscribers_;

  base::Task task_;  // Last.
};

class ProjectWatcherManager {
 public:
  explicit ProjectWatcherManager(GitStatusReaders readers = {}, std::chrono::milliseconds interval = kGitPollInterval);
  // Polls with `poll` in place of FetchGitStatus.
  ProjectWatcherManager(GitStatusReader poll, std::chrono::milliseconds interval);
  ~ProjectWatcherManager();  // StopAll
  ProjectWatcherManager(const ProjectWatcherManager&) = delete;
  ProjectWatcherManager& operator=(const ProjectWatcherManager&) = delete;

  // Joins the project's watcher, making one for `working_dir` when the project has none (a
  // folder passed for a project that has a watcher is ignored). Errors: "failed to create
  // project watcher for <project>: <cause>", also past kMaxProjectWatchers.
  base::Status SubscribeToProject(const std::string& project_id, const std::string& working_dir,
                                  const std::shared_ptr<Subscriber>& subscriber);
  // Leaves the project's watcher; a watcher left without subscribers is stopped (its task
  // joined before this returns, so no subscriber of it hears anything after) and removed.
  // Nothing for a project without a watcher.
  void UnsubscribeFromProject(const std::string& project_id, const std::string& subscriber_id);
  // Stops every watcher.
  void StopAll();

  // The project's subscriber count, or none when it has no watcher; and its folder.
  std::optional<std::size_t> SubscriberCount(const std::string& project_id) const;
  std::optional<std::string> WatchedFolder(const std::string& project_id) const;

 private:
  // The polling task's hook: takes an emptied watcher out of the table (to be joined later).
  bool retire(ProjectGitWatcher& watcher);
  // Joins the watchers retired so far, outside the lock.
  void reapRetired();

  GitStatusReaders readers_;
  const std::chrono::milliseconds interval_;
  mutable base::RWMutex mu_;  // Guards watchers_ and retired_.
  std::map<std::string, std::unique_ptr<ProjectGitWatcher>, std::less<>> watchers_;
  // Watchers a broadcast left empty; their tasks have ended or are ending.
  std::vector<std::unique_ptr<ProjectGitWatcher>> retired_;
};

}  // namespace rezaza::server::agents
