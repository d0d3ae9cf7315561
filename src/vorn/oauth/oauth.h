// The vorn connector's client of MCP authorization: finding the authorization server that
// protects an MCP endpoint (protected-resource metadata, authorization-server metadata with
// the OpenID configuration as last resort), registering a public client, the PKCE
// authorization request, and obtaining, refreshing and revoking tokens. It keeps no state:
// every network operation takes the caller's context and HTTP client, follows no redirect,
// and reads at most 1 MiB of any answer. Nothing here is logged; no error text holds a
// token, code or verifier.
//
// Threads: every function may run concurrently from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/pkce.h"
#include "base/result.h"
#include "vorn/oauth/auth_param.h"
#include "vorn/oauth/endpoint.h"
#include "vorn/oauth/oauth_error.h"
#include "vorn/oauth/records.h"

namespace rezaza::platform::httpclient {
class Client;
}  // namespace rezaza::platform::httpclient

namespace rezaza::vorn::oauth {

// PKCE and state come from the program's one implementation.
using base::NewPKCE;
using base::NewState;
using base::S256Challenge;

// Discovers the authorization of `mcp_url`: the endpoint rule on it; a probe POST whose 401
// challenge may name the metadata (`resource_metadata`), else the well-known address; the
// resource metadata, which must be for `mcp_url`; its first authorization server and that
// server's metadata, whose issuer must match and which must offer PKCE "S256"; its
// endpoints must pass the endpoint rule (loopback http only when `mcp_url` is loopback
// http). Errors: "invalid URL %q", "refusing non-https endpoint %q", "protected resource
// metadata: %w", "protected resource metadata is for %q, not %q", "protected resource
// metadata lists no authorization server", "authorization server metadata: %w",
// "authorization server metadata issuer %q does not match %q", "authorization server does
// not support PKCE S256"; a fetch fails with "GET %s: HTTP %d" or "GET %s: invalid JSON: %w".
base::Result<Discovery> Discover(const base::ContextPtr& ctx, platform::httpclient::Client& client,
                                 std::string_view mcp_url);

// Registers a public client. An empty endpoint is the oauth::Error
// "registration_not_supported" (status 0); a transport failure "client registration: %w";
// a 200/201 without `client_id` "invalid_client_metadata"; other statuses parseError.
base::Result<RegistrationResponse> Register(const base::ContextPtr& ctx, platform::httpclient::Client& client,
                                            std::string_view registration_endpoint, std::string_view client_name,
                                            const std::vector<std::string>& redirect_uris,
                                            const std::vector<std::string>& grant_types,
                                            const std::vector<std::string>& response_types,
                                            std::string_view token_endpoint_auth_method, std::string_view scope);

// The authorization endpoint with its own query kept and response_type "code", client_id,
// redirect_uri, state, code_challenge, code_challenge_method "S256", resource (when not
// empty) and scope (the scopes joined by blanks, when any) set; keys in sorted order.
// Fails with the endpoint's parse error.
base::Result<std::string> AuthorizeURL(std::string_view authorization_endpoint, std::string_view client_id,
                                       std::string_view redirect_uri, std::string_view state,
                                       std::string_view challenge, std::string_view resource,
                                       const std::vector<std::string>& scopes);

// The token endpoint's grants. A transport failure is "token endpoint request failed: %v";
// a status other than 200 goes through parseError; a 200 without `access_token` (or not a
// token object) is "invalid_token_response" (status 200).
base::Result<Token> ExchangeCode(const base::ContextPtr& ctx, platform::httpclient::Client& client,
                                 std::string_view token_endpoint, std::string_view client_id, std::string_view code,
                                 std::string_view redirect_uri, std::string_view verifier, std::string_view resource);
base::Result<Token> Refresh(const base::ContextPtr& ctx, platform::httpclient::Client& client,
                            std::string_view token_endpoint, std::string_view client_id,
                            std::string_view refresh_token, std::string_view resource);

// Revokes `token` (RFC 7009). "no revocation endpoint" when the endpoint is empty; 200 is
// success; other statuses go through parseError.
base::Status Revoke(const base::ContextPtr& ctx, platform::httpclient::Client& client,
                    std::string_view revocation_endpoint, std::string_view client_id, std::string_view token,
                    std::string_view token_type_hint);

}  // namespace rezaza::vorn::oauth
