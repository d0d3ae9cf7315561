// The request log line: time, status, latency, client address, method and path. Query
// strings, headers and bodies are never written (they may carry tokens and secrets).
#pragma once

#include <functional>
#include <string_view>

#include "platform/http/ctx.h"

namespace rezaza::platform::http {

struct RequestLoggerOptions {
  // Receives each line, with its trailing newline; default: standard error.
  std::function<void(std::string_view line)> output;
};

// "15:04:05 | 200 |   1.204ms | 127.0.0.1 | GET | /api/health | -"
Handler RequestLogger(RequestLoggerOptions options = {});

}  // namespace rezaza::platform::http
