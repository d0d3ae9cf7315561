/*
 * Keeps the latest sign-in flow of each runtime and drives it from start to end. Start checks the
 * request, cancels the earlier flow, stores a new FlowRun and hands it to the Claude or Codex
 * body, whose spawned task reports through update and finally end. Get, Cancel and SubmitCode look
 * the run up by runtime. mu_ guards the flow table, the worker list and the changing fields of a
 * run. Waiting for a flow, writing to the child and joining tasks happen without it, because the
 * tasks need the lock to finish.
 */
#include "agentruntime/login_manager.h"

#include <thread>

#include "agentruntime/cli_env.h"
#include "agentruntime/login_flow_run.h"
#include "agentruntime/probe_text.h"
#include "agentruntime/strings.h"
#include "base/crypto.h"

namespace rezaza::agentruntime {
namespace {

// How long Cancel waits for a flow to finish, and how often it looks.
constexpr auto kCancelWait = std::chrono::seconds(3);
constexpr auto kCancelPoll = std::chrono::milliseconds(25);
// Codes longer than this are refused.
constexpr std::size_t kMaxCodeBytes = 4096;
constexpr std::size_t kFlowIDBytes = 12;

}  // namespace

// The four final states. Once a flow is in one of them, update leaves it alone.
bool Done(std::string_view state) {
  return state == flow_state::kSucceeded || state == flow_state::kFailed || state == flow_state::kCancelled ||
         state == flow_state::kTimedOut;
}

base::Result<std::string> NewFlowID() { return base::RandomHex(kFlowIDBytes); }

LoginManager::LoginManager(LoginManagerOptions options) : options_(std::move(options)) {}

// The order matters: cancelling first lets the tasks return soon instead of at their timeout. The
// workers are moved out so that joining happens without mu_, which the tasks still take in update
// and end; joining under it would deadlock.
LoginManager::~LoginManager() {
  Close();
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  workers.clear();  // Joins each task.
}

// Runs fn on a task kept in workers_, first removing those that have finished so the list does not
// grow with every login. It takes mu_ itself, so callers must not hold it.
void LoginManager::spawn(std::function<void()> fn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::vector<Worker> done;
  std::lock_guard lock(mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished->load()) {
      done.push_back(std::move(*it));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  workers_.push_back(Worker{.finished = finished, .task = base::Task([fn = std::move(fn), finished] {
                                                    fn();
                                                    finished->store(true);
                                                  })});
  // `done` is destroyed after the lock is released (declared before it): joining a task
  // that has returned takes no time, but never happens under mu_.
}

// The single gate for changes to a published flow. A change that arrives after a final state is
// dropped, so late output cannot revive a finished login and the first ending wins. The change
// runs under mu_ and must not take it.
void LoginManager::update(FlowRun& run, const std::function<void(Flow&)>& change) {
  std::lock_guard lock(mu_);
  if (Done(run.flow.State)) return;
  change(run.flow);
  run.flow.UpdatedAt = base::Time::Now();
}

void LoginManager::end(FlowRun& run, bool signed_in, const std::string& text) {
  std::string cancel_by;
  {
    std::lock_guard lock(mu_);
    cancel_by = run.cancel_by;
  }
  // Err is read only once the context is done, and before the cancel below, so a deadline can
  // still be told from a cancellation.
  const bool expired = run.ctx->Done() && base::IsDeadlineExceeded(run.ctx->Err().error());
  update(run, [&](Flow& f) {
    // The order is the precedence: a login that succeeded just as the user cancelled it is
    // reported as signed in, and a cancellation wins over a timeout.
    if (signed_in) {
      f.State = std::string(flow_state::kSucceeded);
      f.Message = "Signed in.";
    } else if (cancel_by == "user") {
      f.State = std::string(flow_state::kCancelled);
      f.Message = "Login cancelled.";
    } else if (expired) {
      f.State = std::string(flow_state::kTimedOut);
      f.Message = "The login timed out. Start it again when you are ready.";
    } else {
      f.State = std::string(flow_state::kFailed);
      f.Message = text;
    }
  });
  // Frees what still hangs on the flow's context; the cached detection results are then dropped,
  // because the sign-in state may have changed.
  run.cancel();
  if (options_.detector) options_.detector->Invalidate();
}

// Refuses bad requests before touching the running flow, so an unknown mode or a missing program
// does not cancel a login in progress. An empty mode means "browser". The call can take a few
// seconds, as it waits for the earlier flow to end.
LoginManager::Started LoginManager::Start(std::string_view runtime, std::string_view mode_in) {
  if (!IsRuntime(runtime)) return {.status = base::Error(std::string(kErrUnknownRuntime))};
  const std::string mode = mode_in.empty() ? "browser" : std::string(mode_in);
  const bool mode_ok = runtime == kClaude ? (mode == "browser" || mode == "console")
                                          : (mode == "browser" || mode == "device");
  if (!mode_ok) return {.status = base::Error(std::string(kErrUnsupportedMode))};
  const std::string path = options_.detector ? options_.detector->Locate(runtime).path : std::string();
  if (path.empty()) return {.status = base::Error(std::string(kErrNotInstalled))};
  (void)Cancel(runtime);

  auto id = NewFlowID();
  if (!id) return {.status = id.error()};
  auto run = std::make_shared<FlowRun>();
  // Built on the background context, so the flow outlives the call that started it and ends by its
  // own timeout or a cancel.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), options_.timeout);
  run->ctx = ctx;
  run->cancel = cancel;
  const base::Time now = base::Time::Now();
  run->flow = Flow{.ID = *id,
                   .Runtime = std::string(runtime),
                   .Mode = mode,
                   .State = std::string(flow_state::kStarting),
                   .StartedAt = now,
                   .UpdatedAt = now,
                   .ExpiresAt = now.Add(std::chrono::duration_cast<base::Duration>(options_.timeout))};
  {
    // Stored before the login begins, so Get and Cancel can already reach a flow that is still
    // starting.
    std::lock_guard lock(mu_);
    flows_[std::string(runtime)] = run;
  }
  base::Status started = runtime == kClaude ? runClaude(run, path) : runCodex(run, path);
  if (!started) {
    run->cancel();
    update(*run, [&](Flow& f) {
      f.State = std::string(flow_state::kFailed);
      f.Message = "Could not start the login: " + ShortErr(started.error());
    });
  }
  // The copy is made under the lock because the spawned task may already be changing the flow.
  std::lock_guard lock(mu_);
  return {.flow = run->flow, .status = started};
}

std::optional<Flow> LoginManager::Get(std::string_view runtime) const {
  std::lock_guard lock(mu_);
  auto it = flows_.find(runtime);
  if (it == flows_.end()) return std::nullopt;
  return it->second->flow;
}

// Cancels the flow and waits up to 3 s for its task to record an ending. If the time runs out, the
// returned flow may still be unfinished. For a flow that has already ended, its state comes back
// unchanged.
std::optional<Flow> LoginManager::Cancel(std::string_view runtime) {
  std::shared_ptr<FlowRun> run;
  {
    std::lock_guard lock(mu_);
    auto it = flows_.find(runtime);
    if (it == flows_.end()) return std::nullopt;
    run = it->second;
    // Set before the context is cancelled, so that end finds the reason when the task wakes up.
    if (!Done(run->flow.State)) run->cancel_by = "user";
  }
  run->cancel();
  const auto give_up = base::Clock::now() + kCancelWait;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (Done(run->flow.State) || base::Clock::now() >= give_up) return run->flow;
    }
    // Sleeps with the lock released; end needs it to store the final state.
    std::this_thread::sleep_for(kCancelPoll);
  }
}

base::Status LoginManager::SubmitCode(std::string_view runtime, std::string_view code_in) {
  const std::string_view code = TrimSpace(code_in);
  // The code is sent as one line, so a line break inside it would split it in two. The length 3 is
  // given explicitly because the set holds a NUL, where a plain C string would stop.
  if (code.empty() || code.size() > kMaxCodeBytes || code.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::Error(std::string(kErrInvalidCode));
  }
  std::shared_ptr<FlowRun> run;
  std::shared_ptr<ClaudeProc> proc;
  {
    std::lock_guard lock(mu_);
    auto it = flows_.find(runtime);
    if (it == flows_.end() || Done(it->second->flow.State)) return base::Error(std::string(kErrNoLogin));
    run = it->second;
    // Codex flows have no process here, and a Claude flow takes a code only once its output has
    // asked for one; both cases lead to kErrNoCode.
    if (run->proc && run->flow.AcceptsCode) proc = run->proc;
  }
  if (!proc) return base::Error(std::string(kErrNoCode));
  std::string line(code);
  line += '\n';
  // Written outside the lock, as the write may block; the local reference keeps the process object
  // alive meanwhile.
  if (auto written = proc->WriteStdin(line); !written) return written;
  update(*run, [](Flow& f) { f.Message = "Code sent, finishing sign-in…"; });
  return base::OkStatus();
}

// Signals every stored flow to end but does not wait; the destructor does the joining. The cancel
// functions are copied out so that none of them runs under mu_.
void LoginManager::Close() {
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    for (const auto& [runtime, run] : flows_) cancels.push_back(run->cancel);
  }
  for (const auto& cancel : cancels) cancel();
}

std::unique_ptr<LoginManager> NewLoginManager(std::shared_ptr<Detector> detector, CodexAppLauncher launch) {
  LoginManagerOptions options{
      .detector = std::move(detector),
      .timeout = kLoginTimeout,
      .start_claude = StartClaudeLogin,
      .start_codex = [launch = std::move(launch)](const base::ContextPtr& ctx, const std::string& path) {
        return StartCodexApp(ctx, path, launch);
      },
  };
  return std::make_unique<LoginManager>(std::move(options));
}

}  // namespace rezaza::agentruntime
