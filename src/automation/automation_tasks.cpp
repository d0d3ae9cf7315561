#include "automation/automation_tasks.h"

#include <string>
#include <utility>

#include "logging/logger.h"

namespace rezaza::server::agents {

AutomationTasks::AutomationTasks(std::size_t limit, std::string_view what) : limit_(limit), what_(what) {}

AutomationTasks::~AutomationTasks() { Close(); }

void AutomationTasks::reapLocked(std::vector<base::Task>& out) {
  for (std::uint64_t id : finished_) {
    if (auto it = tasks_.find(id); it != tasks_.end()) {
      out.push_back(std::move(it->second));
      tasks_.erase(it);
    }
  }
  finished_.clear();
}

bool AutomationTasks::Spawn(std::function<void(const base::ContextPtr& life)> fn) {
  std::vector<base::Task> done;  // joined outside the lock (they have finished)
  std::lock_guard lock(mu_);
  reapLocked(done);
  if (closed_) return false;
  if (tasks_.size() >= limit_) {
    logging::Warning("Too many {} running ({}), not starting another", what_, limit_);
    return false;
  }
  const std::uint64_t id = next_++;
  // The task records its end under mu_, which is held here until it is in the table.
  tasks_.emplace(id, base::Task([this, id, fn = std::move(fn)] {
                   fn(life_.first);
                   std::lock_guard done_lock(mu_);
                   finished_.push_back(id);
                 }));
  return true;
}

void AutomationTasks::Close() {
  life_.second();
  std::map<std::uint64_t, base::Task> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all = std::move(tasks_);
    tasks_.clear();
    finished_.clear();
  }
  all.clear();  // joins
}

}  // namespace rezaza::server::agents
