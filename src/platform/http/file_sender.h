// Answers that send an already opened file: the whole file or one byte range, read from the
// descriptor in bounded pieces, never loaded whole.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "base/unique_fd.h"
#include "platform/http/ctx.h"

namespace rezaza::platform::http {

// Sends the regular file `fd` of `size` bytes as the answer: `Accept-Ranges: bytes` and a
// Content-Length; one satisfiable "Range: bytes=..." gives 206 with Content-Range "bytes
// first-last/size", an unsatisfiable one 416 with "bytes */size", several ranges, a
// malformed header or an If-Range (no validator is sent that it could match) the whole file
// with 200. A Content-Type already set stays; otherwise ContentTypeFor(`name`) is set.
// HEAD gets the same head without the body. Returns OK: the body goes out after the
// handler returns.
base::Status SendFile(Ctx& c, base::UniqueFd fd, std::uint64_t size, std::string_view name);

}  // namespace rezaza::platform::http
