// The GPU caps and the launch limiter.

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "toolguard/toolguard.h"

namespace rezaza::toolguard {
namespace {

// A decimal integer with an optional sign and nothing else, as strconv.Atoi reads it.
std::int64_t envInt(std::string_view name, std::int64_t fallback) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return fallback;
  std::string_view text(raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return fallback;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return fallback;
  return value;
}

}  // namespace

Caps CapsFromEnv() {
  return {envInt(kPodsPerSessionEnv, kDefaultPodsPerSession), envInt(kLaunchesPerDayEnv, kDefaultLaunchesPerDay)};
}

Limiter::Limiter(Caps caps, Clock clock) : caps_(caps), now_(clock ? std::move(clock) : Clock(&base::Time::Now)) {}

void Limiter::rollDayLocked() {
  const base::CivilTime c = now_().Local().Civil();
  std::string day = fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
  if (day != day_) {
    day_ = std::move(day);
    today_ = 0;
  }
}

base::Status Limiter::Reserve(std::string_view session_id) {
  std::lock_guard lock(mu_);
  rollDayLocked();
  auto it = active_.find(session_id);
  const std::int64_t running = it == active_.end() ? 0 : it->second;
  if (caps_.MaxGPUPodsPerSession > 0 && running >= caps_.MaxGPUPodsPerSession) {
    return base::Error(fmt::format(
        "GPU cap reached: this session already started {} running GPU pod(s) (limit {}). Stop or terminate it "
        "first, or ask the user to raise {} on the Rezaza server",
        running, caps_.MaxGPUPodsPerSession, kPodsPerSessionEnv));
  }
  if (caps_.MaxGPULaunchesPerDay > 0 && today_ >= caps_.MaxGPULaunchesPerDay) {
    return base::Error(
        fmt::format("GPU cap reached: {} GPU launches today (limit {}). Ask the user to raise {} on the Rezaza server",
                    today_, caps_.MaxGPULaunchesPerDay, kLaunchesPerDayEnv));
  }
  if (it == active_.end()) it = active_.emplace(std::string(session_id), 0).first;
  ++it->second;
  ++today_;
  return {};
}

void Limiter::Unreserve(std::string_view session_id) {
  std::lock_guard lock(mu_);
  if (auto it = active_.find(session_id); it != active_.end() && it->second > 0) --it->second;
  if (today_ > 0) --today_;
}

void Limiter::Release(std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto it = active_.find(session_id);
  if (it == active_.end()) return;
  if (it->second > 0) --it->second;
  if (it->second == 0) active_.erase(it);
}

std::int64_t Limiter::Running(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  auto it = active_.find(session_id);
  return it == active_.end() ? 0 : it->second;
}

std::int64_t Limiter::Today() const {
  std::lock_guard lock(mu_);
  return today_;
}

}  // namespace rezaza::toolguard
