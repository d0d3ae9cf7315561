// The tool server's client of the running application's control endpoints: asking the user
// to approve a high-impact tool, creating and accepting handovers of the live session. It
// posts JSON over loopback HTTP to the address the session handed the tool server
// (REZAZA_CONTROL_URL), naming the session (X-Rezaza-Session-Id) and proving it with the
// session's proxy token as bearer token. `GuardTool` is the check every own tool call passes
// before its handler runs.
//
// Threads: a ControlClient is read-only after construction and safe from any thread; the
// tool server posts from its one request task.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "mcp/protocol.h"

namespace rezaza::platform::httpclient {
class Client;
struct Request;
}  // namespace rezaza::platform::httpclient

namespace rezaza::mcp {

inline constexpr std::string_view kToolGuardPath = "/internal/rezaza/tool-guard";
inline constexpr std::string_view kHandoverCreatePath = "/internal/rezaza/handover/create";
inline constexpr std::string_view kHandoverAcceptPath = "/internal/rezaza/handover/accept";

// The most of an answer body that is read; the rest is left unread.
inline constexpr std::size_t kControlMaxAnswerBytes = 16 << 20;

// An answer of the Rezaza server: its status and at most the first `max_bytes` of its body.
struct ServerAnswer {
  int status = 0;
  std::string text;
};

// Sends `req` and reads at most `max_bytes` of the answer (the rest is left unread); fails
// with "Rezaza server unreachable: …" when no answer came.
base::Result<ServerAnswer> PostToRezazaServer(platform::httpclient::Client& http, const base::ContextPtr& ctx,
                                              const platform::httpclient::Request& req, std::size_t max_bytes);
// How long a handover post may take (the guard post instead waits as long as the user, and
// ends with its call).
inline constexpr std::chrono::seconds kHandoverPostTimeout{60};

// The kind of the error of a non-200 answer; its detail is a ControlErrorDetail and its
// text the application's message alone.
inline constexpr std::string_view kControlErrorKind = "ControlError";
struct ControlErrorDetail {
  int status = 0;
};

class ControlClient {
 public:
  // `base_url` without trailing "/".
  ControlClient(std::string session_id, std::string base_url, std::string token);
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  const std::string& session_id() const { return session_id_; }
  const std::string& base_url() const { return base_url_; }

  // Posts `body` to base URL + `path` and, on 200 with `answer` given, decodes the answer
  // into it. The request ends with `ctx` (the call's context; handover callers add their
  // deadline) and otherwise only when the server answers or the connection fails.
  // Errors: "Rezaza server unreachable: <cause>" for a transport failure or an ended
  // context; "invalid response from the Rezaza server" for a 200 answer that is not JSON;
  // for any other status (kind kControlErrorKind) the answer's `error` text, else
  // "Rezaza server returned HTTP <status>".
  base::Status Post(const base::ContextPtr& ctx, std::string_view path, const base::json::Value& body,
                    base::json::Value* answer) const;

 private:
  const std::string session_id_;
  const std::string base_url_;
  const std::string token_;
  // Made on the first post, so a tool server that never posts never starts the HTTP stack.
  mutable std::once_flag http_once_;
  mutable std::unique_ptr<platform::httpclient::Client> http_;
};

// A client from REZAZA_SESSION_ID, REZAZA_CONTROL_URL and REZAZA_VORN_PROXY_TOKEN, or none:
// all three must be non-empty and the URL an http URL whose host is a literal loopback
// address (127.0.0.0/8 or [::1]); a host name (localhost too), another address or https
// gives none. Trailing "/" of the URL are dropped.
std::unique_ptr<ControlClient> NewControlClientFromEnv();

// Decides whether tool `name` may run: none when it may, else the tool error result to answer
// instead. Tools that neither need the user's confirmation nor have an effect pass without a
// request. Otherwise the application is asked (with `control`): a refusal answers its
// message; a failed request refuses a tool that needs confirmation ("<name> was not run:
// could not get the user's approval (<error>)") and lets a tool with only an effect run.
// Without a control client a tool that needs confirmation is refused with the text that asks
// the user to run it from a Rezaza session. The request waits for the user's answer and ends
// with `ctx`.
std::optional<CallToolResult> GuardTool(const ControlClient* control, const base::ContextPtr& ctx,
                                        std::string_view name, const base::json::Value& arguments);

}  // namespace rezaza::mcp
