// The first release's request parser over Boost.Beast (commit fc71085).
#include "first_server/first_request_parser.h"

#include <optional>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http/headers.h"

namespace rezaza::bench::first_http {

using platform::http::EqualFold;
using platform::http::SplitList;

namespace beast_http = boost::beast::http;

struct RequestParser::Impl {
  std::optional<beast_http::request_parser<beast_http::string_body>> parser;
};

namespace {

base::Error ParseError(const boost::beast::error_code& ec) {
  int status = 400;
  if (ec == beast_http::error::header_limit) status = 431;
  if (ec == beast_http::error::body_limit) status = 413;
  return base::Error("http: malformed request: " + ec.message()).WithDetail(ParseFailure{status});
}

// Beast reads a request whose Transfer-Encoding does not end in "chunked" as having no
// body, so the bytes of the body would be served as the next request; and HTTP/1.0 has no
// transfer codings, so a peer may frame such a request otherwise. Both are refused, as is
// a coding the server cannot undo.
base::Status CheckFraming(const beast_http::request_parser<beast_http::string_body>& p) {
  const auto& msg = p.get();
  if (msg.find(beast_http::field::transfer_encoding) == msg.end()) return base::OkStatus();
  if (!p.chunked() || msg.version() < 11) {
    return base::Error("http: malformed request: bad transfer encoding").WithDetail(ParseFailure{400});
  }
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

}  // namespace

RequestParser::RequestParser(std::size_t header_limit, std::size_t body_limit)
    : impl_(std::make_unique<Impl>()), header_limit_(header_limit), body_limit_(body_limit) {}

RequestParser::~RequestParser() = default;

base::Result<std::size_t> RequestParser::Put(std::string_view data) {
  if (!impl_->parser) {
    impl_->parser.emplace();
    impl_->parser->header_limit(static_cast<std::uint32_t>(header_limit_));
    impl_->parser->body_limit(body_limit_);
  }
  auto& p = *impl_->parser;
  // After the header the rest of the body is taken as it comes.
  const bool header_was_done = p.is_header_done();
  p.eager(header_was_done);
  boost::beast::error_code ec;
  std::size_t used = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  if (ec && ec != beast_http::error::need_more) return ParseError(ec);
  if (!header_was_done && p.is_header_done()) {
    if (auto st = CheckFraming(p); !st) return st.error();
  }
  return used;
}

bool RequestParser::header_done() const { return impl_->parser && impl_->parser->is_header_done(); }

bool RequestParser::done() const { return impl_->parser && impl_->parser->is_done(); }

bool RequestParser::expects_continue() const {
  if (!header_done() || done()) return false;
  const auto& msg = impl_->parser->get();
  auto it = msg.find(beast_http::field::expect);
  if (it == msg.end()) return false;
  std::string_view v(it->value().data(), it->value().size());
  return v.size() == 12 && (v[0] == '1') && EqualFold(v, "100-continue");
}

bool RequestParser::keep_alive() const { return impl_->parser && impl_->parser->keep_alive(); }

void RequestParser::Take(platform::http::Request* out) {
  auto msg = impl_->parser->release();
  impl_->parser.reset();
  out->method.assign(msg.method_string().data(), msg.method_string().size());
  out->SetTarget(std::string_view(msg.target().data(), msg.target().size()));
  out->version = static_cast<int>(msg.version());
  out->headers.clear();
  for (const auto& f : msg) {
    out->headers.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                     std::string_view(f.value().data(), f.value().size()));
  }
  out->body = std::move(msg.body());
}

}  // namespace rezaza::bench::first_http
