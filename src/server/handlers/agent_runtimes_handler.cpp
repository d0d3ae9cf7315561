/*
 * Turns HTTP requests about agent CLIs into calls on a detector and a login manager, and their
 * results into JSON replies. The list route asks the detector for the state of the CLIs and adds
 * the login flows when the caller may see them. The login routes first check the runtime name,
 * then start, read, cancel or feed a code to that runtime's flow in the manager. Known manager
 * errors are matched by their text and mapped to HTTP codes. The factory makes both parts around
 * the same detector, and route registration ties the handler's methods to their paths.
 */
#include "server/handlers/agent_runtimes_handler.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "agentruntime/codex_app_client.h"
#include "agentruntime/provider_keys.h"
#include "base/json_codec.h"
#include "database/repository.h"
#include "logging/logger.h"
#include "server/handlers/replies.h"
#include "server/principal/principal.h"

namespace rezaza::server::handlers {
namespace {

namespace http = platform::http;
namespace json = base::json;
namespace ar = agentruntime;

// Mode stays empty when the request has no body, and is passed to the login manager that way.
struct LoginStartRequest {
  static constexpr std::string_view kJsonTypeName = "handlers.LoginStartRequest";
  std::string Mode;
};
void DecodeJson(json::ObjectDecoder& d, LoginStartRequest& r) { d.Field("mode", r.Mode); }

struct LoginCodeRequest {
  static constexpr std::string_view kJsonTypeName = "handlers.LoginCodeRequest";
  std::string Code;
};
void DecodeJson(json::ObjectDecoder& d, LoginCodeRequest& r) { d.Field("code", r.Code); }

// The login manager's errors, told apart by their exact text (each is the whole message).
bool Is(const base::Status& st, std::string_view which) { return !st.ok() && st.error().message() == which; }

// "claude" or "codex"; anything else has been answered 404.
bool runtimeParam(http::Ctx& c, std::string& runtime, base::Status& replied) {
  // A false result means the error reply has already been made and its status is in replied; the
  // caller must return that status and not answer again.
  runtime = std::string(c.Param("runtime"));
  if (runtime == "claude" || runtime == "codex") return true;
  replied = ReplyError(c, 404, ar::kErrUnknownRuntime);
  return false;
}

base::Status replyFlow(http::Ctx& c, const ar::Flow& flow) {
  json::Value body = json::Value::object();
  body["flow"] = flow;
  return ReplyJSON(c, 200, body);
}

}  // namespace

AgentRuntimesHandler::AgentRuntimesHandler(std::shared_ptr<ar::Detector> detector,
                                           std::unique_ptr<ar::LoginManager> logins)
    : detector_(std::move(detector)), logins_(std::move(logins)) {}

AgentRuntimesHandler::~AgentRuntimesHandler() { Close(); }

void AgentRuntimesHandler::Close() {
  // Close does not reset logins_, so an explicit Close followed by the destructor calls the
  // manager's Close twice.
  if (logins_) logins_->Close();
}

base::Status AgentRuntimesHandler::HandleList(http::Ctx& c) {
  auto [ctx, cancel] = base::WithTimeout(c.Context(), kRuntimesListTimeout);
  // Only the exact value "1" asks for a refresh; "true" or a missing parameter does not.
  std::vector<ar::Status> statuses = detector_->Check(ctx, c.Query("refresh") == "1");
  cancel();
  // Account names and flows only for a signed-in person (or with sign-in off); the copy made
  // for this answer is changed, not the detector's cache.
  const bool details = principal::Allowed(principal::From(c));
  // Starting from an object makes "logins" come out as {} when there is no flow or the caller may
  // not see any, so the key is present in both cases.
  json::Value logins = json::Value::object();
  bool any_ready = false;
  for (ar::Status& s : statuses) {
    if (details) {
      if (std::optional<ar::Flow> flow = logins_->Get(s.ID)) logins[s.ID] = *flow;
    } else {
      s.Auth.Account.clear();
    }
    // Readiness is gathered outside the details check, so every caller gets the same any_ready.
    any_ready = any_ready || s.Ready;
  }
  json::Value body = json::Value::object();
  if (statuses.empty()) {
    body["runtimes"] = nullptr;  // nothing detected yet
  } else {
    body["runtimes"] = json::Value::array();
    for (const ar::Status& s : statuses) body["runtimes"].push_back(s);
  }
  body["any_ready"] = any_ready;
  body["logins"] = std::move(logins);
  return ReplyJSON(c, 200, body);
}

base::Status AgentRuntimesHandler::HandleLoginStart(http::Ctx& c) {
  std::string runtime;
  base::Status replied;
  if (!runtimeParam(c, runtime, replied)) return replied;
  LoginStartRequest in;
  // A missing body is accepted here, but one that is present must decode. HandleLoginCode differs,
  // as it cannot work without a code.
  if (!EmptyBody(c)) {
    auto decoded = json::DecodeText<LoginStartRequest>(c.Body());
    if (!decoded) return ReplyError(c, 400, "invalid request body");
    in = std::move(*decoded);
  }
  ar::LoginManager::Started started = logins_->Start(runtime, in.Mode);
  // These two errors have codes of their own, 400 for a bad mode and 409 for a CLI that is not
  // installed, so they must be tested before the general failure branch turns the rest into 502.
  if (Is(started.status, ar::kErrUnsupportedMode)) return ReplyError(c, 400, ar::kErrUnsupportedMode);
  if (Is(started.status, ar::kErrNotInstalled)) return ReplyError(c, 409, ar::kErrNotInstalled);
  if (!started.status.ok()) {
    json::Value body = json::Value::object();
    // The error text comes from the flow, not from the status, and the flow itself is sent along
    // so the client can show the state it ended in.
    body["error"] = started.flow.Message;
    body["flow"] = started.flow;
    return ReplyJSON(c, 502, body);
  }
  const std::optional<std::string> user = principal::Username(c);
  // The logged mode is the one in the started flow, which need not be the text the client sent.
  logging::Info("🔑 {} login started (mode {}) by {}", runtime, started.flow.Mode, user ? *user : "<nil>");
  return replyFlow(c, started.flow);
}

base::Status AgentRuntimesHandler::HandleLoginStatus(http::Ctx& c) {
  std::string runtime;
  base::Status replied;
  if (!runtimeParam(c, runtime, replied)) return replied;
  std::optional<ar::Flow> flow = logins_->Get(runtime);
  if (!flow) return ReplyError(c, 404, ar::kErrNoLogin);
  return replyFlow(c, *flow);
}

base::Status AgentRuntimesHandler::HandleLoginCancel(http::Ctx& c) {
  std::string runtime;
  base::Status replied;
  if (!runtimeParam(c, runtime, replied)) return replied;
  // Cancel returns the flow it acted on, so the reply can show it without a second lookup; no flow
  // for this runtime gives 404.
  std::optional<ar::Flow> flow = logins_->Cancel(runtime);
  if (!flow) return ReplyError(c, 404, ar::kErrNoLogin);
  return replyFlow(c, *flow);
}

base::Status AgentRuntimesHandler::HandleLoginCode(http::Ctx& c) {
  std::string runtime;
  base::Status replied;
  if (!runtimeParam(c, runtime, replied)) return replied;
  auto in = json::DecodeText<LoginCodeRequest>(c.Body());
  if (EmptyBody(c) || !in) return ReplyError(c, 400, "invalid request body");
  // The errors below are split by cause: a malformed code is 400, a flow that is absent or not
  // waiting for a code is 409, and anything else is 502 with a fixed message that leaves out the
  // status text.
  base::Status st = logins_->SubmitCode(runtime, in->Code);
  if (Is(st, ar::kErrInvalidCode)) return ReplyError(c, 400, ar::kErrInvalidCode);
  if (Is(st, ar::kErrNoLogin)) return ReplyError(c, 409, ar::kErrNoLogin);
  if (Is(st, ar::kErrNoCode)) return ReplyError(c, 409, ar::kErrNoCode);
  if (!st.ok()) return ReplyError(c, 502, "could not send the code to the CLI");
  // The flow is read again to show its state after the code was sent. It may be gone by then,
  // which gives 404, whereas a flow missing before the code was sent gave 409.
  std::optional<ar::Flow> flow = logins_->Get(runtime);
  if (!flow) return ReplyError(c, 404, ar::kErrNoLogin);
  return replyFlow(c, *flow);
}

std::unique_ptr<AgentRuntimesHandler> NewAgentRuntimesHandler(database::Repository* repo) {
  ar::CodexAppLauncher launch = ar::CodexAppClientLauncher();
  std::shared_ptr<ar::Detector> detector =
      ar::NewDetector(ar::ProviderKeyLookup(repo != nullptr ? &repo->Provider : nullptr), launch);
  // The manager gets the same detector as the handler, so this call must come before the detector
  // is moved into the handler below.
  std::unique_ptr<ar::LoginManager> logins = ar::NewLoginManager(detector, launch);
  return std::make_unique<AgentRuntimesHandler>(std::move(detector), std::move(logins));
}

// The lambdas hold the handler by reference, so it must outlive the routes. The list route has no
// RequireUser guard, which is why HandleList itself decides whether to show account names and
// flows.
void RegisterAgentRuntimes(http::RouteGroup& api, AgentRuntimesHandler& h) {
  const std::string action(kAgentLoginAction);
  api.Get("/agent/runtimes", [&h](http::Ctx& c) { return h.HandleList(c); });
  api.Post("/agent/runtimes/:runtime/login", principal::RequireUser(action),
           [&h](http::Ctx& c) { return h.HandleLoginStart(c); });
  api.Get("/agent/runtimes/:runtime/login", principal::RequireUser(action),
          [&h](http::Ctx& c) { return h.HandleLoginStatus(c); });
  api.Post("/agent/runtimes/:runtime/login/cancel", principal::RequireUser(action),
           [&h](http::Ctx& c) { return h.HandleLoginCancel(c); });
  api.Post("/agent/runtimes/:runtime/login/code", principal::RequireUser(action),
           [&h](http::Ctx& c) { return h.HandleLoginCode(c); });
}

}  // namespace rezaza::server::handlers
