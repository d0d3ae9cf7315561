// The tool proxy of the loopback server: the one road by which a session's tool server
// reaches the vorn platform. Credentials are the session's proxy token, never a vorn token.
#include <string>
#include <string_view>

#include "base/json_codec.h"
#include "base/raw_json.h"
#include "platform/http/ctx.h"
#include "platform/http/request.h"
#include "toolguard/toolguard.h"
#include "vorn/errors.h"
#include "vorn/loopback.h"
#include "vorn/manager.h"
#include "vorn/proxy.h"

namespace rezaza::vorn {
namespace {

namespace json = base::json;

constexpr std::string_view kBearer = "Bearer ";

// One JSON-RPC message from the tool server. `id` and `params` keep their JSON text, so an id goes
// back as it came, be it a number or a string.
struct proxyRequest {
  static constexpr std::string_view kJsonTypeName = "vorn.proxyRequest";
  std::string jsonrpc;
  base::RawJson id;
  std::string method;
  base::RawJson params;
};
void DecodeJson(json::ObjectDecoder& d, proxyRequest& r) {
  d.Field("jsonrpc", r.jsonrpc).Field("id", r.id).Field("method", r.method).Field("params", r.params);
}

struct callParams {
  static constexpr std::string_view kJsonTypeName = "vorn.callParams";
  std::string name;
  base::RawJson arguments;
};
void DecodeJson(json::ObjectDecoder& d, callParams& p) { d.Field("name", p.name).Field("arguments", p.arguments); }

// The session a caller proves: its id header and the proxy token after "Bearer " (exact
// case, one space); empty when either is missing or the token is not the session's.
std::string_view provenSession(const platform::http::Headers& headers) {
  const std::string_view session = headers.Get(kSessionIDHeader);
  const std::string_view auth = headers.Get("Authorization");
  if (!auth.starts_with(kBearer)) return {};
  if (!VerifyProxyToken(session, auth.substr(kBearer.size()))) return {};
  return session;
}

json::Value rpcError(int code, std::string_view message) {
  json::Value e = json::Value::object();
  e["code"] = code;
  e["message"] = std::string(message);
  return e;
}

// {"jsonrpc":"2.0","id":<id>,<member>:<value>}; an absent id answers null.
json::Value rpcAnswer(const base::RawJson& id, std::string_view member, json::Value value) {
  json::Value a = json::Value::object();
  a["jsonrpc"] = "2.0";
  a["id"] = id.empty() ? json::Value(nullptr) : json::RawValue(id.bytes());
  a[std::string(member)] = std::move(value);
  return a;
}

json::Value rawValue(std::string_view bytes) { return json::RawValue(bytes); }

// Has the same shape as a real tools/list result, so the caller handles it like any other listing.
json::Value stubToolsList() {
  json::Value tools = json::Value::array();
  tools.push_back(rawValue(kConnectionInfoStubTool));
  json::Value result = json::Value::object();
  result["tools"] = std::move(tools);
  return result;
}

}  // namespace

base::Status writeJSON(platform::http::Ctx& c, int status, const json::Value& value) {
  c.Set("Cache-Control", "no-store");
  c.Status(status);
  return c.Send(json::Dump(value) + "\n", "application/json");
}

std::string proxyErrorText(const base::Error& err) {
  // The fixed text replaces the error's own, which may carry words that were wrapped around it on
  // the way up.
  if (IsConnectionExpired(err)) return ErrConnectionExpired().message();
  if (IsNotEnabled(err) || IsNoConnection(err)) return err.message();
  return "vorn request failed: " + err.message();
}

// Decides from the request head alone, with the same three tests ServeProxy starts with.
// ServeProxy repeats them to give each refusal its own status, so a change to one belongs in the
// other too.
bool Manager::ProxyAdmitsBody(const platform::http::Request& head) {
  return IsLoopbackRequest(head.remote_addr, head.headers) && head.method == "POST" &&
         !provenSession(head.headers).empty();
}

// Checks the caller first (403, 405, 401), then the body's size (413) and its JSON (400). From
// there on each answer has HTTP status 200, and failures are told inside the JSON-RPC message.
base::Status Manager::ServeProxy(platform::http::Ctx& c) {
  const platform::http::Headers& headers = c.request().headers;
  if (!IsLoopbackRequest(c.RemoteAddr(), headers)) {
    return writeJSON(c, 403, {{"error", "the vorn proxy only accepts loopback callers"}});
  }
  if (c.Method() != "POST") return writeJSON(c, 405, {{"error", "POST only"}});
  // Copied because provenSession returns a view into the request's headers.
  const std::string session(provenSession(headers));
  if (session.empty()) return writeJSON(c, 401, {{"error", "invalid session proxy credentials"}});
  // A body of exactly kProxyMaxBody bytes still passes.
  if (c.Body().size() > kProxyMaxBody) return writeJSON(c, 413, {{"error", "request too large"}});

  auto req = json::DecodeText<proxyRequest>(c.Body(), {.raw = {"id", "params"}});
  if (!req.ok()) {
    json::Value a = json::Value::object();
    a["jsonrpc"] = "2.0";
    // The id could not be read, and JSON-RPC asks for null in that case.
    a["id"] = nullptr;
    a["error"] = rpcError(-32700, "parse error");
    return writeJSON(c, 400, a);
  }
  const base::RawJson& id = req->id;
  const base::ContextPtr& ctx = c.Context();

  if (req->method == "tools/call") {
    auto params = json::DecodeText<callParams>(req->params.view(), {.raw = {"arguments"}});
    // Also catches a call without params: either decoding fails or the name stays empty.
    if (!params.ok() || params->name.empty()) {
      return writeJSON(c, 200, rpcAnswer(id, "error", rpcError(-32602, "invalid params")));
    }
    const toolguard::Classification cls = toolguard::Classify(params->name);
    // Tools that need confirmation or have an effect pass through the guard when one is set.
    // Others go straight to CallTool.
    if (cls.confirm || !cls.effect.empty()) {
      if (std::shared_ptr<const ToolGuard> guard = Guard()) {
        GuardDecision decision = (*guard)(ctx, session, params->name, params->arguments);
        if (!decision.allowed) {
          // A refusal is a tool result, not a JSON-RPC error, so the agent reads the guard's
          // message as the outcome of its call.
          return writeJSON(c, 200, rpcAnswer(id, "result", rawValue(ToolErrorResult(decision.message))));
        }
      } else if (cls.confirm) {
        const std::string text =
            params->name + " needs the user's approval, but this Rezaza server cannot ask for it right now.";
        return writeJSON(c, 200, rpcAnswer(id, "result", rawValue(ToolErrorResult(text))));
      }
    }
    auto result = CallTool(ctx, session, params->name, params->arguments);
    if (!result.ok()) {
      return writeJSON(c, 200, rpcAnswer(id, "result", rawValue(ToolErrorResult(proxyErrorText(result.error())))));
    }
    // The platform's result is passed on as raw JSON, without being decoded into a record.
    return writeJSON(c, 200, rpcAnswer(id, "result", rawValue(result->bytes())));
  }

  if (req->method == "tools/list") {
    auto listing = ListTools(ctx, session);
    if (!listing.ok()) {
      // "Not enabled" lists no tools, as there is nothing for the user to repair. Any other
      // failure lists the stub, whose call then explains the problem.
      if (IsNotEnabled(listing.error())) {
        return writeJSON(c, 200, rpcAnswer(id, "result", {{"tools", json::Value::array()}}));
      }
      return writeJSON(c, 200, rpcAnswer(id, "result", stubToolsList()));
    }
    json::Value tools = json::Value::array();
    for (const base::RawJson& t : listing->tools) tools.push_back(rawValue(t.bytes()));
    json::Value result = json::Value::object();
    result["tools"] = std::move(tools);
    return writeJSON(c, 200, rpcAnswer(id, "result", std::move(result)));
  }

  // Only tools/call and tools/list are served; even "initialize" ends here.
  return writeJSON(c, 200, rpcAnswer(id, "error", rpcError(-32601, "method not allowed on the vorn proxy")));
}

}  // namespace rezaza::vorn
