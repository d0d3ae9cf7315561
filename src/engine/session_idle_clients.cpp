// How many agent CLIs run: a bound over every session, checked when a prompt would start
// one, and the end of the CLIs of sessions left idle (their conversations resume with the
// next prompt, which starts a CLI again with the stored conversation id).
//
// Locks: cli_starts_mu_ is taken before the manager's lock and the sessions' own, so that a
// start counted as pending and a start already adopted are never both missed.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/duration.h"
#include "engine/agent_session.h"
#include "logging/logger.h"
#include "engine/session_manager.h"
#include "sdk/claude/client.h"

namespace rezaza::server::agents {

namespace {

// The longest pause between two looks for idle CLIs.
constexpr std::chrono::seconds kMaxIdleSweepInterval{30};

}  // namespace

base::Status SessionManager::admitCLIStart(const AgentSession& session) {
  if (config_.MaxLiveCLIs <= 0) return base::OkStatus();
  std::lock_guard starts(cli_starts_mu_);
  std::size_t live = 0;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, s] : sessions_) {
      if (s.get() == &session) continue;
      std::lock_guard session_lock(s->mu);
      if (s->client) ++live;
    }
  }
  const auto bound = static_cast<std::size_t>(config_.MaxLiveCLIs);
  if (live + cli_starts_ >= bound) {
    return base::Errorf("{}: at most {} at once; end a session, or wait until an idle one stops", kTooManyCLIs,
                        bound);
  }
  ++cli_starts_;
  return base::OkStatus();
}

void SessionManager::releaseCLIStart() {
  if (config_.MaxLiveCLIs <= 0) return;
  std::lock_guard starts(cli_starts_mu_);
  if (cli_starts_ > 0) --cli_starts_;
}

void SessionManager::closeIdleClients() {
  const base::Time cutoff = base::Time::Now().Add(-std::chrono::seconds(config_.CLIIdleSeconds));
  std::vector<std::pair<std::string, std::shared_ptr<sdk::claude::Client>>> closing;
  {
    std::unique_lock lock(mu_);
    for (const auto& [id, s] : sessions_) {
      // A prompt makes its session "processing" before it looks at the client, under this
      // lock: a session seen idle here has no prompt on its way to the CLI.
      if (s->Status == kSessionStatusProcessing || s->UpdatedAt.After(cutoff)) continue;
      base::CancelFunc cancel;
      {
        std::lock_guard session_lock(s->mu);
        if (!s->client) continue;
        closing.emplace_back(id, std::exchange(s->client, nullptr));
        cancel = std::exchange(s->client_cancel, base::CancelFunc());
        s->client_ctx.reset();
      }
      cancel();
    }
  }
  // A client's close waits for its child and callbacks: never under the locks.
  for (auto& [id, client] : closing) {
    logging::Info("Session {}: agent CLI ended after {} idle", id,
                  base::FormatDuration(std::chrono::seconds(config_.CLIIdleSeconds)));
    (void)client->Close(base::Background());
  }
}

void SessionManager::startIdleClientSweep() {
  if (config_.CLIIdleSeconds <= 0) return;
  const auto interval = std::clamp<std::chrono::milliseconds>(std::chrono::seconds(config_.CLIIdleSeconds) / 2,
                                                             std::chrono::milliseconds(100), kMaxIdleSweepInterval);
  (void)spawnTask(
      [this, interval] {
        while (waitUnlessClosed(interval)) closeIdleClients();
      },
      false);
}

}  // namespace rezaza::server::agents
