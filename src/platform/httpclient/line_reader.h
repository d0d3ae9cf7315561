// Readers for streamed bodies: lines, and server-sent events, fed piece by piece as the
// bytes arrive. Plain values; not synchronised.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rezaza::platform::httpclient {

// The kind of the "line too long" error.
inline constexpr std::string_view kLineTooLongKind = "LineTooLong";

// Splits bytes into lines ended by "\n", "\r\n" or "\r" (the ending is not passed on).
class LineSplitter {
 public:
  using LineFn = std::function<base::Status(std::string_view line)>;
  // `max_line`: a longer line fails with "line too long" (kLineTooLongKind); 0: no limit.
  explicit LineSplitter(std::size_t max_line = 0) : max_line_(max_line) {}
  // Calls `on_line` for each line completed by `data`; stops at its first error.
  base::Status Feed(std::string_view data, const LineFn& on_line);
  // Passes on a last line that had no ending.
  base::Status Finish(const LineFn& on_line);

 private:
  std::size_t max_line_;
  std::string partial_;
  bool skip_lf_ = false;
};

struct SseMessage {
  std::string event;  // "" stands for "message"
  std::string data;   // data lines joined by "\n"
  std::string id;
  std::optional<int> retry_ms;
};

// Decodes a text/event-stream: an event is handed over at the blank line that ends it.
class SseDecoder {
 public:
  using EventFn = std::function<base::Status(const SseMessage& event)>;
  // `max_line`: the longest line taken (0: no limit). A longer line fails Feed with "line
  // too long" (kLineTooLongKind) and ends the input there: later Feeds take nothing.
  explicit SseDecoder(std::size_t max_line = 0) : lines_(max_line) {}
  base::Status Feed(std::string_view data, const EventFn& on_event);
  // The end of the body: a last line without its ending is read (unless the input ended at
  // a too-long line), then an event whose data came but whose blank line did not is
  // handed over.
  base::Status Finish(const EventFn& on_event);

 private:
  base::Status Line(std::string_view line, const EventFn& on_event);
  LineSplitter lines_;
  SseMessage current_;
  bool has_data_ = false;
  bool overflowed_ = false;
};

}  // namespace rezaza::platform::httpclient
