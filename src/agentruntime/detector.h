// Detection of the agent CLIs: for "claude" and "codex", whether an executable is installed
// and where, whether the program's drivers find it, its version, the sign-in state, the
// stored or environment API keys that stand in for a sign-in, and the next steps for the
// user. Each probe is a short child process (or, for a Codex subscription, a short-lived
// app-server); results are cached for `ttl` and concurrent checks share one run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentruntime/codex_app.h"
#include "agentruntime/runner.h"
#include "agentruntime/status.h"
#include "base/context.h"
#include "base/result.h"

namespace rezaza::agentruntime {

// The provider ids among `ids`, in the given order, that have a stored API key.
using KeyLookup = std::function<std::vector<std::string>(const std::vector<std::string>& ids)>;
using CodexAccountReader = std::function<base::Result<std::optional<CodexAccount>>(
    const base::ContextPtr& ctx, const std::string& path)>;

inline constexpr std::chrono::seconds kProbeTimeout{8};
inline constexpr std::chrono::seconds kStatusTTL{20};

// Every facility the detector uses, so that each can be stood in for. Optional members may
// be left empty; the others must be set (NewDetector sets them all).
struct DetectorOptions {
  std::shared_ptr<agentruntime::Runner> runner;
  std::function<base::Result<std::string>(const std::string& name)> look_path;
  std::function<bool(const std::string& path)> is_file;
  std::function<base::Result<std::vector<std::string>>(const std::string& pattern)> glob;  // optional
  std::function<std::string()> home;
  std::function<std::string(const std::string& name)> getenv;  // optional
  KeyLookup keys;                                              // optional
  CodexAccountReader codex_account;                            // optional
  std::chrono::milliseconds timeout = kProbeTimeout;           // of each probe; <= 0: 8 s
  std::chrono::milliseconds ttl = kStatusTTL;
};

// Where a runtime's executable was found; `path` is empty when nowhere.
struct Located {
  std::string path;
  bool on_path = false;
};

// Threading: safe from any thread. mu_ is never held while a probe runs; waiting callers
// share the run in flight.
class Detector {
 public:
  explicit Detector(DetectorOptions options);
  ~Detector();
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // Claude's status first, Codex's second: the cached results while they are younger than
  // the TTL (unless `force`), else those of a new run, or of the run in flight. The run
  // itself is not bound to `ctx`; a caller whose `ctx` ends while it waits for another
  // caller's run gets the previous results (empty before the first run ends).
  std::vector<Status> Check(const base::ContextPtr& ctx, bool force);
  // Makes the next Check run the probes again.
  void Invalidate();

  // The executable of runtime `id`: $CODEX_PATH (codex only), the PATH, the places the
  // drivers search after the PATH (all "on PATH"), then common install folders (not).
  Located Locate(std::string_view id) const;

  // The probes of one run, each bound to `ctx` and the probe timeout.
  Status CheckClaude(const base::ContextPtr& ctx) const;
  Status CheckCodex(const base::ContextPtr& ctx) const;

 private:
  struct Flight;

  std::vector<Status> checkAll() const;
  RunResult run(const base::ContextPtr& ctx, const std::string& program, const std::vector<std::string>& args) const;
  std::vector<std::string> providerKeys(const std::vector<std::string>& ids,
                                        const std::vector<std::string>& env_names) const;
  std::vector<std::string> commonPlaces(std::string_view id) const;
  std::chrono::milliseconds probeTimeout() const;

  const DetectorOptions options_;

  mutable std::mutex mu_;  // Guards everything below.
  std::vector<Status> cached_;
  std::optional<base::Clock::time_point> cached_at_;  // none: nothing stored, or stale
  std::shared_ptr<Flight> inflight_;
};

// The real detector: ExecRunner, the PATH search, IsFile, the file-name glob, HomeDir, the
// process environment, the account read over `launch` (none when it is empty), and the
// caller's key lookup; probe timeout 8 s, TTL 20 s.
std::shared_ptr<Detector> NewDetector(KeyLookup keys, CodexAppLauncher launch = {});

// Finishes a status: the "provider_key" method, `Ready` and the next steps.
void Finish(Status& status, std::string_view login_label);

}  // namespace rezaza::agentruntime
