/*
 * Finds the Claude and Codex executables, probes both programs and caches the pair of results.
 * Check serves the cache, starts a run through checkAll, or waits for the run in flight; checkAll
 * runs the two probes side by side, and these rely on Locate and run. The cached results, their
 * time and the flight are touched under mu_, while the probes run without it, so a slow child
 * process does not hold up Invalidate or a caller the cache can serve.
 */
#include "agentruntime/detector.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "agentruntime/cli_env.h"
#include "installer/npm_prefix.h"
#include "base/files.h"
#include "base/glob.h"
#include "base/select.h"
#include "base/task.h"

namespace rezaza::agentruntime {

// The run in flight: its signal is a context that the run cancels when it has stored its
// results, so that waiters can wait on it and on their own context together.
struct Detector::Flight {
  Flight() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    done = std::move(ctx);
    raise = cancel;
  }
  base::ContextPtr done;
  base::CancelFunc raise;
};

Detector::Detector(DetectorOptions options) : options_(std::move(options)) {}
Detector::~Detector() = default;

std::vector<Status> Detector::Check(const base::ContextPtr& ctx, bool force) {
  for (;;) {
    std::unique_lock lock(mu_);
    // The age must be strictly below the TTL: with 20 s, results 19 s old are served and results
    // exactly 20 s old lead to a new run.
    if (!force && cached_at_ && base::Clock::now() - *cached_at_ < options_.ttl) return cached_;
    if (!inflight_) {
      auto flight = std::make_shared<Flight>();
      // Published before the lock is released, so a second caller finds this flight and waits
      // instead of starting its own probes.
      inflight_ = flight;
      lock.unlock();
      std::vector<Status> results = checkAll();
      lock.lock();
      cached_ = results;
      cached_at_ = base::Clock::now();
      inflight_.reset();
      lock.unlock();
      // Raised only after the results are stored and the flight is cleared: a woken waiter loops
      // back and must find the fresh cache, not the flight that has just ended.
      flight->raise();
      return results;
    }
    std::shared_ptr<Flight> flight = inflight_;
    lock.unlock();
    base::Select select;
    const int ran = select.Done(flight->done);
    select.Done(ctx);
    // Any other index means the caller's own context ended first; it gets whatever is stored,
    // while the run goes on for the others.
    if (select.Wait() != ran) {
      std::lock_guard relock(mu_);
      return cached_;
    }
    // A forced call that waited for someone else's run takes that run's results.
    force = false;
  }
}

void Detector::Invalidate() {
  std::lock_guard lock(mu_);
  // Only the time is cleared. The old results stay, so a waiter that gives up still has something
  // to return.
  cached_at_.reset();
}

std::vector<Status> Detector::checkAll() const {
  // Detached from every caller: a caller that gives up does not cut the run short for the
  // others waiting on it.
  const base::ContextPtr ctx = base::Background();
  std::vector<Status> results(2);
  {
    // The task is joined when this block ends, so both entries are filled before the return. Each
    // probe writes its own element of the presized vector, which is why no lock is needed.
    base::Task codex([&] { results[1] = CheckCodex(ctx); });
    results[0] = CheckClaude(ctx);
  }
  return results;
}

std::chrono::milliseconds Detector::probeTimeout() const {
  return options_.timeout > std::chrono::milliseconds::zero() ? options_.timeout
                                                              : std::chrono::milliseconds(kProbeTimeout);
}

RunResult Detector::run(const base::ContextPtr& ctx, const std::string& program,
                        const std::vector<std::string>& args) const {
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, probeTimeout());
  RunResult result = options_.runner->Run(probe_ctx, program, args);
  cancel();
  return result;
}

std::vector<std::string> Detector::commonPlaces(std::string_view id) const {
  const std::string home = options_.home ? options_.home() : std::string();
  const std::string n(id);
  auto inHome = [&](std::string_view rel) { return base::JoinPath(home, rel); };
  std::vector<std::string> places = {
      "/opt/homebrew/bin/" + n,           "/usr/local/bin/" + n,
      inHome(".local/bin/" + n),          inHome(".bun/bin/" + n),
      inHome(".volta/bin/" + n),          inHome(".npm-global/bin/" + n),
      inHome("Library/pnpm/" + n),        inHome(".local/share/pnpm/" + n),
  };
  // Where npm puts global commands on Linux when the user moved its prefix, and the
  // system's own folder of packaged programs.
  if (std::string prefix = installer::NpmGlobalPrefix(options_.getenv, home); !prefix.empty()) {
    places.push_back(base::JoinPath(base::JoinPath(prefix, "bin"), n));
  }
  places.push_back("/usr/bin/" + n);
  if (id == kCodex) places.push_back(inHome(".codex/packages/standalone/current/bin/codex"));
  if (options_.glob) {
    auto matches = options_.glob(inHome(".nvm/versions/node/*/bin/" + n));
    if (matches) {
      // Descending text order puts the folder v22.1.0 ahead of v20.9.0, and Locate takes the first
      // file that exists.
      std::sort(matches->begin(), matches->end(), std::greater<>());
      places.insert(places.end(), matches->begin(), matches->end());
    }
  }
  return places;
}

Located Detector::Locate(std::string_view id) const {
  if (id == kCodex && options_.getenv) {
    // A CODEX_PATH that does not name a file is passed over and the search goes on as if it were
    // unset.
    std::string codex_path = options_.getenv("CODEX_PATH");
    if (!codex_path.empty() && options_.is_file(codex_path)) return {codex_path, true};
  }
  if (auto found = options_.look_path(std::string(id)); found && !found->empty()) return {*found, true};
  const std::string home = options_.home ? options_.home() : std::string();
  auto inHome = [&](std::string_view rel) { return base::JoinPath(home, rel); };
  std::vector<std::string> own;
  if (id == kClaude) {
    own = {inHome(".claude/local/claude"), inHome(".npm-global/bin/claude"), "/usr/local/bin/claude",
           inHome(".local/bin/claude"),    inHome("node_modules/.bin/claude"), inHome(".yarn/bin/claude")};
  } else if (id == kCodex) {
    own = {inHome(".npm-global/bin/codex"), "/opt/homebrew/bin/codex",     "/usr/local/bin/codex",
           inHome(".local/bin/codex"),      inHome(".bun/bin/codex"),      inHome(".cargo/bin/codex"),
           inHome("node_modules/.bin/codex"), inHome(".yarn/bin/codex")};
  }
  // This list is searched before the common places, and the first hit decides on_path. A path in
  // both, such as /usr/local/bin/claude, therefore counts as on the PATH. For another id the list
  // is empty and only the common places are tried.
  for (const std::string& p : own) {
    if (options_.is_file(p)) return {p, true};
  }
  for (const std::string& p : commonPlaces(id)) {
    if (options_.is_file(p)) return {p, false};
  }
  return {};
}

std::shared_ptr<Detector> NewDetector(KeyLookup keys, CodexAppLauncher launch) {
  DetectorOptions options{
      .runner = std::make_shared<ExecRunner>(),
      .look_path = [](const std::string& name) { return base::LookPath(name); },
      .is_file = [](const std::string& path) { return IsFile(path); },
      .glob = [](const std::string& pattern) { return base::Glob(pattern); },
      .home = [] { return HomeDir(); },
      .getenv =
          [](const std::string& name) {
            // getenv returns null for an unset name, which must not reach std::string; unset and
            // empty look the same to callers.
            const char* v = std::getenv(name.c_str());
            return v ? std::string(v) : std::string();
          },
      .keys = std::move(keys),
  };
  // Without a launcher codex_account stays empty, and CheckCodex then skips reading the plan and
  // account.
  if (launch) {
    options.codex_account = [launch = std::move(launch)](const base::ContextPtr& ctx, const std::string& path) {
      return ReadCodexAccount(ctx, path, launch);
    };
  }
  return std::make_shared<Detector>(std::move(options));
}

}  // namespace rezaza::agentruntime
