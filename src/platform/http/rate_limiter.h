// A fixed-window rate limiter per key (by default the client address): each key may make
// `max` requests per window; the window starts with the key's first request and a
// request after its end starts a new one. Every request counts, whatever its outcome.
// Counters live in memory; safe for concurrent requests.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "platform/http/ctx.h"

namespace rezaza::platform::http {

struct RateLimiterOptions {
  int max = 5;
  base::Clock::duration window = std::chrono::minutes(1);
  // The key of a request; default: Ctx::IP().
  std::function<std::string(Ctx&)> key;
  // The answer once the allowance is used up; default: 429 "Too Many Requests".
  Handler limit_reached;
  // The clock; default: the steady clock. Tests move it by hand.
  std::function<base::Clock::time_point()> now;
};

// Passing requests get X-RateLimit-Limit/-Remaining/-Reset; refused ones Retry-After.
Handler RateLimiter(RateLimiterOptions options);

}  // namespace rezaza::platform::http
