// The tasks of one session automation (loop verifications and watchdogs, hand-offs): a
// bounded set of threads owned by the automation, each handed a context that Close ends,
// all joined by Close.
//
// Threads: Spawn and Close are safe from any thread; a task may call Spawn (not Close).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/task.h"

namespace rezaza::server::agents {

class AutomationTasks {
 public:
  // `limit` tasks run at most at once; `what` names them in the refusal's log line.
  AutomationTasks(std::size_t limit, std::string_view what);
  // Closes.
  ~AutomationTasks();
  AutomationTasks(const AutomationTasks&) = delete;
  AutomationTasks& operator=(const AutomationTasks&) = delete;

  // Runs `fn(life)` on a task of its own; `life` ends with Close. False (and `fn` dropped,
  // with a warning) once closed or while `limit` tasks run.
  bool Spawn(std::function<void(const base::ContextPtr& life)> fn);
  // The context every task gets.
  base::ContextPtr Life() const { return life_.first; }
  // Ends the tasks' context and joins every task. Idempotent.
  void Close();

 private:
  void reapLocked(std::vector<base::Task>& out);

  const std::size_t limit_;
  const std::string what_;
  const std::pair<base::ContextPtr, base::CancelFunc> life_ = base::WithCancel(base::Background());
  std::mutex mu_;  // Guards everything below.
  bool closed_ = false;
  std::uint64_t next_ = 0;
  std::vector<std::uint64_t> finished_;
  std::map<std::uint64_t, base::Task> tasks_;
};

}  // namespace rezaza::server::agents
