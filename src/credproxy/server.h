// The loopback credential proxy. Agent launches get its URL as their API base and a
// capability token (token.h) as their key; the proxy accepts loopback callers only, checks
// the path and the token, asks the resolver for the session's real upstream, and forwards
// the request there with the real key, streaming the answer back as it arrives. Its own
// refusals are written in the error shape of the API family the caller speaks. It knows no
// sessions: the resolver (the session layer's) does.
//
// What enters: HTTP requests on 127.0.0.1 at "/anthropic/v1/..." and "/openai/v1/...".
//
// Threads: Start and Close from any thread; BaseURL from any thread once serving; SetBase is
// not synchronised with requests (call it before handing the URL out). Requests run on the
// HTTP server's threads; the resolver is called on them, concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "credproxy/token.h"

namespace rezaza::platform::http {
class Server;
}
namespace rezaza::platform::httpclient {
class Client;
}

namespace rezaza::credproxy {

// How the real key travels upstream.
enum class AuthStyle : int {
  kXAPIKey = 0,  // the header X-Api-Key
  kBearer = 1,   // Authorization: Bearer <key>
};

// A session's real upstream for one request.
struct Upstream {
  std::string BaseURL;  // the API root ("https://api.anthropic.com", ".../v1" for the OpenAI family)
  std::string APIKey;
  AuthStyle Auth = AuthStyle::kXAPIKey;
};

// Gives the upstream of a session and family; any error refuses the request (401). Called
// on the request's own thread, concurrently for concurrent requests.
using Resolver =
    std::function<base::Result<Upstream>(const base::ContextPtr& ctx, std::string_view session_id, Kind kind)>;

// The largest request body forwarded (declared or streamed).
inline constexpr std::uint64_t kMaxRequestBody = 268'435'456;  // bytes (256 MiB)
// A request head must be complete within this time.
inline constexpr auto kHeaderReadTimeout = std::chrono::seconds(10);
// A kept-alive connection waiting for its next request longer than this is closed.
inline constexpr auto kIdleTimeout = std::chrono::seconds(300);
// How long Close lets requests in flight finish.
inline constexpr auto kCloseTimeout = std::chrono::seconds(2);

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The proxy's base for `kind`: base + "/openai/v1" for kOpenAI, base + "/anthropic"
  // otherwise; "" while the base is empty.
  std::string BaseURL(Kind kind) const;
  // Replaces the base with `base` minus trailing "/" characters.
  void SetBase(std::string_view base);
  // A graceful shutdown of the HTTP server: requests in flight get kCloseTimeout, then what
  // is left is closed ("context deadline exceeded"). Success at once for a server that
  // serves nothing. Idempotent.
  base::Status Close();

  // A server that serves nothing, with `base` as its base (the launch side's tests).
  static std::unique_ptr<Server> NewForTesting(std::string base);

 private:
  friend base::Result<std::unique_ptr<Server>> Start(Resolver resolve, int port);
  Server() = default;

  Resolver resolve_;
  std::shared_ptr<platform::httpclient::Client> transport_;
  std::string base_;  // "http://127.0.0.1:<port>", no trailing "/"
  std::unique_ptr<platform::http::Server> srv_;  // last: stopped before the rest goes
};

// Listens on 127.0.0.1:`port` (0: any free port) and serves on a thread of the HTTP
// server's own. Fails with "provider proxy listener: <cause>".
base::Result<std::unique_ptr<Server>> Start(Resolver resolve, int port);

// BaseURL of a server that may be absent ("" then).
std::string BaseURLOf(const Server* server, Kind kind);

}  // namespace rezaza::credproxy
