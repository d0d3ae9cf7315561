// Serving the requests of one connection on a pool thread: routing, the body, the handler
// chain and the answer (see server.h for the whole road of a request).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/core.h>

#include "base/try.h"
#include "platform/http/host_check.h"
#include "platform/http/request_parser.h"
#include "platform/http/server.h"
#include "platform/http/server_conn.h"
#include "platform/http/status.h"
#include "platform/http/stream.h"

namespace rezaza::platform::http {

namespace {

bool BodyForbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// A field name must be an HTTP token, so that no name can end the header line early.
bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Appends a field value with line breaks turned into blanks (as Go's server does), so
// that a value taken from a request cannot add header lines of its own.
void AppendFieldValue(std::string& out, std::string_view value) {
  if (value.find_first_of("\r\n") == std::string_view::npos) {
    out += value;
    return;
  }
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// The status line and header of an answer. `content_length` -1 means chunked, -2 that
// the length is not told (HEAD of a streamed answer).
std::string SerializeHead(const Response& res, int version, long long content_length, bool keep_alive) {
  std::string out;
  out.reserve(160 + res.headers.size() * 48);
  std::string_view reason = StatusText(res.status);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(res.status);
  out.push_back(' ');
  out += reason.empty() ? std::string_view("Unknown") : reason;
  out += "\r\n";
  bool has_date = false;
  for (const auto& [name, value] : res.headers.fields()) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
        EqualFold(name, "Connection") || !ValidFieldName(name)) {
      continue;
    }
    has_date = has_date || EqualFold(name, "Date");
    out += name;
    out += ": ";
    AppendFieldValue(out, value);
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += HttpDateNow();
    out += "\r\n";
  }
  if (!BodyForbidden(res.status)) {
    if (content_length >= 0) {
      out += "Content-Length: ";
      out += std::to_string(content_length);
      out += "\r\n";
    } else if (content_length == -1 && version != 10) {
      out += "Transfer-Encoding: chunked\r\n";
    }
  }
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

std::string JoinMethods(const std::vector<std::string>& methods) {
  std::string out;
  for (const std::string& m : methods) out += (out.empty() ? "" : ", ") + m;
  return out;
}

}  // namespace

base::Result<bool> PendingBody::Feed(std::string& buf) {
  if (chunked) {
    const std::size_t used = RZ_TRY(chunked->Put(buf, &req.body));
    buf.erase(0, used);
    complete = chunked->done();
    return complete;
  }
  const std::size_t take = static_cast<std::size_t>(
      std::min<std::uint64_t>(want - req.body.size(), static_cast<std::uint64_t>(buf.size())));
  req.body.append(buf, 0, take);
  buf.erase(0, take);
  complete = req.body.size() == want;
  return complete;
}

// Serves the requests of one connection in turn; the answer channel of its Ctx.
class Server::Exchange : public ResponseChannel {
 public:
  // kAwaitBody: the request's body is still arriving; conn.body holds the request and the
  // event thread reads the rest, then hands the connection back for ServeOne.
  enum class Outcome { kKeepAlive, kClose, kLinger, kHijacked, kAwaitBody };

  Exchange(Server& server, Conn& conn) : server_(server), conn_(conn), stream_(*conn.stream) {}

  base::Status BeginStream(const Response& head) override {
    no_body_ = BodyForbidden(head.status) || head_request_;
    if (streamed_ && !streamed_->finished()) keep_alive_ = false;  // the rest of the body is not read
    // Without chunks (HTTP/1.0) the end of the body is the end of the connection.
    if (version_ == 10 && !no_body_) keep_alive_ = false;
    chunked_ = version_ != 10 && !no_body_;
    std::string h = SerializeHead(head, version_, no_body_ ? -2 : -1, keep_alive_);
    return stream_.Write(h, WriteDeadline());
  }

  base::Status WriteChunk(std::string_view data) override {
    if (no_body_) return base::OkStatus();
    if (!chunked_) return stream_.Write(data, WriteDeadline());
    std::string size = fmt::format("{:x}\r\n", data.size());
    return stream_.WriteAll({size, data, "\r\n"}, WriteDeadline());
  }

  base::Result<Hijacked> Hijack() override {
    hijacked_ = true;
    std::string rest = std::move(conn_.buf);
    conn_.buf.clear();
    return Hijacked{conn_.stream, std::move(rest)};
  }

  bool BodyStreamed() const override { return streamed_.has_value(); }
  base::Result<std::size_t> ReadBody(char* buf, std::size_t size) override;
  int PeerFd() const override { return conn_.tunnel || stream_.is_tls() ? -1 : stream_.fd(); }

  // Serves the request whose complete head starts conn_.buf, or the one in conn_.body
  // whose body is complete.
  Outcome ServeOne();

  // Waits until `deadline` for the next request head (kNoWait: takes only what has
  // arrived). kKeepAlive: one is complete in conn_.buf; kClose: the peer left; kLinger: it
  // was refused; kHijacked is not returned; nullopt: nothing complete in time.
  std::optional<Outcome> AwaitNextHead(Deadline deadline);

 private:
  Deadline WriteDeadline() const { return DeadlineOrNone(server_.options_.write_timeout); }
  Outcome Fail(int status);
  // Runs the handler chain for `req` (its body read) and writes the answer.
  Outcome Answer(Request& req, bool body_unread);
  // Writes an answer whose body comes from an open file, piece by piece.
  Outcome AnswerFile(const Response& res, Outcome closing);

  Server& server_;
  Conn& conn_;
  Stream& stream_;
  int version_ = 11;
  bool keep_alive_ = true;
  bool chunked_ = false;
  bool no_body_ = false;
  bool head_request_ = false;
  bool hijacked_ = false;

  // The body of a StreamBody request, pulled by its handler from conn_.buf and the socket.
  struct StreamedBody {
    std::size_t limit = 0;
    bool chunked = false;
    std::uint64_t left = 0;  // bytes still to come, when not chunked
    std::unique_ptr<ChunkedDecoder> decoder;
    std::size_t taken = 0;   // body bytes handed out
    bool expects_continue = false;
    bool done = false;
    std::string decoded;     // decoded bytes not yet handed out (at most one input piece)
    // Every byte of the body was handed out.
    bool finished() const { return (chunked ? done : left == 0) && decoded.empty(); }
  };
  std::optional<StreamedBody> streamed_;
};

base::Result<std::size_t> Server::Exchange::ReadBody(char* buf, std::size_t size) {
  StreamedBody& b = *streamed_;
  if (size == 0) return std::size_t{0};
  if (b.expects_continue) {
    b.expects_continue = false;
    RZ_TRY(stream_.Write("HTTP/1.1 100 Continue\r\n\r\n", WriteDeadline()));
  }
  if (!b.chunked && b.left + b.taken > b.limit) {
    return base::Error("http: request body too large").WithDetail(HttpStatus{kStatusRequestEntityTooLarge});
  }
  // Waits for more bytes are bounded by the read timeout each, so a body that keeps
  // arriving is never cut, and one that stalls is.
  auto more = [&]() -> base::Status {
    char chunk[16 << 10];
    auto n = stream_.ReadSome(chunk, sizeof chunk, DeadlineOrNone(server_.options_.read_timeout));
    if (!n) return n.error();
    if (*n == 0) return base::Error("unexpected EOF");
    conn_.buf.append(chunk, *n);
    return base::OkStatus();
  };
  while (true) {
    if (!b.decoded.empty()) {
      const std::size_t n = std::min(size, b.decoded.size());
      std::memcpy(buf, b.decoded.data(), n);
      b.decoded.erase(0, n);
      b.taken += n;
      return n;
    }
    if (b.done) return std::size_t{0};
    if (!b.chunked && b.left == 0) {
      b.done = true;
      return std::size_t{0};
    }
    if (conn_.buf.empty()) {
      RZ_TRY(more());
      continue;
    }
    if (!b.chunked) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>({b.left, static_cast<std::uint64_t>(size), conn_.buf.size()}));
      std::memcpy(buf, conn_.buf.data(), n);
      conn_.buf.erase(0, n);
      b.left -= n;
      b.taken += n;
      return n;
    }
    // One input piece at a time, so the decoded bytes held never exceed what was asked.
    const std::size_t piece = std::min(conn_.buf.size(), size);
    auto used = b.decoder->Put(std::string_view(conn_.buf).substr(0, piece), &b.decoded);
    if (!used) {
      const ParseFailure* f = base::FindDetail<ParseFailure>(used.error());
      if (f != nullptr && f->status == kStatusRequestEntityTooLarge) {
        return base::Error("http: request body too large").WithDetail(HttpStatus{kStatusRequestEntityTooLarge});
      }
      return used.error();
    }
    conn_.buf.erase(0, *used);
    if (b.decoder->done()) b.done = true;
  }
}

Server::Exchange::Outcome Server::Exchange::Fail(int status) {
  (void)stream_.Write(server_internal::FailureAnswer(status), WriteDeadline());
  return Outcome::kLinger;
}

Server::Exchange::Outcome Server::Exchange::ServeOne() {
  if (conn_.body && conn_.body->complete) {
    PendingBody pending = std::move(*conn_.body);
    conn_.body.reset();
    version_ = pending.req.version;
    keep_alive_ = pending.keep_alive;
    chunked_ = false;
    no_body_ = false;
    head_request_ = pending.req.method == "HEAD";
    return Answer(pending.req, /*body_unread=*/false);
  }
  if (!conn_.head) {
    auto parsed = ParseRequestHead(conn_.buf, server_.options_.header_limit);
    if (!parsed || !*parsed) {
      const ParseFailure* f = parsed ? nullptr : base::FindDetail<ParseFailure>(parsed.error());
      return Fail(f != nullptr ? f->status : kStatusBadRequest);
    }
    conn_.head = std::move(*parsed);
  }
  auto [used, head] = std::move(*conn_.head);
  conn_.head.reset();
  conn_.buf.erase(0, used);
  Request req;
  req.method = std::move(head.method);
  req.SetTarget(head.target);
  req.version = head.version;
  req.headers = std::move(head.headers);
  req.remote_addr = stream_.remote_addr();
  req.remote_ip = stream_.remote_ip();
  req.tls = stream_.is_tls();
  req.tunnel = conn_.tunnel;
  version_ = req.version;
  keep_alive_ = head.keep_alive;
  chunked_ = false;
  no_body_ = false;
  head_request_ = req.method == "HEAD";

  // Only a path is a target here; "OPTIONS *" asks what the server takes.
  const bool absolute = head.target.starts_with("http://") || head.target.starts_with("https://");
  if (head.target == "*" && req.method == "OPTIONS" && !head.has_body()) {
    Response res;
    res.headers.Set("Allow", JoinMethods(server_.router_.Methods()));
    std::string h = SerializeHead(res, version_, 0, keep_alive_);
    return stream_.Write(h, WriteDeadline()).ok() && keep_alive_ ? Outcome::kKeepAlive : Outcome::kClose;
  }
  if (!head.target.starts_with('/') && !absolute) return Fail(kStatusBadRequest);
  if (conn_.tunnel) {
    // A tunnelled request names the public host; a loopback name here is a stranger's
    // attempt to pass for a local caller.
    if (int refused = CheckTunnelHost(req.headers, conn_.tunnel->host, conn_.tunnel->scheme); refused != 0) {
      return Fail(refused);
    }
  } else {
    HostPolicy policy{.port = server_.port_, .tls = req.tls, .local_ip = stream_.local_ip(),
                      .allowed = &server_.options_.allowed_hosts};
    if (int refused = CheckHost(req.headers, policy); refused != 0) return Fail(refused);
  }

  // The body is read only for whoever takes it, and only up to its limit.
  bool body_unread = false;
  streamed_.reset();
  if (head.has_body()) {
    const BodyPlan plan = server_.router_.BodyPlanFor(req, server_.options_.body_limit);
    const std::optional<std::size_t> limit = plan.limit;
    if (plan.streamed && limit && *limit > 0) {
      // Its handler pulls it; the connection is kept only when all of it was taken.
      streamed_.emplace();
      streamed_->limit = *limit;
      streamed_->chunked = head.chunked;
      streamed_->left = head.content_length;
      streamed_->expects_continue = head.expects_continue;
      if (head.chunked) streamed_->decoder = std::make_unique<ChunkedDecoder>(*limit, server_.options_.header_limit);
      return Answer(req, /*body_unread=*/false);
    }
    if (!limit || *limit == 0) {
      body_unread = true;
      keep_alive_ = false;
    } else if (!head.chunked && head.content_length > *limit) {
      return Fail(kStatusRequestEntityTooLarge);
    } else {
      if (head.expects_continue &&
          !stream_.Write("HTTP/1.1 100 Continue\r\n\r\n", WriteDeadline()).ok()) {
        return Outcome::kClose;
      }
      // What has arrived is taken here; the rest is read by the event thread, so that a
      // body sent slowly holds no thread of the pool while it trickles in.
      PendingBody pending{.req = std::move(req), .want = head.content_length, .keep_alive = keep_alive_};
      if (head.chunked) pending.chunked = std::make_unique<ChunkedDecoder>(*limit, server_.options_.header_limit);
      if (!head.chunked) pending.req.body.reserve(static_cast<std::size_t>(head.content_length));
      auto complete = pending.Feed(conn_.buf);
      if (!complete) {
        const ParseFailure* f = base::FindDetail<ParseFailure>(complete.error());
        return Fail(f != nullptr ? f->status : kStatusBadRequest);
      }
      if (!*complete) {
        conn_.body = std::move(pending);
        return Outcome::kAwaitBody;
      }
      req = std::move(pending.req);
    }
  }
  return Answer(req, body_unread);
}

Server::Exchange::Outcome Server::Exchange::Answer(Request& req, bool body_unread) {
  Ctx ctx(req, server_.router_, *this, server_.options_.proxy, server_.context_);
  base::Status outcome = server_.router_.Serve(ctx);
  if (hijacked_) return Outcome::kHijacked;
  if (server_.stopping()) keep_alive_ = false;
  if (streamed_ && !streamed_->finished()) {
    // What the handler left of its body is still on the wire before the next request.
    body_unread = true;
    keep_alive_ = false;
  }
  streamed_.reset();
  const Outcome closing = body_unread ? Outcome::kLinger : Outcome::kClose;
  if (ctx.streaming()) {
    if (!outcome.ok()) return Outcome::kClose;  // cut off: the client must not take it as complete
    if (no_body_) return keep_alive_ ? Outcome::kKeepAlive : closing;
    if (!chunked_) return Outcome::kClose;
    if (!stream_.Write("0\r\n\r\n", WriteDeadline())) return Outcome::kClose;
    return keep_alive_ ? Outcome::kKeepAlive : closing;
  }
  Response& res = ctx.response();
  if (res.headers.HasToken("Connection", "close")) keep_alive_ = false;
  if (res.file) return AnswerFile(res, closing);
  if (!res.body.empty() && !res.headers.Has("Content-Type")) {
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  }
  bool no_body = BodyForbidden(res.status) || head_request_;
  std::string h = SerializeHead(res, version_, static_cast<long long>(res.body.size()), keep_alive_);
  auto st = no_body ? stream_.Write(h, WriteDeadline()) : stream_.WriteAll({h, res.body}, WriteDeadline());
  if (!st.ok()) return Outcome::kClose;
  return keep_alive_ ? Outcome::kKeepAlive : closing;
}

Server::Exchange::Outcome Server::Exchange::AnswerFile(const Response& res, Outcome closing) {
  const FileBody& file = *res.file;
  const bool no_body = BodyForbidden(res.status) || head_request_;
  std::string h = SerializeHead(res, version_, static_cast<long long>(file.length), keep_alive_);
  if (!stream_.Write(h, WriteDeadline()).ok()) return Outcome::kClose;
  if (!no_body) {
    // The head promised `length` bytes: a file that shrank meanwhile or fails to read ends
    // the connection, so the client cannot take a short body for the whole.
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(file.length, kFileBodyPiece)), '\0');
    std::uint64_t sent = 0;
    while (sent < file.length) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(file.length - sent, piece.size()));
      const ssize_t n = ::pread(file.fd.get(), piece.data(), want, static_cast<off_t>(file.offset + sent));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Outcome::kClose;
      if (!stream_.Write(std::string_view(piece.data(), static_cast<std::size_t>(n)), WriteDeadline()).ok()) {
        return Outcome::kClose;
      }
      sent += static_cast<std::uint64_t>(n);
    }
  }
  return keep_alive_ ? Outcome::kKeepAlive : closing;
}

std::optional<Server::Exchange::Outcome> Server::Exchange::AwaitNextHead(Deadline deadline) {
  char chunk[16 << 10];
  while (true) {
    if (!conn_.buf.empty()) {
      auto head = ParseRequestHead(conn_.buf, server_.options_.header_limit);
      if (!head) {
        const ParseFailure* f = base::FindDetail<ParseFailure>(head.error());
        return Fail(f != nullptr ? f->status : kStatusBadRequest);
      }
      if (*head) {
        conn_.head = std::move(*head);
        return Outcome::kKeepAlive;
      }
    }
    auto n = stream_.ReadSome(chunk, sizeof chunk, deadline);
    if (!n && base::HasKind(n.error(), kTimeoutKind)) return std::nullopt;
    if (!n || *n == 0) return Outcome::kClose;
    conn_.buf.append(chunk, *n);
  }
}

void Server::ServeConnection(const std::shared_ptr<Conn>& conn) {
  Exchange exchange(*this, *conn);
  while (true) {
    Exchange::Outcome outcome = exchange.ServeOne();
    if (outcome == Exchange::Outcome::kKeepAlive && stopping()) outcome = Exchange::Outcome::kClose;
    if (outcome == Exchange::Outcome::kKeepAlive) {
      // The thread stays with the connection only while no other request waits for one;
      // else a next request already here queues behind the waiting ones, and one still to
      // come is the event thread's. A bound on the requests served in a row would send
      // busy connections through the event thread with nobody to yield to: under 64
      // connections that cost half the rate (docs/performance.md).
      const bool yield = pool_->waiting() > 0;
      std::optional<Exchange::Outcome> next =
          exchange.AwaitNextHead(yield ? kNoWait : base::DeadlineAfter(kKeepAliveHold));
      if (!next) {
        GiveBack(conn);
        return;
      }
      outcome = *next;
      if (outcome == Exchange::Outcome::kKeepAlive) {
        if (!yield) continue;
        Dispatch(conn);
        return;
      }
    }
    if (outcome == Exchange::Outcome::kAwaitBody) {
      AwaitBody(conn);
      return;
    }
    if (outcome == Exchange::Outcome::kLinger) {
      Linger(conn);
    } else {
      Drop(conn);
    }
    return;
  }
}

}  // namespace rezaza::platform::http
