/*
 * Fills the response for an opened file, choosing status and headers from the Range header and
 * handing the descriptor to a shared body object that outlives the handler.
 */
#include "platform/http/file_sender.h"

#include <memory>
#include <string>

#include <fmt/core.h>

#include "platform/http/byte_range.h"
#include "platform/http/static_files.h"
#include "platform/http/status.h"

namespace rezaza::platform::http {

base::Status SendFile(Ctx& c, base::UniqueFd fd, std::uint64_t size, std::string_view name) {
  if (!c.response().headers.Has("Content-Type")) c.Set("Content-Type", ContentTypeFor(name));
  c.Set("Accept-Ranges", "bytes");
  std::string_view range_header = c.request().headers.Has("If-Range") ? std::string_view{} : c.Get("Range");
  ByteRange range;
  const RangeResult rr = range_header.empty() ? RangeResult::kNone : ParseRange(range_header, size, &range);
  if (rr == RangeResult::kUnsatisfiable) {
    c.Set("Content-Range", fmt::format("bytes */{}", size));
    c.Status(kStatusRangeNotSatisfiable);
    // Replaces the file's type, since the body is now the short reason text.
    c.Set("Content-Type", "text/plain; charset=utf-8");
    c.response().body.assign(StatusText(kStatusRangeNotSatisfiable));
    return base::OkStatus();
  }
  auto body = std::make_shared<FileBody>(FileBody{.fd = std::move(fd), .offset = 0, .length = size});
  if (rr == RangeResult::kOne) {
    c.Status(kStatusPartialContent);
    c.Set("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
    body->offset = range.first;
    // Both ends are inclusive: "bytes=0-499" of a 1000-byte file gives offset 0, length 500 and
    // "bytes 0-499/1000".
    body->length = range.last - range.first + 1;
  } else {
    c.Status(kStatusOK);
  }
  // Drops any text body set earlier, so that only the file is left as the answer.
  c.response().body.clear();
  c.response().file = std::move(body);
  return base::OkStatus();
}

}  // namespace rezaza::platform::http
