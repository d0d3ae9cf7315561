/*
 * Polls git for the watched projects and passes a changed status to the sessions subscribed to
 * them. A subscription finds or makes the project's watcher in the manager's table; the watcher's
 * task then waits an interval, reads the folder, compares the result with the last status and
 * hands a difference to its subscribers. An unsubscribe that empties a watcher removes it and
 * joins its task. A broadcast that empties one runs on that very task, which cannot join itself,
 * so the watcher is parked in `retired_` until a later subscribe, unsubscribe or StopAll joins it.
 */
#include "agentsocket/project_watcher.h"

#include <condition_variable>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/duration.h"
#include "git/session_git.h"
#include "logging/logger.h"

namespace rezaza::server::agents {

namespace {

// Runs in the manager's constructor and again in Start, so a watcher started without a manager
// gets the defaults too; members already set are kept.
GitStatusReaders withDefaults(GitStatusReaders r) {
  if (!r.is_repository) r.is_repository = IsGitRepository;
  if (!r.initial) r.initial = GetGitStatus;
  if (!r.poll) r.poll = FetchGitStatus;
  return r;
}

// With no pull request on either side the first test passes and `!a` makes them equal. One that
// appears, goes away, or keeps its number but changes state counts as different.
bool samePR(const std::optional<GitHubPRInfo>& a, const std::optional<GitHubPRInfo>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->Number == b->Number && a->State == b->State);
}

// Compares position by position, so the same files in another order count as a change: [a, b]
// against [b, a] is false.
bool sameBranchFiles(const std::vector<BranchFileChange>& a, const std::vector<BranchFileChange>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Path != b[i].Path || a[i].Status != b[i].Status) return false;
  }
  return true;
}

}  // namespace

bool GitStatusChanged(const std::optional<GitStatusData>& last, const GitStatusData& now) {
  if (!last) return true;
  const GitStatusData& was = *last;
  // One differing field is enough: Ahead going from 1 to 2 with all else equal is a change.
  return was.Branch != now.Branch || was.Ahead != now.Ahead || was.Behind != now.Behind || was.Clean != now.Clean ||
         was.Staged != now.Staged || was.Modified != now.Modified || was.Untracked != now.Untracked ||
         was.Deleted != now.Deleted || !samePR(was.PR, now.PR) || !sameBranchFiles(was.BranchFiles, now.BranchFiles);
}

// Starts no task; Start does that once the first status is stored.
ProjectGitWatcher::ProjectGitWatcher(std::string project_id, std::string folder, GitStatusReader poll,
                                     EmptiedHook on_emptied)
    : project_id_(std::move(project_id)),
      folder_(std::move(folder)),
      poll_reader_(std::move(poll)),
      on_emptied_(std::move(on_emptied)) {}

base::Result<std::unique_ptr<ProjectGitWatcher>> ProjectGitWatcher::Start(std::string project_id, std::string folder,
                                                                          const GitStatusReaders& given,
                                                                          std::chrono::milliseconds interval,
                                                                          EmptiedHook on_emptied) {
  const GitStatusReaders readers = withDefaults(given);
  if (!readers.is_repository(folder)) return base::Errorf("not a git repository: {}", folder);
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<ProjectGitWatcher> w(
      new ProjectGitWatcher(std::move(project_id), std::move(folder), readers.poll, std::move(on_emptied)));
  if (auto first = readers.initial(w->folder_); first.ok()) {
    logging::Debug("📊 Initial git status for project {}: branch={}, clean={}", w->project_id_, first->Branch,
                   first->Clean);
    // Written without `status_mu_`, which holds only because the polling task does not exist yet;
    // keep this ahead of the task's creation.
    w->last_ = std::move(*first);
    w->last_update_ = std::chrono::system_clock::now();
  }
  // The task keeps a raw pointer. It stays valid when the unique_ptr is moved, since the object
  // itself does not move, and the destructor joins the task before the members go.
  ProjectGitWatcher* self = w.get();
  w->task_ = base::Task([self, interval](std::stop_token stop) { self->poll(stop, interval); });
  logging::Info("🔍 Project git watcher STARTED for project {} in {} (polling every {})", w->project_id_, w->folder_,
                base::FormatDuration(interval));
  return w;
}

ProjectGitWatcher::~ProjectGitWatcher() { Stop(); }

void ProjectGitWatcher::Stop() {
  if (!task_.Joinable()) return;
  logging::Info("⏹️  Stopping git status monitor for project {}", project_id_);
  // The stop request wakes the wait in `poll`, so this takes as long as a read or broadcast in
  // progress, not a whole interval.
  task_.Close();
  logging::Debug("Git status monitor stopped for project {}", project_id_);
}

std::size_t ProjectGitWatcher::Add(const std::shared_ptr<Subscriber>& subscriber) {
  std::size_t total = 0;
  {
    std::lock_guard lock(mu_);
    // Stored as a weak pointer: subscribing does not keep a session alive, and a dead one is
    // dropped at the next broadcast.
    subscribers_[subscriber->GetID()] = subscriber;
    total = subscribers_.size();
  }
  logging::Info("📌 Subscriber {} subscribed to project {} (total: {})", subscriber->GetID(), project_id_, total);
  return total;
}

std::size_t ProjectGitWatcher::Remove(const std::string& subscriber_id) {
  std::size_t remaining = 0;
  {
    std::lock_guard lock(mu_);
    subscribers_.erase(subscriber_id);
    // Counted under the same lock as the erase, so the number matches the table at that moment.
    remaining = subscribers_.size();
  }
  logging::Info("📌 Subscriber {} unsubscribed from project {} (remaining: {})", subscriber_id, project_id_, remaining);
  return remaining;
}

std::size_t ProjectGitWatcher::Count() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

std::optional<GitStatusData> ProjectGitWatcher::LastStatus() const {
  std::lock_guard lock(status_mu_);
  return last_;
}

// With A connected and B gone, A is called, B is removed, one subscriber is left and the result is
// false.
bool ProjectGitWatcher::broadcastUpdate(const GitStatusData& status) {
  std::vector<std::pair<std::string, std::weak_ptr<Subscriber>>> copy;
  {
    std::lock_guard lock(mu_);
    copy.assign(subscribers_.begin(), subscribers_.end());
  }
  bool dropped = false;
  // Called without the lock, since a delivery writes to a connection.
  for (const auto& [id, weak] : copy) {
    // The shared pointer keeps the subscriber alive during its call, even if its session ends
    // meanwhile.
    std::shared_ptr<Subscriber> s = weak.lock();
    if (s && s->IsWebSocketConnected()) {
      s->OnGitStatusUpdate(status);
      continue;
    }
    dropped = true;
    (void)Remove(id);
  }
  // Both tests matter. A watcher just made has no subscriber until its maker adds one, and one
  // emptied by an unsubscribe is removed by that call; neither had an entry dropped here, so
  // neither is reported as emptied.
  return dropped && Count() == 0;
}

// Waits before the first read, because Start has just taken one.
void ProjectGitWatcher::poll(const std::stop_token& stop, std::chrono::milliseconds interval) {
  std::mutex m;
  std::condition_variable_any wake;
  for (;;) {
    {
      // The predicate is constantly false, so `wait_for` returns false after a timeout and after a
      // stop alike; `stop_requested` is what tells them apart. The mutex and condition are local
      // and nothing notifies them: they only make the sleep interruptible.
      std::unique_lock wait(m);
      if (wake.wait_for(wait, stop, interval, [] { return false; }) || stop.stop_requested()) break;
    }
    auto status = poll_reader_(folder_);
    if (!status) {
      // `last_` is left alone, so the next good read is compared with the last good one and a
      // change made during the failures is still sent.
      logging::Warning("Failed to get git status for project watcher: {}", status.error().message());
      continue;
    }
    bool changed = false;
    {
      std::lock_guard lock(status_mu_);
      changed = GitStatusChanged(last_, *status);
      // Stored even when nothing counts as changed, so LastStatus also has the current values of
      // the fields that are not compared.
      last_ = *status;
      last_update_ = std::chrono::system_clock::now();
    }
    if (!changed) {
      logging::Debug("Git status unchanged for project {}", project_id_);
      continue;
    }
    logging::Info("✅ Git status CHANGED for project {}: branch={}, clean={}", project_id_, status->Branch,
                  status->Clean);
    logging::Info("📤 Broadcasting git status update for project {} (subscribers={})", project_id_, Count());
    // A watcher whose subscribers all went away stops polling: the manager takes it out.
    if (broadcastUpdate(*status) && on_emptied_ && on_emptied_(*this)) return;
  }
  logging::Debug("Git watcher context cancelled for project {}", project_id_);
}

ProjectWatcherManager::ProjectWatcherManager(GitStatusReaders readers, std::chrono::milliseconds interval)
    : readers_(withDefaults(std::move(readers))), interval_(interval) {}

ProjectWatcherManager::ProjectWatcherManager(GitStatusReader poll, std::chrono::milliseconds interval)
    : ProjectWatcherManager(GitStatusReaders{.poll = std::move(poll)}, interval) {}

ProjectWatcherManager::~ProjectWatcherManager() { StopAll(); }

bool ProjectWatcherManager::retire(ProjectGitWatcher& watcher) {
  // Between the broadcast and this lock an unsubscribe or StopAll may have taken the watcher out,
  // and a new one may stand under the same id; hence the pointer comparison below. False sends the
  // task back to its loop, where a stop request ends it.
  std::unique_lock lock(mu_);
  auto it = watchers_.find(watcher.project_id());
  // A subscription that came in since the broadcast keeps the watcher.
  if (it == watchers_.end() || it->second.get() != &watcher || watcher.Count() > 0) return false;
  logging::Info("🛑 Stopping project watcher for {} (no more subscribers)", watcher.project_id());
  // Moved, not destroyed: this runs on the watcher's own task, and its destructor would have that
  // task wait for itself.
  retired_.push_back(std::move(it->second));
  watchers_.erase(it);
  return true;
}

void ProjectWatcherManager::reapRetired() {
  std::vector<std::unique_ptr<ProjectGitWatcher>> done;
  {
    std::unique_lock lock(mu_);
    // Swapped out so that the joins below do not hold up other users of the table.
    done.swap(retired_);
  }
  done.clear();  // joins tasks that have ended or are about to
}

base::Status ProjectWatcherManager::SubscribeToProject(const std::string& project_id, const std::string& working_dir,
                                                       const std::shared_ptr<Subscriber>& subscriber) {
  reapRetired();
  // A new watcher is put in the table without a subscriber, and the next pass finds it and adds
  // one. If an unsubscribe removed it in between, that pass makes another.
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (auto it = watchers_.find(project_id); it != watchers_.end()) {
        logging::Debug("♻️  Reusing existing project watcher for project {} ({} existing subscribers)", project_id,
                       it->second->Count());
        // Added while the manager's lock is held, so the watcher cannot be retired or removed
        // between being found and being joined.
        const std::size_t total = it->second->Add(subscriber);
        logging::Info("✅ Subscriber {} subscribed to project {} (total: {})", subscriber->GetID(), project_id, total);
        return base::OkStatus();
      }
      // Reached only when the project has no watcher, so joining an existing one works even with
      // the table full.
      if (watchers_.size() >= kMaxProjectWatchers) {
        return base::Errorf("failed to create project watcher for {}: too many watched projects (limit {})", project_id,
                            kMaxProjectWatchers);
      }
    }
    // The first status read runs git, so the watcher is made without the lock; a watcher
    // that another subscription made meanwhile wins and this one is dropped.
    auto made = ProjectGitWatcher::Start(project_id, working_dir, readers_, interval_,
                                         [this](ProjectGitWatcher& w) { return retire(w); });
    if (!made) return base::Wrap(made.error(), fmt::format("failed to create project watcher for {}", project_id));
    // Declared outside the locked scope so that a losing watcher is destroyed after the lock is
    // released.
    std::unique_ptr<ProjectGitWatcher> spare;
    {
      std::unique_lock lock(mu_);
      // Inserts a null pointer for a new id; it is filled under the same lock, so other users of
      // the table do not meet the null.
      auto [it, added] = watchers_.try_emplace(project_id);
      if (added) {
        it->second = std::move(*made);
        logging::Info("✨ Created new project watcher for project {} (working dir: {})", project_id, working_dir);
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
    // Removal and erase share one hold of the lock, so no subscription can slip in between. With
    // two subscribers the first call leaves 1 and the watcher stays; the second leaves 0 and takes
    // it out.
    std::unique_lock lock(mu_);
    auto it = watchers_.find(project_id);
    if (it == watchers_.end()) {
      logging::Debug("UnsubscribeFromProject: no watcher for project {} (already cleaned up)", project_id);
    } else if (it->second->Remove(subscriber_id) == 0) {
      logging::Info("🛑 Stopping project watcher for {} (no more subscribers)", project_id);
      stopped = std::move(it->second);
      watchers_.erase(it);
    }
  }
  // Must stay outside the lock: the polling task may be waiting for `mu_` in `retire`, and joining
  // it with the lock held would never finish.
  stopped.reset();  // joins the polling task, which may be writing to a connection
  reapRetired();
}

void ProjectWatcherManager::StopAll() {
  std::map<std::string, std::unique_ptr<ProjectGitWatcher>, std::less<>> all;
  {
    std::unique_lock lock(mu_);
    // Once the table is swapped out, a task that reaches `retire` finds no entry and returns
    // false, so its watcher is not also put in `retired_`.
    all.swap(watchers_);
  }
  all.clear();
  reapRetired();
}

// Zero is possible and differs from none: a watcher just made has no subscriber until its maker's
// next pass.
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
  // Returned as a copy, since the watcher may be destroyed once the lock is released.
  return it->second->folder();
}

}  // namespace rezaza::server::agents
