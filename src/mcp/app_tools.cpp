// deploy_app, list_deployed_apps and undeploy_app: publishing a web app an agent runs on a
// local port under the hosted sandbox's public names. The tools hold nothing themselves: each
// asks the running application's "/internal/apps" routes, which keep the registry and proxy
// the apps' traffic, with the session's apps capability.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json_codec.h"
#include "buildinfo/version.h"
#include "mcp/control_client.h"
#include "mcp/tools.h"
#include "platform/http/url.h"
#include "platform/httpclient/client.h"

namespace rezaza::mcp {
namespace {

namespace json = base::json;
namespace httpclient = platform::httpclient;

constexpr std::string_view kSubdomainEnv = "REZAZA_SUBDOMAIN";
constexpr std::string_view kPortEnv = "REZAZA_PORT";
constexpr std::string_view kSessionEnv = "REZAZA_SESSION_ID";
constexpr std::string_view kAppsTokenEnv = "REZAZA_APPS_TOKEN";
constexpr std::string_view kDefaultPort = "3333";
constexpr std::string_view kAppsPath = "/internal/apps";
constexpr std::string_view kSessionHeader = "X-Rezaza-Session-Id";
constexpr std::int64_t kMinPort = 1024;
constexpr std::int64_t kMaxPort = 65535;
// The tool server serves one call at a time: a server that never answers must not hold it.
constexpr std::chrono::seconds kAppsRequestTimeout{30};
// Kept in a variable rather than read from the constant so that tests can shorten the wait. It is
// atomic because requests may read it while it is being set.
std::atomic<std::chrono::milliseconds::rep> apps_request_timeout_ms{
    std::chrono::milliseconds(kAppsRequestTimeout).count()};

constexpr std::string_view kNotInSandbox = "App deployment not available (not running in a sandbox)";

// An unset variable and an empty one both come back as "", so callers need a single empty check.
std::string appsEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// "<subdomain>.<apps domain>", with "sandbox" for a missing subdomain.
std::string hostSuffix() {
  std::string subdomain = appsEnv(kSubdomainEnv);
  if (subdomain.empty()) subdomain = "sandbox";
  return fmt::format("{}.{}", subdomain, buildinfo::kAppsDomain);
}

std::string rezazaAPIBase() {
  std::string port = appsEnv(kPortEnv);
  if (port.empty()) port = kDefaultPort;
  return "http://127.0.0.1:" + port;
}

// An answer of the local API: its status and its whole body.
struct APIAnswer {
  int status = 0;
  std::string body;
};

// One request to the local API with the session's apps capability, bounded by
// kAppsRequestTimeout and the control client's answer bound.
base::Result<APIAnswer> appsRequest(const ToolCall& call, std::string_view method, std::string_view path,
                                    const std::optional<json::Value>& body) {
  const std::string session = appsEnv(kSessionEnv);
  const std::string token = appsEnv(kAppsTokenEnv);
  // Both values are needed for the headers below, so a call lacking either one ends here, before
  // anything is sent.
  if (session.empty() || token.empty()) {
    return base::Error("app deployment is only available from an Rezaza agent session");
  }
  httpclient::Request req{.method = std::string(method), .url = rezazaAPIBase() + std::string(path)};
  // Only a request with a body gets a content type; the list and remove calls pass nullopt and
  // skip this.
  if (body) {
    req.body = RZ_TRY(json::Marshal(*body));
    req.headers.Set("Content-Type", "application/json");
  }
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set(kSessionHeader, session);
  // Redirects are not followed, so the bearer token and session id go only to the loopback address
  // built above.
  req.redirects = httpclient::Redirects::kNone;
  req.timeout = std::chrono::milliseconds(apps_request_timeout_ms.load(std::memory_order_relaxed));
  req.max_body = kControlMaxAnswerBytes;
  // One client serves all calls. It is created on first use and never destroyed, so no teardown at
  // exit can pull it from under a request.
  static httpclient::Client* const client = new httpclient::Client();
  auto res = client->Do(call.ctx, req);
  // Only a request that got no usable answer is an error here. Any HTTP status, 404 or 500
  // included, is returned as an answer, and each tool has to check it.
  if (!res.ok()) return res.error();
  return APIAnswer{res->status, std::move(res->body)};
}

// The subdomain variable alone decides this. hostSuffix's "sandbox" fallback does not count, so
// without the variable the tools are still listed but refuse every call.
bool inSandbox() { return !appsEnv(kSubdomainEnv).empty(); }

// Checks run from cheapest to dearest: sandbox, name, port, and only then the request. Transport
// errors and refusals share the same opening text, followed by the error message or by the
// server's own body.
CallToolResult DeployApp(MCPServer&, const ToolCall& call) {
  if (!inSandbox()) return MCPErrorResult(kNotInSandbox);
  const std::string name = call.args.String("name").value_or("");
  if (name.empty()) return MCPErrorResult("name is required");
  // A missing or non-numeric port becomes 0, which is below kMinPort and so gets the range
  // message. A fraction is cut first: 4321.9 registers 4321.
  const std::int64_t port = call.args.Integer("port").value_or(0);
  if (port < kMinPort || port > kMaxPort) return MCPErrorResult("port must be between 1024 and 65535");

  json::Value body = json::Value::object();
  body["name"] = name;
  body["port"] = port;
  auto answer = appsRequest(call, "POST", kAppsPath, body);
  if (!answer.ok()) return MCPErrorResult(fmt::format("Failed to register app: {}", answer.error().message()));
  if (answer->status != 200) return MCPErrorResult(fmt::format("Failed to register app: {}", answer->body));
  const std::string url = fmt::format("https://{}.{}.{}", name, appsEnv(kSubdomainEnv), buildinfo::kAppsDomain);
  json::Value result = json::Value::object();
  result["message"] = fmt::format("App deployed! Live at {}", url);
  result["name"] = name;
  result["port"] = port;
  result["success"] = true;
  result["url"] = url;
  return JSONResult(std::move(result));
}

CallToolResult ListDeployedApps(MCPServer&, const ToolCall& call) {
  if (!inSandbox()) return MCPErrorResult(kNotInSandbox);
  auto answer = appsRequest(call, "GET", kAppsPath, std::nullopt);
  if (!answer.ok()) return MCPErrorResult(fmt::format("Failed to list apps: {}", answer.error().message()));
  // A refusal (a capability the server did not take, say) is a failure, not a list.
  if (answer->status != 200) return MCPErrorResult(fmt::format("Failed to list apps: {}", answer->body));
  // The server's body is handed on unparsed, so the shape of the list is whatever the route
  // returns.
  return TextResult(std::move(answer->body));
}

CallToolResult UndeployApp(MCPServer&, const ToolCall& call) {
  if (!inSandbox()) return MCPErrorResult(kNotInSandbox);
  const std::string name = call.args.String("name").value_or("");
  if (name.empty()) return MCPErrorResult("name is required");
  // The name becomes part of the path here, unlike in DeployApp where it travels in the JSON body.
  // Escaping keeps a slash or question mark in it from changing which route is asked.
  auto answer = appsRequest(call, "DELETE", fmt::format("{}/{}", kAppsPath, platform::http::PathEscape(name)),
                            std::nullopt);
  if (!answer.ok()) return MCPErrorResult(fmt::format("Failed to remove app: {}", answer.error().message()));
  if (answer->status != 200) return MCPErrorResult(fmt::format("Failed to remove app: {}", answer->body));
  json::Value result = json::Value::object();
  result["message"] = fmt::format("App '{}' removed", name);
  result["success"] = true;
  return JSONResult(std::move(result));
}

}  // namespace

// Affects requests that start afterwards; one already under way keeps the timeout it copied into
// its request. Relaxed order is enough because no other data depends on this number.
void SetAppsRequestTimeoutForTesting(std::chrono::milliseconds bound) {
  apps_request_timeout_ms.store(bound.count(), std::memory_order_relaxed);
}

// The host suffix is read from the environment when the definitions are built, and Catalogue keeps
// its first result. The subdomain must therefore be set before the catalogue is first used, or the
// descriptions keep the fallback name.
std::vector<ToolEntry> appsToolDefinitions() {
  const std::string suffix = hostSuffix();
  std::vector<ToolEntry> tools;
  // In the format text {0} is the suffix, used twice, while the doubled braces around name print
  // as a literal "{name}". The range in the port description is plain text and must be changed
  // together with kMinPort and kMaxPort.
  tools.push_back(
      {{"deploy_app",
        fmt::format("Deploy a web app to a subdomain of {0}. Registers an internal port so that {{name}}.{0} routes to "
                    "it. The app must already be running (e.g. via 'npx serve dist -l 4321 &') on the specified port "
                    "before calling this tool.",
                    suffix),
        {"object",
         {{"port", Property{"number", "Internal port the app is listening on (1024-65535)", {}, {}}},
          {"name", Property{"string",
                            fmt::format("Subdomain name for the app (e.g. 'myapp' becomes myapp.{}). Must be lowercase "
                                        "alphanumeric with optional hyphens.",
                                        suffix),
                            {},
                            {}}}},
         {"name", "port"}}},
       DeployApp});
  tools.push_back({{"list_deployed_apps", "List all deployed apps and their URLs on " + suffix, {}}, ListDeployedApps});
  tools.push_back({{"undeploy_app",
                    "Remove a deployed app subdomain registration",
                    {"object", {{"name", Property{"string", "Name of the app to remove", {}, {}}}}, {"name"}}},
                   UndeployApp});
  return tools;
}

}  // namespace rezaza::mcp
