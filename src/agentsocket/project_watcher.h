// Project git watchers: one per project id, polling the project's working folder and
// handing each changed status to the sessions that subscribed to the project. The manager
// keeps the table of watchers; a watcher lives while it has subscribers.
//
// Threads: safe from any thread. The manager's `mu_` guards its table and is held only for
// table work: a watcher is made (one git run) and stopped (a join) outside it.
// A watcher's `mu_` guards its subscriber table; subscribers are called from the watcher's
// polling task without any lock held. Subscribers are held weakly.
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

#include "base/result.h"
#include "base/task.h"
#include "git/git_status_subscriber.h"
#include "base/rw_mutex.h"

namespace rezaza::server::agents {

inline constexpr std::chrono::seconds kGitPollInterval{2};
// Each watcher is a polling task; a client cannot make more than this many.
inline constexpr std::size_t kMaxProjectWatchers = 64;

using GitStatusReader = std::function<base::Result<GitStatusData>(std::string_view folder)>;

class ProjectGitWatcher {
 public:
  // Reads the folder's status once and starts polling it every `interval`. Error: "not a
  // git repository: <folder>".
  static base::Result<std::unique_ptr<ProjectGitWatcher>> Start(std::string project_id, std::string folder,
                                                                GitStatusReader reader,
                                                                std::chrono::milliseconds interval);
  ~ProjectGitWatcher();  // Stop
  ProjectGitWatcher(const ProjectGitWatcher&) = delete;
  ProjectGitWatcher& operator=(const ProjectGitWatcher&) = delete;

  // Adds the subscriber under its GetID, replacing an entry of the same id; the count after.
  std::size_t Add(const std::shared_ptr<Subscriber>& subscriber);
  // Removes it; the number left.
  std::size_t Remove(const std::string& subscriber_id);
  std::size_t Count() const;
  const std::string& folder() const { return folder_; }
  // Stops polling and waits for the task. Idempotent.
  void Stop();

 private:
  ProjectGitWatcher(std::string project_id, std::string folder, GitStatusReader reader);
  void poll(const std::stop_token& stop, std::chrono::milliseconds interval);

  const std::string project_id_;
  const std::string folder_;
  const GitStatusReader reader_;
  std::optional<GitStatusData> last_;  // used by the polling task only (and before it starts)

  mutable std::mutex mu_;  // Guards subscribers_.
  std::map<std::string, std::weak_ptr<Subscriber>, std::less<>> subscribers_;

  base::Task task_;  // Last.
};

class ProjectWatcherManager {
 public:
  explicit ProjectWatcherManager(GitStatusReader reader, std::chrono::milliseconds interval = kGitPollInterval);
  ~ProjectWatcherManager();  // StopAll
  ProjectWatcherManager(const ProjectWatcherManager&) = delete;
  ProjectWatcherManager& operator=(const ProjectWatcherManager&) = delete;

  // Joins the project's watcher, making one for `working_dir` when the project has none.
  // Error: "failed to create project watcher for <project>: <cause>".
  base::Status SubscribeToProject(const std::string& project_id, const std::string& working_dir,
                                  const std::shared_ptr<Subscriber>& subscriber);
  // Leaves the project's watcher; a watcher left without subscribers is stopped and
  // removed. Nothing for a project without a watcher.
  void UnsubscribeFromProject(const std::string& project_id, const std::string& subscriber_id);
  // Stops every watcher.
  void StopAll();

  // The project's subscriber count, or none when it has no watcher; and its folder.
  std::optional<std::size_t> SubscriberCount(const std::string& project_id) const;
  std::optional<std::string> WatchedFolder(const std::string& project_id) const;

 private:
  const GitStatusReader reader_;
  const std::chrono::milliseconds interval_;
  mutable base::RWMutex mu_;  // Guards watchers_.
  std::map<std::string, std::unique_ptr<ProjectGitWatcher>, std::less<>> watchers_;
};

}  // namespace rezaza::server::agents
