/*
 * Screens each HTTP request in stages and, when it passes, forwards it to a provider with the
 * provider's key in place of the caller's token. The stages in serve run in a fixed order: caller
 * address, path, token, upstream lookup, base URL, declared size. The first that fails writes a
 * JSON error and ends the request. The family found in the path decides which token is accepted,
 * which upstream is looked up and how later errors are shaped. InstallHandler puts the resolver
 * and the client into one constant state that all requests share.
 */
#include "credproxy/handler.h"

#include <array>
#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "logging/logger.h"
#include "platform/http/ctx.h"
#include "platform/http/headers.h"
#include "platform/http/server.h"
#include "platform/http/status.h"
#include "platform/http/url.h"
#include "platform/httpclient/client.h"
#include "platform/proxy/proxy.h"
#include "vorn/loopback.h"

namespace rezaza::credproxy {

namespace http = platform::http;
namespace httpclient = platform::httpclient;

namespace {

// Removed from every outbound request, in this order, before the real key is set: the
// caller's token and anything else that names the caller or its way here.
constexpr std::array<std::string_view, 9> kStrippedHeaders = {
    "X-Api-Key", "Authorization",     "Proxy-Authorization", "Cookie",    "X-Forwarded-For",
    "X-Forwarded-Host", "X-Forwarded-Proto", "Forwarded", "X-Real-Ip",
};

constexpr std::string_view kNotLoopback = "the Rezaza provider proxy only accepts loopback callers";
constexpr std::string_view kPathRefused = "path not allowed on the Rezaza provider proxy";
constexpr std::string_view kBadToken = "invalid Rezaza session capability";
constexpr std::string_view kNoKey =
    "Rezaza has no API key for this session's provider - configure it in Settings > Providers";
constexpr std::string_view kBadBaseURL = "the session's provider base URL is invalid";
constexpr std::string_view kTooLarge = "request too large";
constexpr std::string_view kUnreachable = "the Rezaza provider proxy could not reach the provider";

// The declared Content-Length; none when absent or unreadable (the server checked it).
std::optional<std::uint64_t> declaredLength(const http::Headers& headers) {
  const std::string_view text = headers.Get("Content-Length");
  std::uint64_t n = 0;
  // from_chars accepts no sign or leading space here, and the end check rejects trailing text:
  // "12" gives 12, while "12a" and a number too large for 64 bits give none.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

struct State {
  Resolver resolve;
  std::shared_ptr<httpclient::Client> transport;
};

base::Status serve(const State& state, http::Ctx& ctx) {
  // The family is not known until the path has been routed, so this refusal and the one for a bad
  // path both use the Anthropic error shape.
  if (!vorn::IsLoopbackRequest(ctx.RemoteAddr(), ctx.request().headers)) {
    writeError(ctx, Kind::kAnthropic, http::kStatusForbidden, "permission_error", kNotLoopback);
    return base::OkStatus();
  }
  const std::optional<Routed> routed = route(ctx.Path());
  if (!routed) {
    writeError(ctx, Kind::kAnthropic, http::kStatusNotFound, "not_found_error", kPathRefused);
    return base::OkStatus();
  }
  const Kind kind = routed->kind;
  // The kind comes from the path, not from the token. Since the kind is part of what the MAC
  // covers, a token minted for one family fails on the other family's path.
  const VerifiedToken token = VerifyToken(credential(ctx.request().headers), kind);
  if (!token.ok) {
    writeError(ctx, kind, http::kStatusUnauthorized, "authentication_error", kBadToken);
    return base::OkStatus();
  }
  // A failed lookup, an empty key and an empty base URL all end in the same 401, so the caller
  // cannot tell them apart.
  auto upstream = state.resolve(ctx.Context(), token.session_id, kind);
  if (!upstream || upstream->APIKey.empty() || upstream->BaseURL.empty()) {
    writeError(ctx, kind, http::kStatusUnauthorized, "authentication_error", kNoKey);
    return base::OkStatus();
  }
  // The routed path starts with "/", so a slash left at the end of the base would double it in the
  // final URL.
  std::string_view base = upstream->BaseURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  auto parsed = http::ParseURL(base);
  if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http") || parsed->host.empty()) {
    writeError(ctx, kind, http::kStatusBadGateway, "api_error", kBadBaseURL);
    return base::OkStatus();
  }
  // Refuses an oversized body from its header alone, before the provider is contacted. A request
  // without a readable length passes this test and depends on the limit given to StreamBody.
  if (auto length = declaredLength(ctx.request().headers); length && *length > kMaxRequestBody) {
    writeError(ctx, kind, http::kStatusRequestEntityTooLarge, "request_too_large", kTooLarge);
    return base::OkStatus();
  }

  // The scheme and host of the upstream (no user information), its escaped path, the
  // routed path and the caller's query.
  std::string url = parsed->scheme + "://" + parsed->host + parsed->raw_path + routed->upstream_path;
  // For a base whose path is "/v1", the request "/openai/v1/responses?a=1" ends up at
  // "/v1/responses?a=1" on the upstream host.
  if (!ctx.request().raw_query.empty()) url += "?" + ctx.request().raw_query;
  // The callbacks below capture these locals by reference, so they must not run after serve has
  // returned.
  const std::string host = parsed->hostname();
  const std::string key = upstream->APIKey;
  const AuthStyle auth = upstream->Auth;
  platform::proxy::ProxyOptions options{
      .rewrite_request =
          [&](http::Ctx&, httpclient::Request& out) {
            // Authorization and X-Api-Key are on the list themselves, so deleting after setting
            // would remove the real key again.
            for (std::string_view name : kStrippedHeaders) out.headers.Del(name);
            if (auth == AuthStyle::kBearer) {
              out.headers.Set("Authorization", "Bearer " + key);
            } else {
              out.headers.Set("X-Api-Key", key);
            }
          },
      .client = state.transport,
      .on_error = [&](http::Ctx& c, const base::Error& err) -> base::Status {
        if (base::IsContextCanceled(err)) {
          // The caller went away: nothing is written and nothing logged; taking the
          // connection over ends it without an answer.
          (void)c.Hijack();
          return base::OkStatus();
        }
        // An error that carries status 413 is reported as the caller's oversized request, not as
        // an unreachable provider, and is not logged.
        if (base::FindDetail<http::HttpStatus>(err) != nullptr &&
            http::StatusOf(err) == http::kStatusRequestEntityTooLarge) {
          writeError(c, kind, http::kStatusRequestEntityTooLarge, "request_too_large", kTooLarge);
          return base::OkStatus();
        }
        // The cause goes to the log with the host name only, while the caller gets a fixed text
        // without the upstream's details.
        logging::Warning("provider proxy: upstream {} request failed: {}", host, err.message());
        writeError(c, kind, http::kStatusBadGateway, "api_error", kUnreachable);
        return base::OkStatus();
      },
  };
  auto forwarded = platform::proxy::Forward(ctx, url, options);
  // An answer cut off after it began: the connection ends; a caller's hang-up is no news.
  if (!forwarded && !base::IsContextCanceled(forwarded.error())) {
    logging::Warning("provider proxy: upstream {} request failed: {}", host, forwarded.error().message());
  }
  return forwarded;
}

}  // namespace

std::optional<Routed> route(std::string_view path) {
  // Lower-casing lets one pattern catch "%2F" and "%2f" alike. Encoded separators and dots are
  // refused because a later decoder could turn "a%2f..%2fb" into path steps that the segment loop
  // below never sees.
  const std::string lower = base::AsciiLower(path);
  for (std::string_view bad : {"%2f", "%2e", "%5c"}) {
    if (lower.find(bad) != std::string::npos) return std::nullopt;
  }
  if (path.find('\\') != std::string_view::npos || path.find("//") != std::string_view::npos) return std::nullopt;
  // Goes through the path one segment at a time, including the last, which has no slash after it.
  // Whole segments are compared, so "/a/../b" is refused while "/a/..b" passes.
  for (std::string_view rest = path;;) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (path.starts_with("/anthropic/v1/")) {
    // "/anthropic" is 10 characters, so "/anthropic/v1/messages" becomes "/v1/messages" and keeps
    // its version part.
    return Routed{.kind = Kind::kAnthropic, .upstream_path = std::string(path.substr(10))};
  }
  if (path.starts_with("/openai/v1/")) {
    // "/openai/v1" is also 10 characters, but here the version goes too, because the base URL of
    // this family already ends in it: "/openai/v1/responses" becomes "/responses".
    const std::string_view rest = path.substr(10);
    if (rest == "/") return std::nullopt;
    return Routed{.kind = Kind::kOpenAI, .upstream_path = std::string(rest)};
  }
  return std::nullopt;
}

std::string credential(const http::Headers& headers) {
  // A non-empty X-Api-Key wins even if it is no valid token; Authorization is not tried after it.
  if (const std::string_view key = headers.Get("X-Api-Key"); !key.empty()) return std::string(key);
  const std::string_view auth = headers.Get("Authorization");
  // Seven is the length of "bearer ". A value with only spaces after it is trimmed to "", which
  // VerifyToken refuses.
  if (auth.size() > 7 && base::AsciiLower(auth.substr(0, 7)) == "bearer ") {
    return std::string(base::TrimSpace(auth.substr(7)));
  }
  return "";
}

void writeError(http::Ctx& ctx, Kind kind, int status, std::string_view type, std::string_view message) {
  base::json::Value inner = base::json::Value::object();
  inner["message"] = std::string(message);
  inner["type"] = std::string(type);
  base::json::Value body = base::json::Value::object();
  body["error"] = std::move(inner);
  if (kind != Kind::kOpenAI) body["type"] = "error";
  ctx.Set("Content-Type", "application/json");
  // Keeps a refusal out of caches, so that a retry after the cause is gone is not answered with
  // the old error.
  ctx.Set("Cache-Control", "no-store");
  ctx.Status(status);
  (void)ctx.Send(base::json::Dump(body) + "\n", "application/json");
}

void InstallHandler(http::Server& server, Resolver resolve, std::shared_ptr<httpclient::Client> transport) {
  auto state = std::make_shared<const State>(State{.resolve = std::move(resolve), .transport = std::move(transport)});
  // The lambda holds a share of the state, which keeps the resolver and the client alive as long
  // as the handler exists. The stream limit is the same constant that serve compares with the
  // declared length, and the two should stay equal.
  server.router().Use([state](http::Ctx& ctx) { return serve(*state, ctx); }).StreamBody(kMaxRequestBody);
}

}  // namespace rezaza::credproxy
