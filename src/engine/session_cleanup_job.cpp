// The retention job: deletes stored sessions that ended too long ago and expired handover
// tokens, once at start and then at every interval, on a task the manager owns.
#include <chrono>
#include <mutex>

#include "base/select.h"
#include "database/repository.h"
#include "engine/session_storage.h"
#include "logging/logger.h"
#include "engine/session_manager.h"

namespace rezaza::server::agents {

namespace {

// Used when the configuration gives a value that is not positive.
constexpr std::int64_t kDefaultRetentionDays = 30;
constexpr std::int64_t kDefaultIntervalHours = 24;

}  // namespace

void SessionManager::StartCleanupJob() {
  if (!config_.CleanupEnabled) {
    logging::Info("Session cleanup job disabled");
    return;
  }
  std::lock_guard lock(cleanup_mu_);
  if (cleanup_running_) {
    logging::Warning("Cleanup job already running");
    return;
  }
  cleanup_running_ = true;
  logging::Info("Starting session cleanup job (retention: {} days, interval: {} hours)", config_.SessionRetentionDays,
                config_.CleanupIntervalHours);
  // The previous job's task has cleared its mark, so joining it here takes no time.
  cleanup_task_ = base::Task([this, stop = cleanup_stop_] { cleanupLoop(stop); });
}

void SessionManager::StopCleanupJob() {
  std::lock_guard lock(cleanup_mu_);
  if (!cleanup_running_) return;
  logging::Info("Stopping session cleanup job...");
  cleanup_stop_->Close();
  cleanup_stop_ = std::make_shared<base::Channel<char>>(0);
}

void SessionManager::cleanupLoop(const std::shared_ptr<base::Channel<char>>& stop) {
  const std::int64_t hours = config_.CleanupIntervalHours > 0 ? config_.CleanupIntervalHours : kDefaultIntervalHours;
  runCleanup();
  for (;;) {
    base::Select select;
    std::optional<char> signal;
    select.Receive(*stop, signal);
    // The job waits on the signal it was started with, so a stop during a pass still ends it.
    if (select.WaitFor(std::chrono::hours(hours)) != base::Select::kTimeout) break;
    runCleanup();
  }
  {
    std::lock_guard lock(cleanup_mu_);
    cleanup_running_ = false;
  }
  logging::Info("Session cleanup job stopped");
}

void SessionManager::runCleanup() {
  const std::int64_t days = config_.SessionRetentionDays > 0 ? config_.SessionRetentionDays : kDefaultRetentionDays;
  if (storage_) {
    auto deleted = storage_->DeleteOldSessions(days);
    if (!deleted) {
      logging::Error("Failed to cleanup old sessions: {}", deleted.error().message());
    } else if (*deleted > 0) {
      logging::Info("Cleaned up {} old sessions (retention: {} days)", *deleted, days);
    }
  }
  if (repo_ != nullptr) {
    auto expired = repo_->Handover.CleanupExpiredHandovers();
    if (!expired) {
      logging::Error("Failed to cleanup expired handovers: {}", expired.error().message());
    } else if (*expired > 0) {
      logging::Info("Cleaned up {} expired handover tokens", *expired);
    }
  }
}

}  // namespace rezaza::server::agents
