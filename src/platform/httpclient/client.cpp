#include "platform/httpclient/client.h"

#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "base/crypto.h"
#include "base/try.h"
#include "platform/http/status.h"
#include "platform/http/url.h"

namespace rezaza::platform::httpclient {

namespace {

// How long one wait in the transfer loop may last; cancellation wakes it earlier.
constexpr int kPollIntervalMs = 1000;
constexpr std::string_view kLoopbackNoProxy = "localhost,127.0.0.1,::1";

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Get", "Post": the operation word of Go's url.Error.
std::string OperationWord(std::string_view method) {
  std::string out;
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    out.push_back(i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                         : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// The URL with the password of its user information written "***", as Go's client
// names a request in its errors, so that a logged error holds no password.
std::string RedactedURL(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t host = scheme + 3;
  std::size_t end = url.find_first_of("/?#", host);
  std::string_view authority = url.substr(host, end == std::string_view::npos ? std::string_view::npos : end - host);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host + colon + 1)) + "***" + std::string(url.substr(host + at));
}

// "Get \"<url>\"": how an error names the request.
std::string OperationText(const Request& req) {
  return fmt::format("{} \"{}\"", OperationWord(req.method), RedactedURL(req.url));
}

std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list(kLoopbackNoProxy);
  if (env != nullptr && *env != '\0') list = std::string(env) + "," + list;
  return list;
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The host name of an absolute URL, without port ("" when it does not parse), for the
// header rule of redirects.
std::string URLHostname(std::string_view url) {
  auto parsed = http::ParseURL(url);
  return parsed ? parsed->hostname() : std::string();
}

bool SameHostIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The request that follows `req` to `target` after an answer with `status`.
Request NextRedirectRequest(const Request& req, int status, std::string target) {
  Request next = req;
  if ((status == 301 || status == 302 || status == 303) && req.method != "GET" && req.method != "HEAD") {
    next.method = "GET";
  }
  if (status == 301 || status == 302 || status == 303) {
    next.body.clear();
    next.headers.Del("Content-Type");
    next.headers.Del("Content-Length");
  }
  if (!SameHostIgnoringCase(URLHostname(req.url), URLHostname(target))) {
    for (std::string_view name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next.headers.Del(name);
  }
  next.url = std::move(target);
  return next;
}

// The state one transfer shares with curl's callbacks.
struct Transfer {
  StreamHandlers* handlers = nullptr;
  Response head;
  // The client follows redirects itself: a redirect answer's body is not handed over.
  bool hold_redirects = false;
  bool head_sent = false;
  bool in_headers = false;
  std::optional<base::Error> callback_error;
  const Request* request = nullptr;
  bool body_sent = false;  // the streamed body reached its end (or there is none)
  std::uint64_t uploaded = 0;

  base::Status SendHead() {
    if (head_sent) return base::OkStatus();
    head_sent = true;
    if (handlers->on_response) return handlers->on_response(head);
    return base::OkStatus();
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (a redirect, an interim 100): start over.
    t->head.headers.clear();
    std::size_t sp = line.find(' ');
    t->head.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * count;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && !line.empty()) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->head.headers.Add(line.substr(0, colon), value);
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->hold_redirects && IsRedirectStatus(t->head.status) && t->head.headers.Has("Location")) return size * count;
  if (auto st = t->SendHead(); !st) {
    t->callback_error = st.error();
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->handlers->on_data) {
    if (auto st = t->handlers->on_data(std::string_view(data, size * count)); !st) {
      t->callback_error = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return size * count;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto n = t->request->body_reader(buffer, size * count);
  if (!n) {
    t->callback_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  t->uploaded += *n;
  // Curl asks for no more once a declared length is reached.
  if (*n == 0 || (t->request->body_length && t->uploaded >= *t->request->body_length)) t->body_sent = true;
  return *n;
}

// Whether the peer of `fd` hung up; a peer that sent more bytes (the next request) has
// not, and is no more watched.
bool PeerHungUp(int fd) {
  pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Lets a context end wake the transfer loop; safe against the loop finishing first.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

}  // namespace

struct Client::Impl {
  ClientOptions options;
  // DNS answers and TLS sessions are shared by all calls. Connections are not: libcurl
  // does not support sharing its connection cache between concurrent threads, so each
  // call borrows a multi handle, whose own cache keeps the connections for the next call.
  // The easy handle that ran a finished call stays with it: reset, it serves the next call
  // without allocating its state and buffers again, which a reverse proxy pays per request.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  struct Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;  // null when the last call through `multi` failed
  };
  std::mutex pool_mu;  // Guards idle.
  std::vector<Handles> idle;

  Handles Take() {
    Handles h;
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        h = idle.back();
        idle.pop_back();
      }
    }
    if (h.multi == nullptr) h.multi = curl_multi_init();
    if (h.easy != nullptr) {
      curl_easy_reset(h.easy);
    } else {
      h.easy = curl_easy_init();
    }
    return h;
  }
  // Keeps `h` for a later call, or frees it past options.idle_connections.
  void GiveBack(Handles h) {
    {
      std::lock_guard lock(pool_mu);
      if (h.multi != nullptr && idle.size() < options.idle_connections) {
        idle.push_back(h);
        return;
      }
    }
    Free(h);
  }
  static void Free(Handles h) {
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
  }
  void CloseIdle() {
    std::lock_guard lock(pool_mu);
    for (Handles h : idle) Free(h);
    idle.clear();
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }

  // One exchange, following redirects by curl or, with a redirect check, one at a time.
  base::Result<Response> Run(const base::ContextPtr& ctx, const Request& req, StreamHandlers& handlers);
  // One request. With `redirect_to`, redirects are not followed: a redirect answer sets it
  // to the absolute target and comes back without its head or body handed over.
  base::Result<Response> RunOne(const base::ContextPtr& ctx, const Request& req, StreamHandlers& handlers,
                                std::string* redirect_to);
};


base::Error TransportReason(const base::Error& err) {
  const base::Error* cause = err.cause();
  if (cause == nullptr) return err;
  const std::string& text = err.message();
  const std::string& reason = cause->message();
  // Only the wrappers made above: "<operation>: <reason>".
  if (text.size() > reason.size() + 2 && text.ends_with(reason) &&
      std::string_view(text).substr(text.size() - reason.size() - 2, 2) == ": ") {
    return *cause;
  }
  return err;
}

std::string Response::status_text() const {
  std::string_view text = http::StatusText(status);
  return text.empty() ? std::to_string(status) : fmt::format("{} {}", status, text);
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->options = std::move(options);
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Client::~Client() {
  impl_->CloseIdle();
  curl_share_cleanup(impl_->share);
}

base::Result<Response> Client::Impl::Run(const base::ContextPtr& ctx, const Request& req,
                                         StreamHandlers& handlers) {
  if (req.redirects == Redirects::kNone || !req.check_redirect) return RunOne(ctx, req, handlers, nullptr);
  Request current = req;
  for (int made = 1;; ++made) {
    std::string target;
    Response res = RZ_TRY(RunOne(ctx, current, handlers, &target));
    if (target.empty()) return res;
    if (made > req.max_redirects) {
      return base::Errorf("{} \"{}\": stopped after {} redirects", OperationWord(current.method),
                          RedactedURL(target), req.max_redirects);
    }
    if (auto st = req.check_redirect(target, made); !st) {
      return base::Error(fmt::format("{} \"{}\": {}", OperationWord(current.method), RedactedURL(target),
                                     st.error().message()))
          .WithCause(st.error());
    }
    current = NextRedirectRequest(current, res.status, std::move(target));
  }
}

base::Result<Response> Client::Impl::RunOne(const base::ContextPtr& ctx, const Request& req,
                                            StreamHandlers& handlers, std::string* redirect_to) {
  const std::string op = OperationText(req);
  if (auto st = ctx->Err(); !st) return base::Wrap(st.error(), op);

  // The handles go back to the pool when this call ends; an easy handle whose transfer
  // failed is freed instead, so no state of a broken exchange reaches the next call.
  struct Lease {
    Impl& impl;
    Handles h;
    bool succeeded = false;
    ~Lease() {
      if (!succeeded && h.easy != nullptr) {
        curl_easy_cleanup(h.easy);
        h.easy = nullptr;
      }
      impl.GiveBack(h);
    }
  } lease{*this, Take()};
  if (lease.h.easy == nullptr || lease.h.multi == nullptr) return base::Error(op + ": cannot create transfer");
  CURL* e = lease.h.easy;
  CURLM* const multi = lease.h.multi;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.handlers = &handlers;
  t.hold_redirects = redirect_to != nullptr;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.redirects == Redirects::kFollow && redirect_to == nullptr ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  auto timeout = req.timeout.count() > 0 ? req.timeout : options.timeout;
  if (timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (req.idle_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>((req.idle_timeout.count() + 999) / 1000));
  }
  if (options.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  }
  if (options.tcp_keepalive.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.tcp_keepalive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.tcp_keepalive.count()));
  }
  std::string noproxy = NoProxyList();
  if (req.proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, req.proxy->c_str());
  }
  curl_easy_setopt(e, CURLOPT_NOPROXY, noproxy.c_str());
  if (!req.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, req.ca_file.c_str());
  if (req.decompress && !req.headers.Has("Accept-Encoding")) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");

  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  t.request = &req;
  t.body_sent = !req.body_reader;
  if (req.body_reader) {
    // POST's upload with the request's own method word: the body as it comes, with its
    // length when known, chunked otherwise.
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     req.body_length ? static_cast<curl_off_t>(*req.body_length) : static_cast<curl_off_t>(-1));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  std::unique_ptr<curl_slist, void (*)(curl_slist*)> list(nullptr, curl_slist_free_all);
  auto add = [&](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
  for (const auto& [name, value] : req.headers.fields()) {
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  add("Expect:");  // no "100-continue" round trip
  if (!req.headers.Has("Content-Type")) add("Content-Type:");  // curl's form default otherwise
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  auto cb_id = ctx->OnDone([waker] { waker->Wake(); });
  curl_multi_add_handle(multi, e);
  int running = 1;
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  bool caller_gone = false;
  int watch_fd = req.hangup_fd;
  while (true) {
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    bool finished = false;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (ctx->Done()) {
      cancelled = true;
      break;
    }
    // Once the body is sent, the caller's socket is watched too: it turns readable when
    // the caller hangs up (or sends its next request, after which it is watched no more).
    curl_waitfd caller{.fd = watch_fd, .events = CURL_WAIT_POLLIN, .revents = 0};
    const bool watching = watch_fd >= 0 && t.body_sent;
    curl_multi_poll(multi, watching ? &caller : nullptr, watching ? 1 : 0, kPollIntervalMs, nullptr);
    if (ctx->Done()) {
      cancelled = true;
      break;
    }
    if (watching && caller.revents != 0) {
      if (PeerHungUp(watch_fd)) {
        caller_gone = true;
        break;
      }
      watch_fd = -1;
    }
  }
  ctx->RemoveCallback(cb_id);
  waker->Detach();
  curl_multi_remove_handle(multi, e);
  lease.succeeded = !cancelled && !caller_gone && !t.callback_error && result == CURLE_OK;

  if (cancelled) return base::Wrap(ctx->Err().error(), op);
  if (caller_gone) return base::Wrap(base::ContextCanceledError(), op);
  if (t.callback_error) return *t.callback_error;
  // A transport failure carries its bare reason as cause, as Go's url.Error carries Err.
  if (result == CURLE_OPERATION_TIMEDOUT) {
    const std::string reason = std::string(errbuf[0] ? errbuf : "timeout") + " (Client.Timeout exceeded)";
    return base::Error::OfKind(kTimeoutKind, op + ": " + reason)
        .WithCause(base::Error::OfKind(kTimeoutKind, reason));
  }
  if (result != CURLE_OK) {
    const std::string reason = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
    return base::Error(op + ": " + reason).WithCause(base::Error(reason));
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  char* final_url = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &final_url);
  t.head.status = static_cast<int>(code);
  t.head.url = final_url != nullptr ? final_url : req.url;
  if (t.hold_redirects && IsRedirectStatus(t.head.status) && t.head.headers.Has("Location")) {
    char* target = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &target);
    if (target != nullptr) {
      *redirect_to = target;
      return std::move(t.head);
    }
  }
  if (!t.head_sent) {
    if (auto st = t.SendHead(); !st) return st.error();
  }
  return std::move(t.head);
}

base::Result<Response> Client::Do(const base::ContextPtr& ctx, const Request& request) {
  std::string body;
  std::optional<base::Error> too_big;
  StreamHandlers handlers{
      .on_response = nullptr,
      .on_data = [&](std::string_view data) -> base::Status {
        if (request.max_body > 0 && body.size() + data.size() > request.max_body) {
          return base::Errorf("{}: response body exceeds {} bytes", OperationText(request), request.max_body);
        }
        body.append(data);
        return base::OkStatus();
      },
  };
  auto res = RZ_TRY(impl_->Run(ctx, request, handlers));
  res.body = std::move(body);
  return res;
}

base::Result<Response> Client::Stream(const base::ContextPtr& ctx, const Request& request,
                                      StreamHandlers handlers) {
  return impl_->Run(ctx, request, handlers);
}

base::Result<std::int64_t> Client::Download(const base::ContextPtr& ctx, const Request& request,
                                            const std::filesystem::path& path, std::int64_t max_bytes) {
  std::string suffix = RZ_TRY(base::RandomHex(6));
  std::filesystem::path temp = path;
  temp += ".part-" + suffix;
  std::int64_t written = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, std::fclose);
  auto limit_error = [&] { return base::Errorf("download exceeds limit of {} bytes", max_bytes); };
  StreamHandlers handlers{
      .on_response = [&](const Response& head) -> base::Status {
        if (!head.ok()) return base::Error("unexpected status: " + head.status_text());
        std::string_view length = head.headers.Get("Content-Length");
        if (!length.empty() && max_bytes > 0 && std::atoll(std::string(length).c_str()) > max_bytes) {
          return limit_error();
        }
        file.reset(std::fopen(temp.c_str(), "wb"));
        if (!file) return base::Errorf("create {}: {}", temp.string(), std::strerror(errno));
        return base::OkStatus();
      },
      .on_data = [&](std::string_view data) -> base::Status {
        written += static_cast<std::int64_t>(data.size());
        if (max_bytes > 0 && written > max_bytes) return limit_error();
        if (std::fwrite(data.data(), 1, data.size(), file.get()) != data.size()) {
          return base::Errorf("write {}: {}", temp.string(), std::strerror(errno));
        }
        return base::OkStatus();
      },
  };
  auto res = impl_->Run(ctx, request, handlers);
  bool flushed = file && std::fflush(file.get()) == 0 && ::fsync(::fileno(file.get())) == 0;
  file.reset();
  if (!res || !flushed) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    if (!res) return res.error();
    return base::Errorf("write {}: {}", temp.string(), std::strerror(errno));
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return base::Errorf("rename {}: {}", path.string(), ec.message());
  }
  return written;
}

}  // namespace rezaza::platform::httpclient
