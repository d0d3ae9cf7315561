#include "platform/http/rate_limiter.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/http/status.h"

namespace rezaza::platform::http {

namespace {

// Expired windows are swept when the table grows past this many keys.
constexpr std::size_t kSweepThreshold = 4096;

struct LimiterWindow {
  base::Clock::time_point expires;
  int hits = 0;
};

struct LimiterState {
  RateLimiterOptions options;
  std::mutex mu;  // Guards windows.
  std::unordered_map<std::string, LimiterWindow> windows;
};

long long SecondsUntil(base::Clock::time_point when, base::Clock::time_point now) {
  auto left = std::chrono::ceil<std::chrono::seconds>(when - now).count();
  return left > 0 ? left : 0;
}

}  // namespace

Handler RateLimiter(RateLimiterOptions options) {
  auto state = std::make_shared<LimiterState>();
  if (!options.key) options.key = [](Ctx& c) { return c.IP(); };
  if (!options.now) options.now = [] { return base::Clock::now(); };
  if (!options.limit_reached) options.limit_reached = [](Ctx& c) { return c.SendStatus(kStatusTooManyRequests); };
  state->options = std::move(options);
  return [state](Ctx& c) -> base::Status {
    const RateLimiterOptions& o = state->options;
    std::string key = o.key(c);
    base::Clock::time_point now = o.now();
    int hits;
    base::Clock::time_point expires;
    {
      std::lock_guard lock(state->mu);
      if (state->windows.size() > kSweepThreshold) {
        std::erase_if(state->windows, [&](const auto& kv) { return now >= kv.second.expires; });
      }
      LimiterWindow& w = state->windows[key];
      if (w.hits == 0 || now >= w.expires) {
        w.hits = 0;
        w.expires = now + o.window;
      }
      hits = ++w.hits;
      expires = w.expires;
    }
    long long reset = SecondsUntil(expires, now);
    if (hits > o.max) {
      c.Set("Retry-After", std::to_string(reset));
      return o.limit_reached(c);
    }
    c.Set("X-RateLimit-Limit", std::to_string(o.max));
    c.Set("X-RateLimit-Remaining", std::to_string(o.max - hits));
    c.Set("X-RateLimit-Reset", std::to_string(reset));
    return c.Next();
  };
}

}  // namespace rezaza::platform::http
