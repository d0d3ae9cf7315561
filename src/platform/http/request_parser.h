// HTTP/1.1 message heads (the one place that uses Boost.Beast's parser) and the chunked
// transfer coding of request bodies. Pure functions of the bytes given, so the server
// can parse a head as often as new bytes of it arrive; the chunked decoder keeps its
// state between calls. Not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "platform/http/request.h"

namespace rezaza::platform::http {

// Detail of a parse failure: the status the server answers with before closing
// (400 malformed or ambiguous framing, 413 body too large, 414 request line too long,
// 431 header too large, 501 a transfer coding other than chunked).
struct ParseFailure {
  int status = 400;
};

// Longest request line (method, target and version) accepted; longer ones get 414.
inline constexpr std::size_t kMaxRequestLine = 8 << 10;

// A request's head: what the server needs to route it and to read its body.
struct RequestHead {
  std::string method;
  std::string target;
  int version = 11;
  Headers headers;
  bool keep_alive = true;
  bool chunked = false;
  std::uint64_t content_length = 0;  // when not chunked
  bool expects_continue = false;     // "Expect: 100-continue" with a body to come

  bool has_body() const { return chunked || content_length > 0; }
};

// Parses the request line and header at the start of `data`. Returns nullopt while more
// bytes are needed, else the head and the number of bytes it took. Fails (with a
// ParseFailure detail) on a malformed or ambiguous head, folded header lines, a request
// line beyond kMaxRequestLine (414) or a head beyond `header_limit` (431).
base::Result<std::optional<std::pair<std::size_t, RequestHead>>> ParseRequestHead(std::string_view data,
                                                                                   std::size_t header_limit);

// Decodes a chunked body as its bytes arrive. Line ends must be CRLF; chunk extensions
// are skipped, trailer fields read and dropped.
class ChunkedDecoder {
 public:
  // `body_limit`: most body bytes accepted (413 beyond); `trailer_limit`: most bytes of
  // trailer fields (431 beyond). A chunk-size line is at most 4 KiB.
  ChunkedDecoder(std::size_t body_limit, std::size_t trailer_limit)
      : body_limit_(body_limit), trailer_limit_(trailer_limit) {}

  // Appends the data of `in` to `body`; returns how many bytes of `in` were used (all of
  // them unless the body ended inside). Fails with a ParseFailure detail.
  base::Result<std::size_t> Put(std::string_view in, std::string* body);
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone };
  base::Status EndLine(std::string_view line);

  const std::size_t body_limit_;
  const std::size_t trailer_limit_;
  std::size_t trailer_bytes_ = 0;
  State state_ = State::kSize;
  std::string line_;            // the control line being read
  std::uint64_t left_ = 0;      // data bytes left in the current chunk
  std::size_t total_ = 0;
};

struct ResponseHead {
  int status = 0;
  Headers headers;
};

// Parses the status line and header at the start of `data`. Returns nullopt while more
// bytes are needed, else the head and the number of bytes it took.
base::Result<std::optional<std::pair<std::size_t, ResponseHead>>> ParseResponseHead(
    std::string_view data, std::size_t header_limit);

}  // namespace rezaza::platform::http
