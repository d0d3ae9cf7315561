/*
 * Lets the desktop window use the shell's runtime through the local server. A random token is
 * placed in the bootstrap address, the bootstrap route swaps it for a cookie, and the runtime
 * route checks that cookie before passing a call to the shell's handler. The handler arrives
 * separately through BridgeTransport. The routes capture the Bridge, which keeps a plain pointer
 * to the transport, so both must outlive the router's use of them.
 */
#include "desktop/bridge.h"

#include <fmt/core.h>

#include <array>
#include <utility>

#include "base/crypto.h"
#include "desktop/shell/runtime.h"
#include "platform/http/cookie.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"
#include "platform/http/url.h"
#include "server/shell_runtime_path.h"

namespace rezaza::desktop {

namespace {

namespace http = platform::http;

constexpr std::size_t kTokenBytes = 32;

constexpr std::array<std::string_view, 6> kBlockedPrefixes = {
    "/api", server::kShellRuntimePath, "/__desktop", "/ws", "/agent/ws", "/internal"};

base::Status Forbidden(http::Ctx& c) { return c.Status(403).SendString("forbidden"); }

}  // namespace

std::string SafeNext(std::string_view p) {
  // Browsers read "//host/x" as an address on another host, so a redirect to it would leave the
  // bridge's origin.
  if (p.empty() || p[0] != '/' || p.starts_with("//")) return "/";
  // Browsers treat a backslash like a slash, so "/\host" would act as "//host"; CR and LF could
  // break the Location header.
  if (p.find_first_of("\\\r\n") != std::string_view::npos) return "/";
  for (std::string_view b : kBlockedPrefixes) {
    // The character after the prefix decides: "/api/x" and "/api?x" become "/", while "/apix"
    // passes unchanged.
    if (p.starts_with(b) && (p.size() == b.size() || p[b.size()] == '/' || p[b.size()] == '?')) return "/";
  }
  return std::string(p);
}

base::Status BridgeTransport::ServeAssets(shell::AssetHandler handler) {
  // A request already running holds its own shared pointer, so swapping the handler does not
  // destroy the one in use.
  assets_.store(std::make_shared<const shell::AssetHandler>(std::move(handler)));
  return base::OkStatus();
}

Bridge::Bridge(std::string token, int port, const BridgeTransport* transport)
    : token_(std::move(token)), origin_(fmt::format("http://127.0.0.1:{}", port)), transport_(transport) {}

base::Result<std::unique_ptr<Bridge>> Bridge::New(int port, const BridgeTransport* transport) {
  auto token = base::RandomHex(kTokenBytes);
  if (!token) return token.error();
  return std::unique_ptr<Bridge>(new Bridge(std::move(*token), port, transport));
}

std::string Bridge::BootstrapURL(std::string_view path) const {
  return fmt::format("{}{}?t={}&next={}", origin_, kBootstrapPath, token_, http::QueryEscape(SafeNext(path)));
}

bool Bridge::TokenOK(std::string_view value) const {
  if (value.empty() || value.size() != token_.size()) return false;
  return base::ConstantTimeEqual(value, token_);
}

void Bridge::Routes(http::Router& router) const {
  router.Get(kBootstrapPath, [this](http::Ctx& c) -> base::Status {
    if (!TokenOK(c.Query("t"))) return Forbidden(c);
    // The address holds the token, so the response must not be cached and the next page must not
    // receive it as a referrer.
    c.Set("Cache-Control", "no-store");
    c.Set("Referrer-Policy", "no-referrer");
    c.SetCookie({.name = std::string(kBridgeCookie),
                 .value = token_,
                 .path = std::string(server::kShellRuntimePath),
                 .http_only = true,
                 .same_site = http::SameSite::kStrict});
    c.SetCookie({.name = std::string(kDesktopMarkerCookie),
                 .value = std::string(shell::kMarkerWord),
                 .path = "/",
                 .max_age = kDesktopMarkerMaxAgeSeconds,
                 .expires = std::chrono::system_clock::now() + std::chrono::seconds(kDesktopMarkerMaxAgeSeconds),
                 .same_site = http::SameSite::kStrict});
    return c.Redirect(SafeNext(c.Query("next", "/")), 302);
  });

  // The body is pulled only after the cookie and the origin were checked.
  router
      .All(std::string(server::kShellRuntimePath) + "/*",
           [this](http::Ctx& c) -> base::Status {
             const std::optional<std::string> cookie = c.Cookie(kBridgeCookie);
             if (!cookie || !TokenOK(*cookie)) return Forbidden(c);
             const std::string_view origin = c.Get("Origin");
             // A missing Origin is let through because browsers leave it out of plain same-origin
             // GET requests; the cookie is still required.
             if (!origin.empty() && origin != origin_) return Forbidden(c);
             const std::shared_ptr<const shell::AssetHandler> assets = transport_->Assets();
             if (!assets) return c.Status(503).SendString("desktop runtime not ready");

             http::Request req = c.request();
             req.headers.Del("Cookie");
             if (c.BodyStreamed()) {
               // The handler takes a whole request, so a streamed body is first gathered in
               // memory, up to 16 KiB per read, until a read returns 0.
               req.body.clear();
               char buf[16 << 10];
               for (;;) {
                 auto n = c.ReadBody(buf, sizeof buf);
                 if (!n) return n.error();
                 if (*n == 0) break;
                 req.body.append(buf, *n);
               }
             }
             http::Response res;
             (*assets)(req, res);
             c.response() = std::move(res);
             return base::OkStatus();
           })
      .StreamBody(shell::kMaxRuntimeCallBytes);
}

}  // namespace rezaza::desktop
