// The control endpoints the agents' own tool server calls: a guarded tool asks whether the
// user allows the call ("/internal/rezaza/tool-guard"), an agent packs its own session into a
// handover ("/internal/rezaza/handover/create") or opens one as a new, idle session
// ("/internal/rezaza/handover/accept"). They are served only on a loopback HTTP server,
// only to loopback callers that name their session (`X-Rezaza-Session-Id`) and prove it
// with the session's proxy token as bearer token. Every reply is one JSON value and a line
// feed, with `Content-Type: application/json` and `Cache-Control: no-store`; failures are
// {"error": text}.
//
// Threads: safe from any thread; each request runs on its own server task and holds no
// lock. A tool-guard request may stay open as long as the user's approval takes; it ends
// early when the tool server drops the request.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "automation/tool_guard.h"
#include "platform/http/ctx.h"

namespace rezaza::platform::http {
class Headers;
class RouteGroup;
class Server;
}  // namespace rezaza::platform::http

namespace rezaza::server::agents {

class Handovers;
class SessionManager;

inline constexpr std::string_view kControlPrefix = "/internal/rezaza/";
inline constexpr std::string_view kToolGuardPath = "/internal/rezaza/tool-guard";
inline constexpr std::string_view kHandoverCreatePath = "/internal/rezaza/handover/create";
inline constexpr std::string_view kHandoverAcceptPath = "/internal/rezaza/handover/accept";
inline constexpr std::string_view kSessionIDHeader = "X-Rezaza-Session-Id";
inline constexpr std::size_t kControlMaxBody = 4 << 20;  // bytes

// One request as the handler sees it.
struct ControlRequest {
  std::string_view method;
  std::string_view path;
  const platform::http::Headers* headers = nullptr;
  std::string_view remote_addr;
  std::string_view body;  // at most kControlMaxBody + 1 bytes read
  bool body_failed = false;  // the body could not be read whole
  base::ContextPtr ctx;      // ends when the caller goes away
};

struct ControlReply {
  int status = 200;
  std::string body;  // one JSON value and "\n"
};

// The guard of one call (GuardTool over the session manager in production).
using ControlToolGuard = std::function<ToolGuardResult(const base::ContextPtr& ctx, std::string_view tool,
                                                       const base::json::Value& args, std::string_view session_id)>;

class ControlEndpoints {
 public:
  // `handovers` must outlive this object.
  ControlEndpoints(Handovers& handovers, ControlToolGuard guard);

  // The checks in order (loopback 403, POST 405, credentials 401, session id 401, body
  // 413, path 404), then the endpoint.
  ControlReply ServeControl(const ControlRequest& request);

 private:
  ControlReply toolGuard(const ControlRequest& request, const std::string& session_id);
  ControlReply handoverCreate(const ControlRequest& request, const std::string& session_id);
  ControlReply handoverAccept(const ControlRequest& request, const std::string& session_id);

  Handovers& handovers_;
  ControlToolGuard guard_;
};

// {status, value encoded and "\n"}.
ControlReply writeControlJSON(int status, const base::json::Value& value);

// The handler of every path under "/internal/rezaza/": the request through `endpoints`
// (which must outlive the handler). Its route reads bodies up to kControlMaxBody + 1 bytes.
platform::http::Handler ControlHandler(ControlEndpoints& endpoints);

// Serves every path under "/internal/rezaza/" of `routes` through `endpoints` (which must
// outlive the routes), reading bodies up to kControlMaxBody + 1 bytes.
void RegisterControl(platform::http::RouteGroup& routes, ControlEndpoints& endpoints);

// A loopback HTTP server (127.0.0.1, a free port) that serves only the control endpoints,
// for runs without the vorn connector's loopback server. Its base URL is what the tool
// servers get as REZAZA_CONTROL_URL.
class ControlServer {
 public:
  explicit ControlServer(ControlEndpoints& endpoints);
  // Shuts down.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds 127.0.0.1:0 and starts serving.
  base::Status Start();
  // "http://127.0.0.1:<port>"; "" before Start.
  std::string BaseURL() const;
  // Stops accepting and waits up to `timeout` for requests in flight (a pending tool-guard
  // request's context is cancelled at once). Idempotent.
  void Shutdown(base::Clock::duration timeout);

 private:
  std::unique_ptr<platform::http::Server> server_;
};

}  // namespace rezaza::server::agents
