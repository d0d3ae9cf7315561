// The incremental request parser of the first release's HTTP server (commit fc71085), kept
// only for the server beside it; see first_server.h. Not synchronised: one parser per
// connection.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/http/request.h"

namespace rezaza::bench::first_http {

// Detail of a parse failure: the status the server answers with before closing
// (400 malformed or ambiguous framing, 413 body too large, 431 header too large, 501 a
// transfer coding other than chunked).
struct ParseFailure {
  int status = 400;
};

class RequestParser {
 public:
  RequestParser(std::size_t header_limit, std::size_t body_limit);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Feeds bytes; returns how many were used. The parser stops once after the header
  // (header_done() turns true) so that the caller can answer "Expect: 100-continue".
  base::Result<std::size_t> Put(std::string_view data);
  bool header_done() const;
  bool done() const;
  // The header asks for "100 Continue" and a body is still to come.
  bool expects_continue() const;
  bool keep_alive() const;
  // Moves the finished request into `out` and makes the parser ready for the next one.
  void Take(platform::http::Request* out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t header_limit_;
  std::size_t body_limit_;
};

}  // namespace rezaza::bench::first_http
