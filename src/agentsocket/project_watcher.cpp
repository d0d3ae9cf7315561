#include "agentsocket/project_watcher.h"

#include <condition_variable>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/logger.h"

namespace rezaza::server::agents {

ProjectGitWatcher::ProjectGitWatcher(std::string project_id, std::string folder, GitStatusReader reader)
    : project_id_(std::move(project_id)), folder_(std::move(folder)), reader_(std::move(reader)) {}

base::Result<std::unique_ptr<ProjectGitWatcher>> ProjectGitWatcher::Start(std::string project_id, std::string folder,
                                                                          GitStatusReader reader,
                                                                          std::chrono::milliseconds interval) {
  auto first = reader(folder);
  if (!first) {
    if (first.error().message() == "not a git repository") return base::Errorf("not a git repository: {}", folder);
    return std::move(first).error();
  }
  std::unique_ptr<ProjectGitWatcher> w(new ProjectGitWatcher(std::move(project_id), std::move(folder), std::move(reader)));
  w->last_ = std::move(*first);
  ProjectGitWatcher* self = w.get();
  w->task_ = base::Task([self, interval](std::stop_token stop) { self->poll(stop, interval); });
  return w;
}

ProjectGitWatcher::~ProjectGitWatcher() { Stop(); }

void ProjectGitWatcher::Stop() { task_.Close(); }

std::size_t ProjectGitWatcher::Add(const std::shared_ptr<Subscriber>& subscriber) {
  std::lock_guard lock(mu_);
  subscribers_[subscriber->GetID()] = subscriber;
  return subscribers_.size();
}

std::size_t ProjectGitWatcher::Remove(const std::string& subscriber_id) {
  std::lock_guard lock(mu_);
  subscribers_.erase(subscriber_id);
  return subscribers_.size();
}

std::size_t ProjectGitWatcher::Count() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

void ProjectGitWatcher::poll(const std::stop_token& stop, std::chrono::milliseconds interval) {
  std::mutex m;
  std::condition_variable_any wake;
  for (;;) {
    {
      std::unique_lock wait(m);
      if (wake.wait_for(wait, stop, interval, [] { return false; }) || stop.stop_requested()) return;
    }
    auto status = reader_(folder_);
    if (!status) {
      logging::Debug("Git status of project {} failed: {}", project_id_, status.error());
      continue;
    }
    if (last_ && *last_ == *status) continue;
    last_ = *status;
    // A subscriber whose session has no WebSocket (or is gone) is dropped; the others are
    // called without the lock, since their delivery writes to a connection.
    std::vector<std::shared_ptr<Subscriber>> deliver;
    {
      std::lock_guard lock(mu_);
      for (auto it = subscribers_.begin(); it != subscribers_.end();) {
        std::shared_ptr<Subscriber> s = it->second.lock();
        if (!s || !s->IsWebSocketConnected()) {
          logging::Info("Removing disconnected subscriber {} from project {}", it->first, project_id_);
          it = subscribers_.erase(it);
          continue;
        }
        deliver.push_back(std::move(s));
        ++it;
      }
    }
    for (const std::shared_ptr<Subscriber>& s : deliver) s->OnGitStatusUpdate(*status);
  }
}

ProjectWatcherManager::ProjectWatcherManager(GitStatusReader reader, std::chrono::milliseconds interval)
    : reader_(std::move(reader)), interval_(interval) {}

ProjectWatcherManager::~ProjectWatcherManager() { StopAll(); }

base::Status ProjectWatcherManager::SubscribeToProject(const std::string& project_id, const std::string& working_dir,
                                                       const std::shared_ptr<Subscriber>& subscriber) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (auto it = watchers_.find(project_id); it != watchers_.end()) {
        const std::size_t total = it->second->Add(subscriber);
        logging::Info("✅ Subscriber {} subscribed to project {} (total: {})", subscriber->GetID(), project_id, total);
        return base::OkStatus();
      }
      if (watchers_.size() >= kMaxProjectWatchers) {
        return base::Errorf("failed to create project watcher for {}: too many watched projects (limit {})", project_id,
                            kMaxProjectWatchers);
      }
    }
    // The first status read runs git, so the watcher is made without the lock; a watcher
    // that another subscription made meanwhile wins and this one is dropped.
    auto made = ProjectGitWatcher::Start(project_id, working_dir, reader_, interval_);
    if (!made) return base::Wrap(made.error(), fmt::format("failed to create project watcher for {}", project_id));
    std::unique_ptr<ProjectGitWatcher> spare;
    {
      std::unique_lock lock(mu_);
      auto [it, added] = watchers_.try_emplace(project_id);
      if (added) {
        it->second = std::move(*made);
        logging::Info("🔭 Started project watcher for {} ({})", project_id, working_dir);
      } else {
        spare = std::move(*made);
      }
    }
    // Joined outside the lock; the loop then joins the winner.
  }
}

void ProjectWatcherManager::UnsubscribeFromProject(const std::string& project_id, const std::string& subscriber_id) {
  std::unique_ptr<ProjectGitWatcher> stopped;
  {
    std::unique_lock lock(mu_);
    auto it = watchers_.find(project_id);
    if (it == watchers_.end()) return;
    if (it->second->Remove(subscriber_id) > 0) return;
    logging::Info("🛑 Stopping project watcher for {} (no more subscribers)", project_id);
    stopped = std::move(it->second);
    watchers_.erase(it);
  }
  stopped.reset();  // joins the polling task, which may be writing to a connection
}

void ProjectWatcherManager::StopAll() {
  std::map<std::string, std::unique_ptr<ProjectGitWatcher>, std::less<>> all;
  {
    std::unique_lock lock(mu_);
    all.swap(watchers_);
  }
  all.clear();
}

std::optional<std::size_t> ProjectWatcherManager::SubscriberCount(const std::string& project_id) const {
  std::shared_lock lock(mu_);
  auto it = watchers_.find(project_id);
  if (it == watchers_.end()) return std::nullopt;
  return it->second->Count();
}

std::optional<std::string> ProjectWatcherManager::WatchedFolder(const std::string& project_id) const {
  std::shared_lock lock(mu_);
  auto it = watchers_.find(project_id);
  if (it == watchers_.end()) return std::nullopt;
  return it->second->folder();
}

}  // namespace rezaza::server::agents
