/*
 * Speaks JSON-RPC over HTTP POST to one MCP endpoint and keeps the session this needs. Call makes
 * sure the session is open, sends the request, and opens a new session once if the old one has
 * expired. initialize does the handshake and publishes session id and version together under mu_,
 * which is not held during network traffic. doWith builds and sends each message, and its stream
 * handlers choose from the answer's head how the body is read.
 */
#include "vorn/transport.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/go_format.h"
#include "base/try.h"
#include "buildinfo/version.h"
#include "platform/httpclient/client.h"
#include "vorn/oauth/auth_param.h"
#include "vorn/transport_answer.h"

namespace rezaza::vorn {

namespace {

namespace httpclient = platform::httpclient;

// Marks the error with which a data handler ends reading early. doWith recognizes it and does not
// count it as a failure.
constexpr std::string_view kStopKind = "vorn.StopReading";

std::string TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The media type of a Content-Type value, in lower case and without parameters.
std::string MediaType(std::string_view content_type) {
  // Without ";" the search gives npos and the whole value is taken. "Text/Event-Stream;
  // charset=utf-8" becomes "text/event-stream".
  std::string out = TrimSpace(content_type.substr(0, content_type.find(';')));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsSupportedVersion(std::string_view version) {
  for (std::string_view v : kSupportedProtocolVersions) {
    if (v == version) return true;
  }
  return false;
}

// The `protocolVersion` of an initialize result; "" when absent or not a text.
std::string NegotiatedVersion(const base::RawJson& result) {
  auto value = result.Parse();
  if (!value || !value->is_object()) return {};
  auto it = value->find("protocolVersion");
  if (it == value->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::string UnauthorizedError::Text() const {
  // Without an error code the server merely asked for authorization; with one, such as
  // "invalid_token", it refused the token that was sent.
  if (ErrorCode.empty()) return "vorn requires authorization";
  return "vorn rejected the access token (" + ErrorCode + ")";
}

base::Error UnauthorizedError::AsError() const { return base::Error::OfKind(kUnauthorizedKind, Text()).WithDetail(*this); }

const UnauthorizedError* AsUnauthorized(const base::Error& err) {
  const base::Error* found = base::FindKind(err, kUnauthorizedKind);
  return found == nullptr ? nullptr : found->Detail<UnauthorizedError>();
}

std::string RPCError::Text() const { return fmt::format("vorn MCP error {}: {}", code, message); }

base::Error RPCError::AsError() const { return base::Error::OfKind(kRPCErrorKind, Text()).WithDetail(*this); }

const RPCError* AsRPCError(const base::Error& err) {
  const base::Error* found = base::FindKind(err, kRPCErrorKind);
  return found == nullptr ? nullptr : found->Detail<RPCError>();
}

base::Error SessionExpiredError() { return base::Error::OfKind(kSessionExpiredKind, "vorn MCP session expired"); }

bool IsSessionExpired(const base::Error& err) { return base::HasKind(err, kSessionExpiredKind); }

Transport::Transport(std::string endpoint, httpclient::Client& http) : endpoint_(std::move(endpoint)), http_(http) {}

std::string Transport::SessionIDForTesting() const {
  std::lock_guard lock(mu_);
  return session_id_;
}

std::string Transport::ProtocolVersionForTesting() const {
  std::lock_guard lock(mu_);
  return protocol_version_;
}

// Clears all three fields under one lock, so that no caller sees the session as open with its id
// already gone.
void Transport::Reset() {
  std::lock_guard lock(mu_);
  initialized_ = false;
  session_id_.clear();
  protocol_version_.clear();
}

// Repeats a request only after an expired session, and only once: if the second attempt expires
// too, that error goes to the caller.
base::Result<base::RawJson> Transport::Call(const base::ContextPtr& ctx, std::string_view access_token,
                                            std::string_view method, const std::optional<base::RawJson>& params) {
  RZ_TRY(ensureInitialized(ctx, access_token));
  auto result = request(ctx, access_token, method, params);
  if (result || !IsSessionExpired(result.error())) return result;
  Reset();
  RZ_TRY(ensureInitialized(ctx, access_token));
  return request(ctx, access_token, method, params);
}

// Returns once the session is open. Callers that arrive during an opening share its outcome,
// success or failure, except when it failed because its leader's context ended.
base::Status Transport::ensureInitialized(const base::ContextPtr& ctx, std::string_view access_token) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (initialized_) return base::OkStatus();
    }
    // One opening runs at a time; the others wait for it, each on its own context.
    bool led = false;
    auto opened = opening_.Do(ctx, 0, [&]() -> base::Result<bool> {
      // Set only in the caller whose function runs, which tells the leader from those that waited.
      led = true;
      RZ_TRY(initialize(ctx, access_token));
      return true;
    });
    if (opened) return base::OkStatus();
    // An opening led by a caller whose context ended says nothing about ours: try again.
    const base::Error& err = opened.error();
    // If caller A leads and is canceled, B, whose own context still runs, goes round again and may
    // lead the next opening. A leader, or a caller whose own context is done, returns the error.
    if (!led && !ctx->Done() && (base::IsContextCanceled(err) || base::IsDeadlineExceeded(err))) continue;
    return err;
  }
}

// Runs inside opening_, so one handshake at a time. The fields are written only after both
// messages succeed; a failure on the way leaves initialized_ false, and the next Call starts
// afresh.
base::Status Transport::initialize(const base::ContextPtr& ctx, std::string_view access_token) {
  {
    std::lock_guard lock(mu_);
    session_id_.clear();
    protocol_version_.clear();
  }
  nlohmann::ordered_json params = {
      {"protocolVersion", kSupportedProtocolVersions.front()},
      {"capabilities", nlohmann::ordered_json::object()},
      {"clientInfo", {{"name", buildinfo::kName}, {"version", buildinfo::kVersion}}},
  };
  // Sent without session id and version, as neither exists yet. A 404 here is therefore an
  // ordinary endpoint error, not an expired session.
  Exchange opened = RZ_TRY(doWith(ctx, access_token, "", "", "initialize", base::RawJson(params.dump()), Message::kRequest));
  const std::string version = NegotiatedVersion(opened.result);
  if (!IsSupportedVersion(version)) {
    return base::Errorf("vorn MCP server negotiated unsupported protocol version {}", base::Quote(version));
  }
  // Session id and version are passed by hand because the members are still empty at this point.
  RZ_TRY(doWith(ctx, access_token, opened.session_id, version, "notifications/initialized", std::nullopt,
                Message::kNotification));
  std::lock_guard lock(mu_);
  session_id_ = opened.session_id;
  protocol_version_ = version;
  initialized_ = true;
  return base::OkStatus();
}

// Copies session id and version under the lock and sends without it, so a slow answer does not
// block other callers or Reset.
base::Result<base::RawJson> Transport::request(const base::ContextPtr& ctx, std::string_view access_token,
                                               std::string_view method, const std::optional<base::RawJson>& params) {
  std::string session_id, version;
  {
    std::lock_guard lock(mu_);
    session_id = session_id_;
    version = protocol_version_;
  }
  Exchange answer = RZ_TRY(doWith(ctx, access_token, session_id, version, method, params, Message::kRequest));
  return std::move(answer.result);
}

// Sends one message and returns the result with the session id from the answer's header. Session
// and version come as arguments, since initialize needs values that are not yet in the members.
// The status is judged before any read error, so a 401 whose body breaks off is still an
// UnauthorizedError.
base::Result<Transport::Exchange> Transport::doWith(const base::ContextPtr& ctx, std::string_view access_token,
                                                    std::string_view session_id, std::string_view protocol_version,
                                                    std::string_view method,
                                                    const std::optional<base::RawJson>& params, Message kind) {
  const bool notification = kind == Message::kNotification;
  std::int64_t id = 0;
  std::string body = R"({"jsonrpc":"2.0",)";
  if (!notification) {
    // A notification carries no id, and by JSON-RPC gets no answer; a request looks like
    // {"jsonrpc":"2.0","id":7,"method":"tools/list"}.
    id = ++next_id_;
    body += fmt::format(R"("id":{},)", id);
  }
  // Dumped as JSON so that quotes or control characters in the name are escaped.
  body += R"("method":)" + nlohmann::json(std::string(method)).dump();
  if (params) {
    // Checked here so that no malformed message leaves.
    RZ_TRY(base::RawJson::FromText(params->view()));
    body += R"(,"params":)" + params->bytes();
  }
  body += "}";

  httpclient::Request req{.method = "POST", .url = endpoint_, .body = std::move(body)};
  // The request carries the access token and session id, which must not follow a redirect to
  // another host. A 3xx ends as an "HTTP %d" error.
  req.redirects = httpclient::Redirects::kNone;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json, text/event-stream");
  if (!access_token.empty()) req.headers.Set("Authorization", "Bearer " + std::string(access_token));
  if (!session_id.empty()) req.headers.Set("Mcp-Session-Id", session_id);
  if (!protocol_version.empty()) req.headers.Set("MCP-Protocol-Version", protocol_version);

  // What the answer's head decides: how much of the body is read, and whether it is an
  // event stream read as it arrives.
  enum class Read { kDrain, kErrorText, kResult, kEvents };
  int status = 0;
  std::string session_header, challenge;
  Read mode = Read::kErrorText;
  std::size_t bound = 0;
  std::string collected;
  SseAnswerReader events(id);
  httpclient::StreamHandlers handlers{
      .on_response = [&](const httpclient::Response& head) -> base::Status {
        status = head.status;
        session_header = std::string(head.headers.Get("Mcp-Session-Id"));
        challenge = std::string(head.headers.Get("WWW-Authenticate"));
        const bool ok = status >= 200 && status <= 299;
        // In these cases the status alone decides the outcome, so the body is read only up to a
        // small bound and not interpreted.
        if (status == 401 || (status == 404 && !session_id.empty()) ||
            (notification && (status == 200 || status == 202 || status == 204))) {
          mode = Read::kDrain, bound = kMaxDrainedBodyBytes;
        } else if (ok && MediaType(head.headers.Get("Content-Type")) == "text/event-stream") {
          mode = Read::kEvents, bound = kMaxResultBytes;
        } else if (ok) {
          mode = Read::kResult, bound = kMaxResultBytes;
        } else {
          mode = Read::kErrorText, bound = kMaxErrorTextBytes;
        }
        return base::OkStatus();
      },
      .on_data = [&](std::string_view data) -> base::Status {
        if (mode == Read::kEvents) {
          // Feed returning false ends the reading; the server may keep an event stream open long
          // after the answer has come.
          if (!events.Feed(data)) return base::Error::OfKind(kStopKind, "stop");
          return base::OkStatus();
        }
        // `collected` stays below `bound` between calls, so the subtraction cannot wrap. With 3
        // bytes left, a piece of 5 adds 3 and ends the reading.
        collected.append(data.substr(0, bound - collected.size()));
        if (collected.size() >= bound) return base::Error::OfKind(kStopKind, "stop");
        return base::OkStatus();
      },
  };
  auto sent = http_.Stream(ctx, req, std::move(handlers));
  std::optional<base::Error> read_error;
  if (!sent && sent.error().kind() != kStopKind) {
    // Status 0 means that no head arrived, so nothing can be judged. After a head, the error is
    // kept and matters only if a result was expected.
    if (status == 0) return base::Errorf("vorn MCP request failed: {}", httpclient::TransportReason(sent.error()).message());
    read_error = httpclient::TransportReason(sent.error());
  }
  // After an early stop `sent` is an error, and the status noted by on_response stays in use.
  if (sent) status = sent->status;

  Exchange out{.result = {}, .session_id = session_header};
  if (status == 401) return UnauthorizedError{.ErrorCode = oauth::ParseAuthParam(challenge, "error")}.AsError();
  // A 404 means an expired session only if a session id was sent; this is the error on which Call
  // opens a new one.
  if (status == 404 && !session_id.empty()) return SessionExpiredError();
  if (mode == Read::kDrain) return out;
  if (mode == Read::kErrorText) {
    // Shows as much of the server's text as was collected, at most kMaxErrorTextBytes, even if
    // reading broke off.
    return base::Errorf("vorn MCP endpoint returned HTTP {}: {}", status, TrimSpace(collected));
  }
  // Checked before decoding, so a broken connection is reported as such and not as invalid JSON.
  if (read_error) return base::Wrap(*read_error, "reading vorn MCP response");
  auto answer = mode == Read::kEvents ? events.Finish() : decodeRPCResponse(collected);
  if (!answer) return base::Wrap(answer.error(), "invalid vorn MCP response");
  out.result = RZ_TRY(answerOf(std::move(*answer)));
  return out;
}

}  // namespace rezaza::vorn
