// The "/api/projects/:id/just" routes: a project's `just` recipes listed, one run with its
// arguments as a background job, the jobs of the process read, followed as an event stream,
// stopped and forgotten. `just` runs in the project's folder with an argument list (no shell
// in between), in a process group of its own, standard error joined to standard output.
// Running a recipe needs a signed-in user. Jobs are kept in memory only, until they are
// deleted or the handler closes.
//
// Threads: any number of requests may run at once. One reader-writer lock guards the job
// table and every field of every job; it is never held while a process runs, while a
// request waits or while an answer is written, and no other lock is taken under it. Each job
// runs on a task of its own, owned by the handler and joined by Close.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/result.h"
#include "base/rw_mutex.h"
#include "base/task.h"
#include "base/time_value.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"

namespace rezaza::database {
class Repository;
}

namespace rezaza::server::handlers {

inline constexpr std::size_t kJustMaxArgs = 20;
inline constexpr std::size_t kJustMaxArgBytes = 1024;
// One output line, its line feed included; the rest of a longer line is dropped.
inline constexpr std::size_t kJustLineMaxBytes = 1u << 20;
// The output a job keeps; past it the truncation note is added once and the rest dropped.
inline constexpr std::size_t kJustOutputMaxBytes = 16u << 20;
inline constexpr std::string_view kJustTruncatedNote = "\n--- output truncated ---\n";
inline constexpr std::string_view kJustStoppedNote = "\n--- Stopped by user ---";
// Jobs running at once; one more is refused until one ends.
inline constexpr std::size_t kJustMaxRunningJobs = 32;
// How often the event stream looks at its job.
inline constexpr std::chrono::milliseconds kJustStreamPoll{200};
// After a stop (or at Close) the group gets SIGTERM, then SIGKILL after this long.
inline constexpr std::chrono::seconds kJustStopGrace{2};
// After the group was killed, how long the output pipe may stay open (a child that left the
// group may hold it) before the runner stops reading.
inline constexpr std::chrono::seconds kJustPipeGrace{2};

struct JustJob {
  std::string id;
  std::string project_id;
  std::string recipe;
  std::vector<std::string> args;
  std::string status;  // "running", "completed" or "failed"
  int exit_code = 0;
  std::string output;
  base::Time started_at;
  base::Time finished_at;  // the zero time until the job ends
};

// The job's record in its documented key order; `args` left out when empty.
void to_json(nlohmann::ordered_json& j, const JustJob& job);

class JustfileHandler {
 public:
  explicit JustfileHandler(database::Repository& repo);
  // Close().
  ~JustfileHandler();
  JustfileHandler(const JustfileHandler&) = delete;
  JustfileHandler& operator=(const JustfileHandler&) = delete;

  // {recipes, has_justfile, parse_error when `just` could not list them}.
  base::Status HandleGetRecipes(platform::http::Ctx& c);
  // Checks the body, the recipe name and the arguments, starts the job and answers {job}
  // at once.
  base::Status HandleRunRecipe(platform::http::Ctx& c);
  // {jobs} of the path's project; null when there are none.
  base::Status HandleGetJobs(platform::http::Ctx& c);
  // The four below look the job up by its id alone, whatever project the path names.
  base::Status HandleGetJob(platform::http::Ctx& c);
  // Marks a running job "failed" with the stop note and answers it; its process group gets
  // SIGTERM and, after kJustStopGrace, SIGKILL. The record stays as answered.
  base::Status HandleStopJob(platform::http::Ctx& c);
  // Forgets the job; a running one goes on to its end unseen.
  base::Status HandleDeleteJob(platform::http::Ctx& c);
  // text/event-stream: the output as it grows (polled every kJustStreamPoll), then one
  // "done" event. Ends early when a write fails (the client went away) or the server shuts
  // down.
  base::Status HandleStreamJob(platform::http::Ctx& c);

  // Stops every running job's group (as a stop does) and joins the runner tasks; runs are
  // refused afterwards. Idempotent; call from the owner's thread.
  void Close();

 private:
  struct JobEntry;
  struct Runner;

  // The project's folder; fails as the repository does, or with "project has no path
  // configured".
  base::Result<std::string> getProjectPath(std::string_view project_id);
  // Runs the job to its end; the body of the job's task.
  void executeJob(const std::shared_ptr<JobEntry>& entry, const std::string& folder, const base::ContextPtr& stop);
  // With the write lock held: appends whole lines of output within kJustOutputMaxBytes.
  static void appendOutputLocked(JobEntry& entry, std::string_view lines);
  std::shared_ptr<JobEntry> findJob(std::string_view id);

  database::Repository& repo_;
  base::ContextPtr life_;  // ends at Close: every job's stop context is its child
  base::CancelFunc end_life_;

  base::RWMutex mu_;  // Guards the table and every field of every JobEntry.
  std::map<std::string, std::shared_ptr<JobEntry>> jobs_;

  std::mutex tasks_mu_;  // Guards everything below; taken before mu_, never under it.
  bool closed_ = false;
  std::list<Runner> runners_;  // Last: joined before the members the tasks use go away.
};

// Registers the seven routes on the "/api" group, the run behind the signed-in-user guard
// ("Running a just recipe"). `handler` must outlive the router.
void RegisterJustfile(platform::http::RouteGroup& api, JustfileHandler& handler);

}  // namespace rezaza::server::handlers
