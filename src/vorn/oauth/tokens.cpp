// Client registration, the authorization request and the token endpoint's grants.
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/json_codec.h"
#include "base/try.h"
#include "platform/http/url.h"
#include "platform/httpclient/client.h"
#include "vorn/oauth/capped_exchange.h"
#include "vorn/oauth/oauth.h"
#include "vorn/oauth/records_json.h"

namespace rezaza::vorn::oauth {

namespace {

namespace httpclient = platform::httpclient;
using platform::http::QueryValues;

// The parts of an answer its callers judge. postForm does not interpret the status, so a 400 comes
// back just as a 200 does.
struct FormAnswer {
  int status = 0;
  std::string body;
};

// POSTs `form` (keys in sorted order) and returns status and body. A transport failure is
// "token endpoint request failed: %v" with the bare reason: the form carries codes and
// tokens, the URL none, and neither appears in the text.
base::Result<FormAnswer> postForm(const base::ContextPtr& ctx, httpclient::Client& client, std::string_view endpoint,
                                  const QueryValues& form) {
  httpclient::Request req{.method = "POST", .url = std::string(endpoint), .body = form.Encode()};
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  auto answer = SendCapped(ctx, client, std::move(req), kMaxAnswerBytes);
  if (!answer) {
    return base::Errorf("token endpoint request failed: {}", httpclient::TransportReason(answer.error()).message());
  }
  return FormAnswer{.status = answer->response.status, .body = std::move(answer->response.body)};
}

// The shared last step of ExchangeCode and Refresh. Only a 200 with a non-empty access_token
// becomes a Token, so neither of them checks again.
base::Result<Token> tokenRequest(const base::ContextPtr& ctx, httpclient::Client& client, std::string_view endpoint,
                                 const QueryValues& form) {
  FormAnswer answer = RZ_TRY(postForm(ctx, client, endpoint, form));
  if (answer.status != 200) return parseError(answer.status, answer.body);
  auto token = base::json::DecodeText<Token>(answer.body);
  // An undecodable body and one without the token give the same error; the decoder's own error is
  // dropped.
  if (!token || token->access_token.empty()) {
    return Error{.Status = 200, .Code = "invalid_token_response", .Description = "token response has no access_token"}
        .AsError();
  }
  return token;
}

}  // namespace

// Fails early without an endpoint, then posts the client's metadata as JSON and returns the answer
// once it holds a client_id.
base::Result<RegistrationResponse> Register(const base::ContextPtr& ctx, httpclient::Client& client,
                                            std::string_view registration_endpoint, std::string_view client_name,
                                            const std::vector<std::string>& redirect_uris,
                                            const std::vector<std::string>& grant_types,
                                            const std::vector<std::string>& response_types,
                                            std::string_view token_endpoint_auth_method, std::string_view scope) {
  if (registration_endpoint.empty()) {
    // Status 0 marks that no request was made, and Text() then leaves out the "(HTTP n)" part.
    return Error{.Status = 0,
                 .Code = "registration_not_supported",
                 .Description = "the vorn authorization server does not offer dynamic client registration"}
        .AsError();
  }
  const RegistrationRequest request{.client_name = std::string(client_name),
                                    .redirect_uris = redirect_uris,
                                    .grant_types = grant_types,
                                    .response_types = response_types,
                                    .token_endpoint_auth_method = std::string(token_endpoint_auth_method),
                                    .scope = std::string(scope)};
  base::json::Value body;
  to_json(body, request);
  httpclient::Request req{.method = "POST", .url = std::string(registration_endpoint), .body = body.dump()};
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  auto answer = SendCapped(ctx, client, std::move(req), kMaxAnswerBytes);
  // Wrapped, so the cause stays findable in the error, while postForm passes on only the reason's
  // text.
  if (!answer) return base::Wrap(answer.error(), "client registration");
  const int status = answer->response.status;
  // RFC 7591 answers a registration with 201; a plain 200 is accepted as well.
  if (status != 200 && status != 201) return parseError(status, answer->response.body);
  auto registered = base::json::DecodeText<RegistrationResponse>(answer->response.body);
  if (!registered || registered->client_id.empty()) {
    return Error{.Status = status, .Code = "invalid_client_metadata", .Description = "registration response has no client_id"}
        .AsError();
  }
  return registered;
}

// Collects the parameters this request sets, copies over the endpoint's other ones, and puts the
// URL together again around the merged query.
base::Result<std::string> AuthorizeURL(std::string_view authorization_endpoint, std::string_view client_id,
                                       std::string_view redirect_uri, std::string_view state,
                                       std::string_view challenge, std::string_view resource,
                                       const std::vector<std::string>& scopes) {
  // Only the query and the fragment are taken from the parse; the part before them is cut from the
  // original text further down.
  ParsedURL parsed = RZ_TRY(ParseURL(authorization_endpoint));
  std::vector<std::pair<std::string, std::string>> set = {
      {"response_type", "code"},
      {"client_id", std::string(client_id)},
      {"redirect_uri", std::string(redirect_uri)},
      {"state", std::string(state)},
      {"code_challenge", std::string(challenge)},
      {"code_challenge_method", "S256"},
  };
  if (!resource.empty()) set.emplace_back("resource", std::string(resource));
  if (!scopes.empty()) {
    std::string joined;
    for (const std::string& s : scopes) {
      // The blank goes in once `joined` has text, so "read" and "write" give "read write" with no
      // leading blank.
      if (!joined.empty()) joined.push_back(' ');
      joined += s;
    }
    set.emplace_back("scope", std::move(joined));
  }
  const QueryValues existing = QueryValues::Parse(parsed.raw_query);
  QueryValues query;
  for (const auto& [key, value] : existing.pairs()) {
    // A key set here wins over the endpoint's own, so the server never sees two differing values
    // for state or client_id. From "tenant=a&state=x" only tenant=a is kept. When `resource` is
    // empty it is not in `set`, and a resource in the endpoint's query stays.
    const bool replaced = std::any_of(set.begin(), set.end(), [&](const auto& p) { return p.first == key; });
    if (!replaced) query.Add(key, value);
  }
  // Moves the strings out of `set`, so this must come after the loop above, which still compares
  // its keys.
  for (auto& [key, value] : set) query.Add(std::move(key), std::move(value));

  std::string_view base = authorization_endpoint;
  // Scheme, host and path stay exactly as given. Without "?" or "#" the search gives npos, and the
  // whole text is the base.
  base = base.substr(0, base.find_first_of("?#"));
  std::string out = fmt::format("{}?{}", base, query.Encode());
  // The fragment must come last: a query written after "#" would be part of the fragment and not
  // reach the server.
  if (!parsed.fragment.empty()) out += "#" + parsed.fragment;
  return out;
}

// `redirect_uri` must be the one given to AuthorizeURL, and `verifier` the one whose S256
// challenge was sent there, since the server compares both with the authorization request.
base::Result<Token> ExchangeCode(const base::ContextPtr& ctx, httpclient::Client& client,
                                 std::string_view token_endpoint, std::string_view client_id, std::string_view code,
                                 std::string_view redirect_uri, std::string_view verifier, std::string_view resource) {
  QueryValues form;
  form.Add("grant_type", "authorization_code");
  form.Add("code", std::string(code));
  form.Add("redirect_uri", std::string(redirect_uri));
  form.Add("client_id", std::string(client_id));
  form.Add("code_verifier", std::string(verifier));
  // An empty resource is left out here, as in AuthorizeURL, so both requests name the same
  // resource or none.
  if (!resource.empty()) form.Add("resource", std::string(resource));
  return tokenRequest(ctx, client, token_endpoint, form);
}

// The answer may leave refresh_token empty, as the member is optional; the caller then goes on
// using the token it sent. A refresh token the server no longer accepts is answered with
// "invalid_grant", which IsReauthError recognizes.
base::Result<Token> Refresh(const base::ContextPtr& ctx, httpclient::Client& client, std::string_view token_endpoint,
                            std::string_view client_id, std::string_view refresh_token, std::string_view resource) {
  QueryValues form;
  form.Add("grant_type", "refresh_token");
  form.Add("refresh_token", std::string(refresh_token));
  form.Add("client_id", std::string(client_id));
  if (!resource.empty()) form.Add("resource", std::string(resource));
  return tokenRequest(ctx, client, token_endpoint, form);
}

base::Status Revoke(const base::ContextPtr& ctx, httpclient::Client& client, std::string_view revocation_endpoint,
                    std::string_view client_id, std::string_view token, std::string_view token_type_hint) {
  // A plain error without the OAuth detail, so AsOAuthError gives null for it.
  if (revocation_endpoint.empty()) return base::Error("no revocation endpoint");
  QueryValues form;
  form.Add("token", std::string(token));
  form.Add("client_id", std::string(client_id));
  if (!token_type_hint.empty()) form.Add("token_type_hint", std::string(token_type_hint));
  // A transport failure here carries postForm's wording, "token endpoint request failed", though
  // the endpoint is the revocation one.
  FormAnswer answer = RZ_TRY(postForm(ctx, client, revocation_endpoint, form));
  if (answer.status != 200) return parseError(answer.status, answer.body);
  // The body of a 200 is not read. RFC 7009 also answers 200 for a token the server does not know,
  // so success does not prove that the token existed.
  return base::OkStatus();
}

}  // namespace rezaza::vorn::oauth
