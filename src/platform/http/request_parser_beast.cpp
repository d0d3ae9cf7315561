// The Beast parser, kept in this one translation unit (and out of unity batches) so that
// the rest of the code base never compiles Boost headers.
#include "platform/http/request_parser.h"

#include <limits>
#include <optional>

// With sanitizers g++ 12 takes boost::none inside Beast's content_length() as possibly
// uninitialised (a false positive in the header, not in this file).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#pragma GCC diagnostic pop

namespace rezaza::platform::http {

namespace beast_http = boost::beast::http;

namespace {

base::Error Malformed(std::string_view why, int status = 400) {
  return base::Error("http: malformed request: " + std::string(why)).WithDetail(ParseFailure{status});
}

base::Error ParseError(const boost::beast::error_code& ec) {
  int status = 400;
  if (ec == beast_http::error::header_limit) status = 431;
  return Malformed(ec.message(), status);
}

// Beast reads a request whose Transfer-Encoding does not end in "chunked" as having no
// body, so the bytes of the body would be served as the next request; and HTTP/1.0 has no
// transfer codings, so a peer may frame such a request otherwise. Both are refused, as is
// a coding the server cannot undo.
base::Status CheckFraming(const beast_http::request_parser<beast_http::empty_body>& p) {
  const auto& msg = p.get();
  if (msg.find(beast_http::field::transfer_encoding) == msg.end()) return base::OkStatus();
  if (!p.chunked() || msg.version() < 11) return Malformed("bad transfer encoding");
  for (const auto& f : msg) {
    if (f.name() != beast_http::field::transfer_encoding) continue;
    for (const auto& coding : SplitList(std::string_view(f.value().data(), f.value().size()))) {
      if (!EqualFold(coding, "chunked")) {
        return base::Error("http: unsupported transfer encoding: " + coding).WithDetail(ParseFailure{501});
      }
    }
  }
  return base::OkStatus();
}

// A header line that begins with a blank continues the one before (obsolete line
// folding). Beast joins such lines; a proxy in front may not, so the two would read
// different fields from the same bytes.
bool HasFoldedLine(std::string_view head) {
  for (std::size_t i = head.find('\n'); i != std::string_view::npos && i + 1 < head.size();
       i = head.find('\n', i + 1)) {
    if (head[i + 1] == ' ' || head[i + 1] == '\t') return true;
  }
  return false;
}

}  // namespace

base::Result<std::optional<std::pair<std::size_t, RequestHead>>> ParseRequestHead(std::string_view data,
                                                                                   std::size_t header_limit) {
  std::size_t eol = data.find('\n');
  if ((eol == std::string_view::npos && data.size() > kMaxRequestLine) ||
      (eol != std::string_view::npos && eol > kMaxRequestLine)) {
    return Malformed("request line too long", 414);
  }
  beast_http::request_parser<beast_http::empty_body> p;
  p.header_limit(static_cast<std::uint32_t>(header_limit));
  // Bodies are the server's to limit, per route, once it knows the route.
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  p.eager(false);
  std::size_t used = 0;
  while (!p.is_header_done()) {
    boost::beast::error_code ec;
    std::size_t n = p.put(boost::asio::const_buffer(data.data() + used, data.size() - used), ec);
    used += n;
    if (ec == beast_http::error::need_more || (!ec && n == 0)) {
      if (data.size() >= header_limit) return Malformed("header too large", 431);
      return std::nullopt;
    }
    if (ec) return ParseError(ec);
  }
  if (HasFoldedLine(data.substr(0, used))) return Malformed("folded header line");
  if (auto st = CheckFraming(p); !st) return st.error();

  const auto& msg = p.get();
  RequestHead head;
  head.method.assign(msg.method_string().data(), msg.method_string().size());
  head.target.assign(msg.target().data(), msg.target().size());
  head.version = static_cast<int>(msg.version());
  head.headers.reserve(16);
  for (const auto& f : msg) {
    head.headers.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                     std::string_view(f.value().data(), f.value().size()));
  }
  head.keep_alive = p.keep_alive();
  head.chunked = p.chunked();
  if (!head.chunked) head.content_length = p.content_length().value_or(0);
  if (head.has_body()) {
    std::string_view expect = head.headers.Get("Expect");
    head.expects_continue = head.version >= 11 && EqualFold(expect, "100-continue");
  }
  return std::make_optional(std::make_pair(used, std::move(head)));
}

base::Result<std::optional<std::pair<std::size_t, ResponseHead>>> ParseResponseHead(
    std::string_view data, std::size_t header_limit) {
  beast_http::response_parser<beast_http::empty_body> p;
  p.header_limit(static_cast<std::uint32_t>(header_limit));
  p.skip(true);  // only the head is wanted
  boost::beast::error_code ec;
  std::size_t used = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  if (ec == beast_http::error::need_more) return std::nullopt;
  if (ec) return base::Error("http: malformed response: " + ec.message());
  if (!p.is_header_done()) return std::nullopt;
  ResponseHead head;
  const auto& msg = p.get();
  head.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) {
    head.headers.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                     std::string_view(f.value().data(), f.value().size()));
  }
  return std::make_optional(std::make_pair(used, std::move(head)));
}

}  // namespace rezaza::platform::http
