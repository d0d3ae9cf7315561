/*
 * Serves a project's `just` routes: lists recipes, starts one as a background job and lets callers
 * read, follow, stop or delete jobs. HandleRunRecipe checks the request, puts a JobEntry into
 * jobs_ and hands the same entry to a task that runs executeJob, so the answer goes out while the
 * recipe runs. The other handlers meet that task through the shared entry, whose fields are read
 * and written under mu_. tasks_mu_ separately guards the list of tasks and the closed flag. Close
 * cancels the context that all jobs descend from and then joins the tasks.
 */
#include "server/handlers/justfile_handler.h"

#include <algorithm>
#include <atomic>
#include <shared_mutex>

#include "base/json_codec.h"
#include "base/uuid.h"
#include "database/repository.h"
#include "platform/http/sse.h"
#include "server/handlers/just_job.h"
#include "server/handlers/just_recipes.h"
#include "server/handlers/replies.h"
#include "server/principal/principal.h"

namespace rezaza::server::handlers {
namespace {
namespace http = platform::http;
namespace json = base::json;
}  // namespace

// The flag is shared with the task's lambda, which sets it as its last step. HandleRunRecipe can
// thus pick out ended tasks without waiting on running ones.
struct JustfileHandler::Runner {
  std::shared_ptr<std::atomic<bool>> done;
  base::Task task;
};

namespace {

constexpr std::string_view kJustAction = "Running a just recipe";
// Matters even though no shell starts `just`: `just` can paste arguments into recipe lines, and
// those lines go to a shell. A plain space is not in the set, so "two words" passes while "a;b" is
// refused.
constexpr std::string_view kJustRefusedArgChars = "`$|;&><\\'\"\n\r\t@!#~{}";
constexpr std::string_view kJustBadName =
    "invalid recipe name: only alphanumeric characters, hyphens, and underscores are allowed";

struct JustRunRequest {
  static constexpr std::string_view kJsonTypeName = "handlers.RunRecipeRequest";
  std::string recipe;
  std::vector<std::string> args;
};
void DecodeJson(json::ObjectDecoder& d, JustRunRequest& r) { d.Field("recipe", r.recipe).Field("args", r.args); }

// ASCII letters, digits, "-" and "_", and no leading "-": `just` would take such a name as
// one of its own options (--init, --fmt and --edit write files or start an editor).
bool validJustRecipeName(std::string_view name) {
  if (name.starts_with('-')) return false;
  // all_of is true for an empty name, so the caller has to refuse that case first, as
  // HandleRunRecipe does.
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
  });
}

// The first argument check that fails, or "".
std::string_view justArgumentError(const std::vector<std::string>& args) {
  // Exactly 20 arguments pass and 21 do not. The returned views point at string literals, so they
  // stay valid after the call.
  if (args.size() > kJustMaxArgs) return "too many arguments (max 20)";
  for (const std::string& arg : args) {
    // Counts bytes, not characters: 600 two-byte characters make 1200 bytes and are refused.
    if (arg.size() > kJustMaxArgBytes) return "argument too long (max 1024 chars)";
    if (arg.find_first_of(kJustRefusedArgChars) != std::string::npos) {
      return "invalid argument: shell metacharacters are not allowed";
    }
    // Also refuses negative numbers such as "-5", while "x-5" and an empty argument pass.
    if (arg.starts_with('-')) return "invalid argument: flags are not allowed as recipe arguments";
  }
  return {};
}

// Reads the job without a lock, so callers pass a copy they took under mu_ or before the job was
// shared.
json::Value justJobBody(const JustJob& job) {
  json::Value body = json::Value::object();
  body["job"] = job;
  return body;
}

// JSON escapes line feeds inside strings, so output of many lines still fits in one event's data.
base::Status sendJustEvent(http::Ctx& c, const json::Value& event) {
  return http::SendSse(c, {.data = json::Dump(event)});
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const JustJob& job) {
  // ordered_json keeps insertion order, so the order of the calls below is the key order of the
  // answer.
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", job.id);
  json::Put(j, "project_id", job.project_id);
  json::Put(j, "recipe", job.recipe);
  json::PutOmitEmpty(j, "args", job.args);
  json::Put(j, "status", job.status);
  json::Put(j, "exit_code", job.exit_code);
  json::Put(j, "output", job.output);
  json::Put(j, "started_at", job.started_at);
  json::Put(j, "finished_at", job.finished_at);
}

JustfileHandler::JustfileHandler(database::Repository& repo) : repo_(repo) {
  // The root context belongs to the handler and not to a request, because a job goes on after the
  // request that started it was answered.
  auto [life, end] = base::WithCancel(base::Background());
  life_ = std::move(life);
  end_life_ = end;
}

JustfileHandler::~JustfileHandler() { Close(); }

void JustfileHandler::Close() {
  std::list<Runner> runners;
  {
    std::lock_guard lock(tasks_mu_);
    // Set under the same lock that HandleRunRecipe holds while it adds a runner. A run is
    // therefore either in the list taken here and joined below, or it sees the flag and is
    // refused.
    closed_ = true;
    runners.swap(runners_);
  }
  // Has to come before the joins, which would otherwise wait for each recipe to end by itself.
  // Both happen with tasks_mu_ released, and a second Close finds an empty list.
  end_life_();
  for (Runner& r : runners) r.task.Join();
}

base::Result<std::string> JustfileHandler::getProjectPath(std::string_view project_id) {
  auto project = repo_.Project.GetProject(project_id);
  if (!project.ok()) return project.error();
  if (project->Path.empty()) return base::Errorf("project has no path configured");
  return project->Path;
}

// The shared pointer keeps the entry alive if the job is deleted meanwhile, but its fields may
// still be read only under mu_.
std::shared_ptr<JustfileHandler::JobEntry> JustfileHandler::findJob(std::string_view id) {
  std::shared_lock lock(mu_);
  const auto it = jobs_.find(std::string(id));
  return it == jobs_.end() ? nullptr : it->second;
}

base::Status JustfileHandler::HandleGetRecipes(http::Ctx& c) {
  const std::string_view project_id = c.Param("id");
  if (project_id.empty()) return ReplyError(c, 400, "project ID is required");
  auto folder = getProjectPath(project_id);
  if (!folder.ok()) return ReplyError(c, 404, "project not found");
  json::Value body = json::Value::object();
  // `just` also searches parent folders. Without this check a folder with no justfile of its own
  // could list its parent's recipes.
  if (findJustfile(*folder).empty()) {
    body["recipes"] = json::Value::array();
    body["has_justfile"] = false;
    return ReplyJSON(c, 200, body);
  }
  auto recipes = parseJustRecipes(*folder);
  // A listing failure is still a 200: the client learns that a justfile exists and why it could
  // not be read.
  if (!recipes.ok()) {
    body["recipes"] = json::Value::array();
    body["has_justfile"] = true;
    body["parse_error"] = recipes.error().message();
    return ReplyJSON(c, 200, body);
  }
  // A justfile without recipes answers null, as an empty list is written elsewhere.
  body["recipes"] = recipes->empty() ? json::Value(nullptr) : json::Value(*recipes);
  body["has_justfile"] = true;
  return ReplyJSON(c, 200, body);
}

base::Status JustfileHandler::HandleRunRecipe(http::Ctx& c) {
  const std::string project_id(c.Param("id"));
  if (project_id.empty()) return ReplyError(c, 400, "project ID is required");
  auto folder = getProjectPath(project_id);
  if (!folder.ok()) return ReplyError(c, 404, "project not found");
  auto req = json::DecodeText<JustRunRequest>(c.Body());
  if (!req.ok()) return ReplyError(c, 400, "invalid request body");
  if (req->recipe.empty()) return ReplyError(c, 400, "recipe name is required");
  if (!validJustRecipeName(req->recipe)) return ReplyError(c, 400, kJustBadName);
  // An unknown name is refused here only when the listing worked. If it failed, the run goes ahead
  // and `just` itself decides about the name.
  if (auto recipes = parseJustRecipes(*folder); recipes.ok()) {
    const bool known = std::any_of(recipes->begin(), recipes->end(),
                                   [&](const JustRecipe& r) { return r.name == req->recipe; });
    if (!known) return ReplyError(c, 400, "recipe not found in justfile");
  }
  if (std::string_view err = justArgumentError(req->args); !err.empty()) return ReplyError(c, 400, err);

  auto entry = std::make_shared<JobEntry>();
  entry->job = JustJob{.id = base::NewUUID(),
                       .project_id = project_id,
                       .recipe = std::move(req->recipe),
                       .args = std::move(req->args),
                       .status = "running",
                       .exit_code = 0,
                       .output = {},
                       .started_at = base::Time::Now(),
                       .finished_at = {}};
  // Copied before the task exists, so no lock is needed and the answer says "running" even if the
  // recipe ends at once.
  const JustJob snapshot = entry->job;
  {
    // Held from the clean-up to the push, so that two requests cannot both take the last free
    // place.
    std::lock_guard tasks(tasks_mu_);
    // Ended tasks leave the list before the limit is tested: with 32 listed and 2 done, 30 remain
    // and this run is accepted. Join is brief here, as a set flag means the task has finished its
    // work.
    runners_.remove_if([](Runner& r) {
      if (!r.done->load()) return false;
      r.task.Join();
      return true;
    });
    if (closed_) return ReplyError(c, 503, "server is shutting down");
    if (runners_.size() >= kJustMaxRunningJobs) return ReplyError(c, 429, "too many just jobs running (max 32)");
    // A child of life_: a stop request cancels this job alone, Close cancels them all.
    auto [stop, stop_job] = base::WithCancel(life_);
    entry->stop = stop_job;
    {
      std::unique_lock lock(mu_);
      // The entry becomes visible only now, after its stop function is set and the refusals above
      // are past, so a refused run leaves no record.
      jobs_[snapshot.id] = entry;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The task holds its own reference to the entry, so deleting the job does not free it under
    // the runner. The bare `this` stays valid because Close joins the task before the members go
    // away.
    runners_.push_back(Runner{
        .done = done,
        .task = base::Task([this, entry, dir = std::move(*folder), stop = std::move(stop), done] {
          executeJob(entry, dir, stop);
          done->store(true);
        })});
  }
  return ReplyJSON(c, 200, justJobBody(snapshot));
}

base::Status JustfileHandler::HandleGetJobs(http::Ctx& c) {
  const std::string_view project_id = c.Param("id");
  std::vector<JustJob> jobs;
  {
    std::shared_lock lock(mu_);
    // Copies under the lock and builds the JSON after it. The jobs come in the map's order, by id
    // and not by start time.
    for (const auto& [id, entry] : jobs_) {
      if (entry->job.project_id == project_id) jobs.push_back(entry->job);
    }
  }
  json::Value body = json::Value::object();
  body["jobs"] = jobs.empty() ? json::Value(nullptr) : json::Value(jobs);
  return ReplyJSON(c, 200, body);
}

base::Status JustfileHandler::HandleGetJob(http::Ctx& c) {
  std::shared_ptr<JobEntry> entry = findJob(c.Param("jobId"));
  if (entry == nullptr) return ReplyError(c, 404, "job not found");
  JustJob snapshot;
  {
    std::shared_lock lock(mu_);
    snapshot = entry->job;
  }
  return ReplyJSON(c, 200, justJobBody(snapshot));
}

base::Status JustfileHandler::HandleStopJob(http::Ctx& c) {
  const std::string id(c.Param("jobId"));
  JustJob snapshot;
  base::CancelFunc stop;
  {
    std::unique_lock lock(mu_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return ReplyError(c, 404, "job not found");
    JustJob& job = it->second->job;
    // Test and change share one write lock, so of two stop requests the second gets the 400 and
    // the note is added once.
    if (job.status != "running") return ReplyError(c, 400, "job is not running");
    job.status = "failed";
    job.finished_at = base::Time::Now();
    job.output.append(kJustStoppedNote);
    snapshot = job;
    stop = it->second->stop;
  }
  // Called with mu_ released, since the runner it wakes needs that lock to touch the job.
  stop();
  return ReplyJSON(c, 200, justJobBody(snapshot));
}

base::Status JustfileHandler::HandleDeleteJob(http::Ctx& c) {
  {
    std::unique_lock lock(mu_);
    // Drops the table's reference only. A running job can no longer be stopped by id, yet it
    // counts towards the 32 until it ends, and open streams keep following it.
    if (jobs_.erase(std::string(c.Param("jobId"))) == 0) return ReplyError(c, 404, "job not found");
  }
  json::Value body = json::Value::object();
  body["message"] = "job deleted successfully";
  return ReplyJSON(c, 200, body);
}

base::Status JustfileHandler::HandleStreamJob(http::Ctx& c) {
  std::shared_ptr<JobEntry> entry = findJob(c.Param("jobId"));
  if (entry == nullptr) return ReplyError(c, 404, "job not found");
  c.Set("Connection", "keep-alive");
  RZ_TRY(http::StartSse(c));
  // Bytes already sent, which works as an offset because output only grows: with 10 sent and 25
  // stored, the next event carries the last 15. Each stream starts at 0, so a late client gets all
  // the kept output.
  std::size_t sent = 0;
  for (;;) {
    std::string fresh;
    std::string status;
    int exit_code = 0;
    {
      // Output and status are read together, so once the status is no longer "running" the text
      // taken here includes the end of the output and goes out before "done".
      std::shared_lock lock(mu_);
      const JustJob& job = entry->job;
      if (job.output.size() > sent) fresh = job.output.substr(sent);
      status = job.status;
      exit_code = job.exit_code;
    }
    if (!fresh.empty()) {
      sent += fresh.size();
      json::Value event = json::Value::object();
      event["data"] = std::move(fresh);
      event["status"] = status;
      event["type"] = "output";
      // A failed write means the client went away: nothing is left to follow for.
      if (base::Status st = sendJustEvent(c, event); !st.ok()) return base::OkStatus();
    }
    if (status != "running") {
      json::Value done = json::Value::object();
      done["exit_code"] = exit_code;
      done["status"] = status;
      done["type"] = "done";
      (void)sendJustEvent(c, done);
      return base::OkStatus();
    }
    // Waits without the lock. When the request's context ends first, the stream closes with no
    // "done" event.
    if (c.Context()->WaitFor(kJustStreamPoll)) return base::OkStatus();
  }
}

void RegisterJustfile(http::RouteGroup& api, JustfileHandler& h) {
  http::RouteGroup g = api.Group("/projects/:id/just");
  g.Get("/recipes", [&h](http::Ctx& c) { return h.HandleGetRecipes(c); });
  // The guard stands in front of the handler, so a caller it turns away starts no child process.
  g.Post("/run", principal::RequireUser(std::string(kJustAction)), [&h](http::Ctx& c) { return h.HandleRunRecipe(c); });
  g.Get("/jobs", [&h](http::Ctx& c) { return h.HandleGetJobs(c); });
  g.Get("/jobs/:jobId", [&h](http::Ctx& c) { return h.HandleGetJob(c); });
  g.Post("/jobs/:jobId/stop", [&h](http::Ctx& c) { return h.HandleStopJob(c); });
  g.Delete("/jobs/:jobId", [&h](http::Ctx& c) { return h.HandleDeleteJob(c); });
  g.Get("/jobs/:jobId/stream", [&h](http::Ctx& c) { return h.HandleStreamJob(c); });
}

}  // namespace rezaza::server::handlers
