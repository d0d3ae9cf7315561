/*
 * Keeps one optional baseline that is subtracted from running totals, held in memory with a copy
 * on disk. The file is read once, during construction; after that every query is answered from
 * point_, and the file is touched again only to replace or delete it. Setting and clearing change
 * memory first and the file second, under one exclusive lock, so readers see either the old
 * baseline or the new one, not a mixture.
 */
#include "analytics/reset_tracker.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "analytics/analytics_json.h"
#include "base/files.h"
#include "base/os_error.h"

namespace rezaza::analytics {

namespace {
constexpr mode_t kResetFileMode = 0644;
}  // namespace

// path_ is built from the member claude_dir_, not from the moved-from parameter, so claude_dir_
// has to stay declared before path_ in the class.
ResetTracker::ResetTracker(std::string claude_dir)
    : claude_dir_(std::move(claude_dir)), path_(base::JoinPath(claude_dir_, kResetFileName)) {
  loadResetPoint();
}

void ResetTracker::loadResetPoint() {
  std::unique_lock lock(mu_);
  auto text = base::ReadFile(path_);
  // A file that can't be read, for whatever reason, leaves point_ empty without a message; only
  // text that fails to decode is reported.
  if (!text) return;
  auto point = DecodeResetPoint(*text);
  if (!point) {
    std::string line = "Warning: Failed to parse reset point: " + point.error().message() + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  point_ = std::move(*point);
}

// Takes no lock itself: the caller must already hold mu_ exclusively, as SetResetPoint does.
base::Status ResetTracker::saveResetPoint() {
  if (!point_) return base::OkStatus();
  auto text = EncodeResetPoint(*point_);
  if (!text) return base::Wrap(text.error(), "failed to marshal reset point");
  if (auto written = base::WriteFileAtomic(path_, *text, kResetFileMode); !written) {
    return base::Wrap(written.error(), "failed to write reset file");
  }
  return base::OkStatus();
}

base::Status ResetTracker::SetResetPoint(std::int64_t token_delta, std::int64_t conversation_delta,
                                         std::string reason) {
  std::unique_lock lock(mu_);
  point_ = ResetPoint{.Timestamp = base::Time::Now(),
                      .TokenDelta = token_delta,
                      .ConversationDelta = conversation_delta,
                      .Reason = std::move(reason)};
  return saveResetPoint();
}

std::optional<ResetPoint> ResetTracker::GetResetPoint() const {
  std::shared_lock lock(mu_);
  return point_;
}

std::pair<std::int64_t, std::int64_t> ResetTracker::ApplyDelta(std::int64_t tokens, std::int64_t conversations) const {
  std::shared_lock lock(mu_);
  if (!point_) return {tokens, conversations};
  // With a baseline of 1000 tokens, a total of 1500 gives 500, and a total of 800 gives 0 instead
  // of -200.
  return {std::max<std::int64_t>(0, tokens - point_->TokenDelta),
          std::max<std::int64_t>(0, conversations - point_->ConversationDelta)};
}

base::Status ResetTracker::ClearResetPoint() {
  std::unique_lock lock(mu_);
  point_.reset();
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return base::Wrap(base::PathError("remove", path_, errno), "failed to remove reset file");
  }
  return base::OkStatus();
}

bool ResetTracker::HasResetPoint() const {
  std::shared_lock lock(mu_);
  return point_.has_value();
}

}  // namespace rezaza::analytics
