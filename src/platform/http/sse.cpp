#include "platform/http/sse.h"

#include <fmt/core.h>

namespace rezaza::platform::http {

std::string FormatSse(const SseEvent& e) {
  std::string out;
  if (!e.id.empty()) out += "id: " + e.id + "\n";
  if (!e.event.empty()) out += "event: " + e.event + "\n";
  if (e.retry_ms) out += fmt::format("retry: {}\n", *e.retry_ms);
  std::string_view data = e.data;
  do {
    std::size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += "data: ";
    out += line;
    out += "\n";
    data = nl == std::string_view::npos ? std::string_view{} : data.substr(nl + 1);
    if (nl == std::string_view::npos) break;
  } while (true);
  out += "\n";
  return out;
}

base::Status StartSse(Ctx& ctx) {
  ctx.Set("Content-Type", "text/event-stream");
  ctx.Set("Cache-Control", "no-cache");
  ctx.Set("X-Accel-Buffering", "no");
  return ctx.StartStream();
}

base::Status SendSse(Ctx& ctx, const SseEvent& event) { return ctx.StreamWrite(FormatSse(event)); }

base::Status SendSseComment(Ctx& ctx, std::string_view text) {
  return ctx.StreamWrite(fmt::format(": {}\n\n", text));
}

}  // namespace rezaza::platform::http
