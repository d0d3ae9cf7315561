/*
 * Builds the client for the application's control endpoints from the environment, posts JSON
 * through it and turns the answers into statuses. NewControlClientFromEnv yields either a usable
 * client or null, and GuardTool accepts both. GuardTool classifies the tool, posts its question
 * through ControlClient::Post and maps the outcome to "run" or to a tool error. Post adds the
 * session headers and hands the request to PostToRezazaServer, which streams the body up to a cap.
 * The HTTP client behind it is the one piece of state made after construction.
 */
#include "mcp/control_client.h"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include "base/json_codec.h"

#include "platform/httpclient/client.h"
#include "toolguard/toolguard.h"
#include "vorn/loopback.h"

namespace rezaza::mcp {
namespace {

constexpr std::string_view kSessionIDHeader = "X-Rezaza-Session-Id";
// Ends a streamed answer once the cap is reached; the part read so far is the answer.
constexpr std::string_view kAnswerCappedKind = "ControlAnswerCapped";

// An unset variable and an empty one both come back as "", which lets NewControlClientFromEnv test
// them with a single empty() each. The name is copied because a string_view need not end in the
// NUL that getenv relies on.
std::string env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The host and port of an http URL ("" when it is not one).
std::string_view httpAuthority(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!startsWithNoCase(url, kScheme)) return {};
  std::string_view rest = url.substr(kScheme.size());
  // The authority ends at the first "/", "?" or "#"; with none of them find_first_of gives npos
  // and the whole rest is kept.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

// Every shape other than an object with a string `error` gives "", which Post takes as the sign to
// word the message from the HTTP status.
std::string errorText(const base::json::Value& body) {
  if (!body.is_object()) return {};
  auto it = body.find("error");
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

base::Result<ServerAnswer> PostToRezazaServer(platform::httpclient::Client& http, const base::ContextPtr& ctx,
                                              const platform::httpclient::Request& req, std::size_t max_bytes) {
  ServerAnswer answer;
  bool capped = false;
  auto res = http.Stream(ctx, req,
                         {.on_response =
                              [&answer](const platform::httpclient::Response& head) {
                                answer.status = head.status;
                                return base::OkStatus();
                              },
                          .on_data = [&](std::string_view data) -> base::Status {
                            // The subtraction cannot wrap, since the text never grows past
                            // max_bytes. With a cap of 10 and 7 bytes held, room is 3: a chunk of
                            // 5 adds its first 3 and ends the stream. A chunk of exactly 3 ends it
                            // as well, because the cap is then reached.
                            const std::size_t room = max_bytes - answer.text.size();
                            answer.text.append(data.substr(0, room));
                            if (data.size() >= room && answer.text.size() == max_bytes) {
                              capped = true;
                              return base::Error::OfKind(kAnswerCappedKind, "answer capped");
                            }
                            return base::OkStatus();
                          }});
  // Stopping at the cap surfaces as a failed stream, yet it counts as success here. Both the flag
  // and the kind must match, so a transport error is still reported as unreachable.
  if (!res.ok() && !(capped && base::HasKind(res.error(), kAnswerCappedKind))) {
    return base::Error(fmt::format("Rezaza server unreachable: {}", res.error().message()));
  }
  // After a capped stream `res` holds an error and no response; the status then is the one
  // on_response stored when the head arrived.
  if (res.ok()) answer.status = res->status;
  return answer;
}

ControlClient::ControlClient(std::string session_id, std::string base_url, std::string token)
    : session_id_(std::move(session_id)), base_url_(std::move(base_url)), token_(std::move(token)) {}

ControlClient::~ControlClient() = default;

base::Status ControlClient::Post(const base::ContextPtr& ctx, std::string_view path, const base::json::Value& body,
                                 base::json::Value* answer) const {
  auto encoded = base::json::Marshal(body);
  if (!encoded.ok()) return encoded.error();

  // Post is const and may run on several threads, so the first post makes the client under
  // call_once and the others wait for it and share it.
  std::call_once(http_once_, [this] { http_ = std::make_unique<platform::httpclient::Client>(); });
  platform::httpclient::Request req{.method = "POST", .url = base_url_ + std::string(path)};
  req.body = std::move(*encoded);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer " + token_);
  req.headers.Set(kSessionIDHeader, session_id_);
  // The request carries the bearer token, and only the configured address was checked as loopback;
  // following a redirect could take it elsewhere.
  req.redirects = platform::httpclient::Redirects::kNone;

  auto got = PostToRezazaServer(*http_, ctx, req, kControlMaxAnswerBytes);
  if (!got.ok()) return got.error();
  const int status = got->status;
  const std::string& text = got->text;

  // Only 200 is success; any other status, 204 included, goes to the error path below.
  if (status == 200) {
    // A caller that passes no `answer` cares for the status alone, so the body is not parsed and
    // its content cannot fail the post.
    if (answer == nullptr) return base::OkStatus();
    auto parsed = base::json::Parse(text);
    if (!parsed.ok()) return base::Error("invalid response from the Rezaza server");
    *answer = std::move(*parsed);
    return base::OkStatus();
  }
  std::string message;
  // A body that is not JSON is no error of its own here: a 502 with an HTML page ends as "Rezaza
  // server returned HTTP 502". The status also travels as the error's detail, so callers need not
  // read it from the text.
  if (auto parsed = base::json::Parse(text); parsed.ok()) message = errorText(*parsed);
  if (message.empty()) message = fmt::format("Rezaza server returned HTTP {}", status);
  return base::Error::OfKind(kControlErrorKind, std::move(message)).WithDetail(ControlErrorDetail{status});
}

std::unique_ptr<ControlClient> NewControlClientFromEnv() {
  const std::string session_id = env(vorn::kSessionIDEnv);
  std::string url = env(vorn::kControlURLEnv);
  const std::string token = env(vorn::kProxyTokenEnv);
  if (session_id.empty() || url.empty() || token.empty()) return nullptr;
  const std::string_view authority = httpAuthority(url);
  // The URL is plain http and each post carries the token, so an address outside this machine
  // gives no client at all.
  if (authority.empty() || !vorn::IsLoopbackAddr(authority)) return nullptr;
  while (url.ends_with('/')) url.pop_back();
  return std::make_unique<ControlClient>(session_id, std::move(url), token);
}

std::optional<CallToolResult> GuardTool(const ControlClient* control, const base::ContextPtr& ctx,
                                        std::string_view name, const base::json::Value& arguments) {
  const toolguard::Classification c = toolguard::Classify(name);
  // Two properties decide the rest: `confirm` means the tool must not run without an approval,
  // while a non-empty `effect` alone means the application is asked but its absence does not block
  // the tool.
  if (!c.confirm && c.effect.empty()) return std::nullopt;
  if (control == nullptr) {
    if (!c.confirm) return std::nullopt;
    return MCPErrorResult(fmt::format(
        "{} needs the user's approval in Rezaza, but this rezaza-tools process is not connected to an Rezaza "
        "session, so it cannot ask. Ask the user to run it from an Rezaza session.",
        name));
  }
  base::json::Value body = base::json::Value::object();
  body["tool"] = std::string(name);
  // Arguments that are not an object are sent as {}, so the endpoint sees an object in every case.
  body["arguments"] = arguments.is_object() ? arguments : base::json::Value::object();
  base::json::Value answer;
  base::Status st = control->Post(ctx, kToolGuardPath, body, &answer);
  // The answer is {"allowed": bool, "message": string}; anything else is no answer.
  auto member = [&answer](std::string_view key) -> const base::json::Value* {
    auto it = answer.find(key);
    return it == answer.end() || it->is_null() ? nullptr : &*it;
  };
  // The type checks make the get calls below valid, as a get of the wrong type throws. The object
  // check matters too: an array such as [] has no members and would otherwise read as a refusal
  // instead of a failed request.
  if (st.ok() && (!answer.is_object() || (member("allowed") != nullptr && !member("allowed")->is_boolean()) ||
                  (member("message") != nullptr && !member("message")->is_string()))) {
    st = base::Error("invalid response from the Rezaza server");
  }
  // A failed request is not a refusal. When the connection breaks, an effect-only tool runs and a
  // confirm tool does not; an answered {"allowed": false} goes past this block and refuses both.
  if (!st.ok()) {
    if (!c.confirm) return std::nullopt;
    return MCPErrorResult(
        fmt::format("{} was not run: could not get the user's approval ({})", name, st.error().message()));
  }
  // Only an explicit true lets the tool run. A missing or null `allowed`, as in {}, refuses, with
  // an empty text when there is no `message` either.
  if (member("allowed") != nullptr && member("allowed")->get<bool>()) return std::nullopt;
  const std::string message = member("message") != nullptr ? member("message")->get<std::string>() : std::string();
  return MCPErrorResult(message);
}

}  // namespace rezaza::mcp
