// Discovery of the authorization server that protects an MCP endpoint.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/go_format.h"
#include "base/json_codec.h"
#include "base/try.h"
#include "platform/httpclient/client.h"
#include "vorn/oauth/capped_exchange.h"
#include "vorn/oauth/oauth.h"
#include "vorn/oauth/records_json.h"

namespace rezaza::vorn::oauth {

namespace {

namespace httpclient = platform::httpclient;

constexpr std::string_view kProbeBody = R"({"jsonrpc":"2.0","id":0,"method":"ping"})";

// GET `url` as JSON into a T. A transport failure comes back unchanged; an answer other
// than 200 (a redirect too) is "GET %s: HTTP %d".
template <class T>
base::Result<T> getJSON(const base::ContextPtr& ctx, httpclient::Client& client, const std::string& url) {
  httpclient::Request req{.method = "GET", .url = url};
  req.headers.Set("Accept", "application/json");
  CappedAnswer answer = RZ_TRY(SendCapped(ctx, client, std::move(req), kMaxAnswerBytes));
  if (answer.response.status != 200) return base::Errorf("GET {}: HTTP {}", url, answer.response.status);
  auto decoded = base::json::DecodeText<T>(answer.response.body);
  if (!decoded) return base::Wrap(decoded.error(), fmt::format("GET {}: invalid JSON", url));
  return decoded;
}

// The metadata address named by the endpoint's 401 challenge, or "" (no 401, no parameter,
// or no answer at all: discovery then tries the well-known address).
std::string probeResourceMetadata(const base::ContextPtr& ctx, httpclient::Client& client,
                                  std::string_view mcp_url) {
  httpclient::Request req{.method = "POST", .url = std::string(mcp_url), .body = std::string(kProbeBody)};
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json, text/event-stream");
  auto answer = SendCapped(ctx, client, std::move(req), kMaxAnswerBytes);
  if (!answer || answer->response.status != 401) return {};
  return ParseAuthParam(answer->response.headers.Get("WWW-Authenticate"), "resource_metadata");
}

base::Result<ServerMetadata> fetchServerMetadata(const base::ContextPtr& ctx, httpclient::Client& client,
                                                 std::string_view server_url) {
  std::vector<std::string> candidates;
  auto add = [&](std::string url) {
    if (std::find(candidates.begin(), candidates.end(), url) == candidates.end()) candidates.push_back(std::move(url));
  };
  if (auto url = wellKnownURL(server_url, "oauth-authorization-server")) add(std::move(*url));
  add(std::string(trimOneSlash(server_url)) + "/.well-known/oauth-authorization-server");
  if (auto url = wellKnownURL(server_url, "openid-configuration")) add(std::move(*url));
  base::Error last("no candidate");
  for (const std::string& url : candidates) {
    auto metadata = getJSON<ServerMetadata>(ctx, client, url);
    if (metadata) return metadata;
    last = metadata.error();
    if (ctx->Done()) break;
  }
  return base::Wrap(last, "authorization server metadata");
}

}  // namespace

base::Result<Discovery> Discover(const base::ContextPtr& ctx, httpclient::Client& client, std::string_view mcp_url) {
  RZ_TRY(CheckEndpoint(mcp_url));
  const LoopbackHTTP policy = loopbackPolicyFor(mcp_url);

  std::string metadata_url = probeResourceMetadata(ctx, client, mcp_url);
  if (metadata_url.empty()) metadata_url = RZ_TRY(wellKnownURL(mcp_url, "oauth-protected-resource"));
  RZ_TRY(checkEndpoint(metadata_url, policy));

  auto resource = getJSON<ProtectedResourceMetadata>(ctx, client, metadata_url);
  if (!resource) return base::Wrap(resource.error(), "protected resource metadata");
  if (normalizeResource(resource->resource) != normalizeResource(mcp_url)) {
    return base::Errorf("protected resource metadata is for {}, not {}", base::Quote(resource->resource),
                        base::Quote(mcp_url));
  }
  if (resource->authorization_servers.empty()) {
    return base::Error("protected resource metadata lists no authorization server");
  }
  const std::string& server_url = resource->authorization_servers.front();
  RZ_TRY(checkEndpoint(server_url, policy));

  ServerMetadata server = RZ_TRY(fetchServerMetadata(ctx, client, server_url));
  if (trimOneSlash(server.issuer) != trimOneSlash(server_url)) {
    return base::Errorf("authorization server metadata issuer {} does not match {}", base::Quote(server.issuer),
                        base::Quote(server_url));
  }
  const auto& methods = server.code_challenge_methods_supported;
  if (std::find(methods.begin(), methods.end(), "S256") == methods.end()) {
    return base::Error("authorization server does not support PKCE S256");
  }
  RZ_TRY(checkEndpoint(server.authorization_endpoint, policy));
  RZ_TRY(checkEndpoint(server.token_endpoint, policy));
  if (!server.registration_endpoint.empty()) RZ_TRY(checkEndpoint(server.registration_endpoint, policy));
  if (!server.revocation_endpoint.empty()) RZ_TRY(checkEndpoint(server.revocation_endpoint, policy));

  return Discovery{.MCPURL = std::string(mcp_url), .Resource = std::move(*resource), .Server = std::move(server)};
}

}  // namespace rezaza::vorn::oauth
