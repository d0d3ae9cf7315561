// Server-sent events over a streamed answer: each event is written and flushed at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/ctx.h"

namespace rezaza::platform::http {

struct SseEvent {
  std::string event;  // empty: the default "message"
  std::string data;   // split into one "data:" line per line
  std::string id;
  std::optional<int> retry_ms;
};

// "event: x\ndata: a\ndata: b\n\n"
std::string FormatSse(const SseEvent& event);

// Sets Content-Type text/event-stream, Cache-Control no-cache and
// X-Accel-Buffering no, and starts the stream.
base::Status StartSse(Ctx& ctx);
base::Status SendSse(Ctx& ctx, const SseEvent& event);
// ": text\n\n", a keep-alive comment.
base::Status SendSseComment(Ctx& ctx, std::string_view text);

}  // namespace rezaza::platform::http
