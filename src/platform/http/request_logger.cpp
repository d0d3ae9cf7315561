#include "platform/http/request_logger.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <fmt/core.h>

#include "platform/http/status.h"

namespace rezaza::platform::http {

namespace {

std::string FormatLatency(std::chrono::nanoseconds d) {
  double ns = static_cast<double>(d.count());
  if (ns < 1e3) return fmt::format("{}ns", d.count());
  if (ns < 1e6) return fmt::format("{:.3f}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.3f}ms", ns / 1e6);
  return fmt::format("{:.3f}s", ns / 1e9);
}

std::string ClockText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

Handler RequestLogger(RequestLoggerOptions options) {
  auto output = options.output ? std::move(options.output) : [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
  return [output = std::move(output)](Ctx& c) -> base::Status {
    auto start = std::chrono::steady_clock::now();
    base::Status st = c.Next();
    auto latency = std::chrono::steady_clock::now() - start;
    int status = st.ok() ? c.StatusCode() : StatusOf(st.error());
    output(fmt::format("{} | {:3} | {:>12} | {} | {} | {} | {}\n", ClockText(), status,
                       FormatLatency(latency), c.IP(), c.Method(), c.Path(),
                       st.ok() ? std::string("-") : st.error().message()));
    return st;
  };
}

}  // namespace rezaza::platform::http
