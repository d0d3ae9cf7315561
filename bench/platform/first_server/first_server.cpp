// The first release's HTTP server (src/platform/http/server.cpp at commit fc71085), kept to
// measure today's server against it. Changed from that commit only where today's code
// differs: its names live in their own namespace, TLS is left out, deadlines use
// DeadlineOrNone (the same rule under today's name), and the thread pool is today's with
// no cap in effect (the first release's grew without one).
#include "first_server/first_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "base/os_error.h"
#include "base/try.h"
#include "first_server/first_request_parser.h"
#include "platform/http/headers.h"
#include "platform/http/status.h"
#include "platform/http/stream.h"

namespace rezaza::bench::first_http {

using platform::http::Ctx;
using platform::http::Deadline;
using platform::http::EqualFold;
using platform::http::Hijacked;
using platform::http::Listener;
using platform::http::Request;
using platform::http::Response;
using platform::http::ResponseChannel;
using platform::http::StatusText;
using platform::http::Stream;
using platform::http::WorkerPool;
using platform::http::WorkerPoolOptions;

namespace {

Deadline DeadlineAfter(base::Clock::duration d) { return platform::http::DeadlineOrNone(d); }

}  // namespace

namespace {

constexpr std::size_t kReadChunk = 16 << 10;
// Pause after accept fails for lack of descriptors, so the loop does not spin.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(20);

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
  out.reserve(128 + res.headers.size() * 48);
  std::string_view reason = StatusText(res.status);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(res.status);
  out.push_back(' ');
  out += reason.empty() ? std::string_view("Unknown") : reason;
  out += "\r\n";
  for (const auto& [name, value] : res.headers.fields()) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
        EqualFold(name, "Connection") || !ValidFieldName(name)) {
      continue;
    }
    out += name;
    out += ": ";
    AppendFieldValue(out, value);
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

}  // namespace

namespace server_internal {

// A fixed buffer of bytes read but not yet parsed.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t capacity) : data_(new char[capacity]), cap_(capacity) {}
  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room at the end, moving unread bytes to the front first when that helps.
  std::pair<char*, std::size_t> Space() {
    if (end_ == cap_ && begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    return {data_.get() + end_, cap_ - end_};
  }
  void Commit(std::size_t n) { end_ += n; }
  std::string TakeAll() {
    std::string out(view());
    begin_ = end_ = 0;
    return out;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t cap_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace server_internal

// One accepted connection as the server tracks it.
struct Server::Conn {
  std::shared_ptr<Stream> stream;
  std::atomic<bool> idle{false};
};

// Serves the requests of one connection in turn; the answer channel of its Ctx.
class Server::Connection : public ResponseChannel {
 public:
  Connection(Server& server, Conn& conn)
      : server_(server), conn_(conn), stream_(*conn.stream),
        buf_(server.options_.header_limit + kReadChunk),
        parser_(server.options_.header_limit, server.options_.body_limit) {}

  void Run() {
    while (true) {
      conn_.idle.store(true);
      if (server_.stopping()) return;
      if (!ReadRequest()) return;
      if (!ServeOne()) return;
    }
  }

  base::Status BeginStream(const Response& head) override {
    no_body_ = BodyForbidden(head.status) || head_request_;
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
    return Hijacked{conn_.stream, buf_.TakeAll()};
  }

 private:
  Deadline WriteDeadline() const { return DeadlineAfter(server_.options_.write_timeout); }

  // Reads until a whole request is parsed. False when the connection should end.
  bool ReadRequest() {
    Deadline deadline = DeadlineAfter(server_.options_.idle_timeout);
    bool started = !buf_.empty();
    if (started) {
      conn_.idle.store(false);
      deadline = DeadlineAfter(server_.options_.read_timeout);
    }
    bool sent_continue = false;
    while (true) {
      if (!buf_.empty()) {
        auto used = parser_.Put(buf_.view());
        if (!used) {
          const ParseFailure* f = base::FindDetail<ParseFailure>(used.error());
          WriteFailure(f != nullptr ? f->status : 400);
          return false;
        }
        buf_.Consume(*used);
        if (parser_.done()) return true;
        if (parser_.header_done() && !sent_continue && parser_.expects_continue()) {
          sent_continue = true;
          if (!stream_.Write("HTTP/1.1 100 Continue\r\n\r\n", WriteDeadline())) return false;
        }
        if (*used > 0 && !buf_.empty()) continue;
      }
      auto [space, room] = buf_.Space();
      if (room == 0) {  // a head larger than the buffer; the parser reports it first
        WriteFailure(431);
        return false;
      }
      auto n = stream_.ReadSome(space, room, deadline);
      if (!n || *n == 0) return false;  // closed, timed out or interrupted
      buf_.Commit(*n);
      if (!started) {
        started = true;
        conn_.idle.store(false);
        deadline = DeadlineAfter(server_.options_.read_timeout);
      }
    }
  }

  void WriteFailure(int status) {
    Response res;
    res.status = status;
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = std::string(StatusText(status));
    std::string head = SerializeHead(res, 11, static_cast<long long>(res.body.size()), false);
    (void)stream_.WriteAll({head, res.body}, WriteDeadline());
  }

  // Serves the parsed request. False when the connection should end.
  bool ServeOne() {
    Request req;
    keep_alive_ = parser_.keep_alive();
    parser_.Take(&req);
    version_ = req.version;
    req.remote_addr = stream_.remote_addr();
    req.remote_ip = stream_.remote_ip();
    chunked_ = false;
    no_body_ = false;
    head_request_ = req.method == "HEAD";
    Ctx ctx(req, server_.router_, *this, server_.options_.proxy, server_.context_);
    base::Status outcome = server_.router_.Serve(ctx);
    if (hijacked_) return false;
    if (server_.stopping()) keep_alive_ = false;
    if (ctx.streaming()) {
      if (!outcome.ok()) return false;  // cut off: the client must not take it as complete
      if (no_body_) return keep_alive_;
      if (!chunked_) return false;
      if (!stream_.Write("0\r\n\r\n", WriteDeadline())) return false;
      return keep_alive_;
    }
    Response& res = ctx.response();
    if (res.headers.HasToken("Connection", "close")) keep_alive_ = false;
    if (!res.body.empty() && !res.headers.Has("Content-Type")) {
      res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    }
    bool no_body = BodyForbidden(res.status) || req.method == "HEAD";
    std::string head = SerializeHead(res, version_, static_cast<long long>(res.body.size()), keep_alive_);
    auto st = no_body ? stream_.Write(head, WriteDeadline())
                      : stream_.WriteAll({head, res.body}, WriteDeadline());
    return st.ok() && keep_alive_;
  }

  Server& server_;
  Conn& conn_;
  Stream& stream_;
  server_internal::ReadBuffer buf_;
  RequestParser parser_;
  int version_ = 11;
  bool keep_alive_ = true;
  bool chunked_ = false;
  bool no_body_ = false;
  bool head_request_ = false;
  bool hijacked_ = false;
};

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      pool_(std::make_unique<WorkerPool>(WorkerPoolOptions{
          .max_threads = std::size_t{1} << 20, .stack_size = 8 << 20, .idle_exit = options_.thread_idle_exit})) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  context_ = std::move(ctx);
  cancel_ = std::move(cancel);
  wake_fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

Server::~Server() {
  (void)Shutdown(base::Clock::duration::zero());
  if (accept_thread_.joinable()) accept_thread_.join();
  pool_.reset();
}

void Server::Log(std::string_view line) const {
  if (options_.error_log) options_.error_log(line);
}

base::Status Server::Prepare(const Listener& listener) {
  if (!listener.valid()) return base::Error("http: invalid listener");
  std::lock_guard lock(mu_);
  if (stopping_) return base::Error("http: Server closed");
  if (serving_) return base::Error("http: server is already serving");
  serving_ = true;
  addr_ = listener.addr();
  port_ = listener.port();
  return base::OkStatus();
}

base::Status Server::Start(Listener listener) {
  RZ_TRY(Prepare(listener));
  accept_thread_ = std::jthread([this, l = std::move(listener)]() mutable { AcceptLoop(std::move(l)); });
  return base::OkStatus();
}

void Server::AcceptLoop(Listener listener) {
  const int lfd = listener.fd();
  while (true) {
    pollfd fds[2] = {{lfd, POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      Log(base::SyscallError("poll", errno).message());
      break;
    }
    if (fds[1].revents != 0) break;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    while (true) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        Log(base::SyscallError("accept", errno).message());
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(kAcceptBackoff);
        }
        break;
      }
      base::UniqueFd owned(fd);
      {
        std::lock_guard lock(mu_);
        if (conns_.size() >= options_.max_connections) continue;  // closes it
      }
      (void)pool_->Submit([this, f = std::make_shared<base::UniqueFd>(std::move(owned))]() mutable {
        HandleConnection(std::move(*f));
      });
    }
  }
  std::lock_guard lock(mu_);
  accept_done_ = true;
  conns_cv_.notify_all();
}

void Server::HandleConnection(base::UniqueFd fd) {
  Conn conn;
  conn.stream = Stream::FromSocket(std::move(fd));
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    conn.idle.store(true);
    conns_.insert(&conn);
  }
  Connection c(*this, conn);
  c.Run();
  std::lock_guard lock(mu_);
  conns_.erase(&conn);
  conns_cv_.notify_all();
}

bool Server::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

base::Status Server::Shutdown(base::Clock::duration timeout) {
  const Deadline deadline = base::Clock::now() + timeout;
  std::unique_lock lock(mu_);
  if (!stopping_) {
    stopping_ = true;
    std::uint64_t one = 1;
    if (wake_fd_) (void)!::write(wake_fd_.get(), &one, sizeof one);
    lock.unlock();
    cancel_();
    lock.lock();
  }
  for (Conn* c : conns_) {
    if (c->idle.load()) c->stream->Interrupt();
  }
  bool done = conns_cv_.wait_until(lock, deadline, [&] { return conns_.empty() && (accept_done_ || !serving_); });
  if (done) return base::OkStatus();
  for (Conn* c : conns_) c->stream->Interrupt();
  return base::DeadlineExceededError();
}

int Server::port() const {
  std::lock_guard lock(mu_);
  return port_;
}

}  // namespace rezaza::bench::first_http
