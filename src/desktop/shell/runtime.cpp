/*
 * Answers the page's calls to the bound services over HTTP and serves the script that makes them.
 * NewRuntimeHandler wraps the application's asset handler: a path at or below the runtime path is
 * answered here, anything else is passed on. Call checks the request, finds the method through
 * Services and turns its result into the response. The service table is shared and const, so
 * concurrent requests read it without a lock. EventScript covers the other direction, from the
 * application to a page.
 */
#include "desktop/shell/runtime.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>

#include "server/shell_runtime_path.h"

namespace rezaza::desktop::shell {

namespace {

namespace http = platform::http;

// callURL is resolved against the module's own address, so the same text works on whichever origin
// served it.
constexpr std::string_view kRuntimeScript =
    R"js(// The desktop shell's runtime: calls of the bound services and application events.
const callURL = new URL("call", import.meta.url);

export async function call(service, method, ...args) {
  const answer = await fetch(callURL, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ service, method, args }),
  });
  const text = await answer.text();
  if (!answer.ok) throw new Error(text);
  return text === "" ? null : JSON.parse(text);
}

export function on(name, fn) {
  const listener = (event) => fn(event.detail);
  window.addEventListener(name, listener);
  return () => window.removeEventListener(name, listener);
}

window.rezazaShell = { call, on, marker: "gtk" };
)js";

void Plain(http::Response& res, int status, std::string text) {
  res.status = status;
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("Cache-Control", "no-store");
  res.body = std::move(text);
}

struct Services {
  std::vector<BoundService> bound;

  // The pointer aims into `bound` and holds as long as this object does. When two entries match,
  // the first wins; a service listed twice is searched in both entries.
  const Method* Find(std::string_view service, std::string_view method) const {
    for (const BoundService& s : bound) {
      if (s.name != service) continue;
      for (const auto& [name, fn] : s.methods) {
        if (name == method) return &fn;
      }
    }
    return nullptr;
  }
};

void Call(const Services& services, const http::Request& req, http::Response& res) {
  if (req.method != "POST") {
    res.headers.Set("Allow", "POST");
    Plain(res, 405, "runtime calls use POST");
    return;
  }
  // A page of another origin can send a plain-text POST without asking first, never a JSON
  // one: the content type keeps such pages from calling the services blind.
  std::string_view type = req.headers.Get("Content-Type");
  // Cuts off parameters: "application/json; charset=utf-8" becomes "application/json". Without a
  // semicolon, find gives npos and the whole value stays.
  type = http::TrimSpace(type.substr(0, type.find(';')));
  if (!http::EqualFold(type, "application/json")) {
    Plain(res, 415, "runtime calls need Content-Type application/json");
    return;
  }
  // Checked before parsing, so an oversized body costs no parse; exactly the limit still passes.
  if (req.body.size() > kMaxRuntimeCallBytes) {
    Plain(res, 413, "runtime call too large");
    return;
  }
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // gets the same 400 as a wrong shape. Each key is tested with contains before it is indexed,
  // because indexing a missing key would insert it.
  nlohmann::json call = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (!call.is_object() || !call.contains("service") || !call["service"].is_string() || !call.contains("method") ||
      !call["method"].is_string() || (call.contains("args") && !call["args"].is_array())) {
    Plain(res, 400, "invalid runtime call: want a JSON object with service, method and args");
    return;
  }
  const std::string service = call["service"].get<std::string>();
  const std::string method = call["method"].get<std::string>();
  const Method* fn = services.Find(service, method);
  if (fn == nullptr) {
    Plain(res, 404, fmt::format("unknown method {}.{}", service, method));
    return;
  }
  const nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json::array();
  base::Result<std::string> result = (*fn)(args);
  if (!result) {
    Plain(res, 500, result.error().message());
    return;
  }
  res.status = 200;
  res.headers.Set("Content-Type", "application/json");
  res.headers.Set("Cache-Control", "no-store");
  // An empty body is not JSON, so a method without a result answers "null".
  res.body = result->empty() ? "null" : std::move(*result);
}

}  // namespace

std::string_view RuntimeScript() { return kRuntimeScript; }

AssetHandler NewRuntimeHandler(std::vector<BoundService> services, AssetHandler assets) {
  // std::function needs a copyable callable; through the shared pointer, copies of the handler use
  // one table.
  auto shared = std::make_shared<const Services>(Services{std::move(services)});
  return [shared, assets = std::move(assets)](const http::Request& req, http::Response& res) {
    const std::string_view path = req.raw_path;
    const std::string_view root = server::kShellRuntimePath;
    // The character after the prefix must be a slash: were the root "/rt", "/rt/call" would match
    // and "/rtx" would go to the assets.
    if (path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/')) {
      const std::string_view rest = path.substr(root.size());
      if (rest == "/runtime.js") {
        res.status = 200;
        res.headers.Set("Content-Type", "text/javascript; charset=utf-8");
        res.headers.Set("Cache-Control", "no-store");
        res.body = std::string(kRuntimeScript);
      } else if (rest == "/call") {
        Call(*shared, req, res);
      } else {
        Plain(res, 404, "not found");
      }
      return;
    }
    if (assets) {
      assets(req, res);
    } else {
      Plain(res, 404, "not found");
    }
  };
}

// `json_data` is inserted unchanged, so the caller must pass valid JSON. The name "open" with
// empty data gives window.dispatchEvent(new CustomEvent("open", { detail: null }));
std::string EventScript(std::string_view name, std::string_view json_data) {
  // Both texts are JSON, so they are valid script expressions as they stand.
  return fmt::format("window.dispatchEvent(new CustomEvent({}, {{ detail: {} }}));",
                     nlohmann::json(std::string(name)).dump(),
                     json_data.empty() ? std::string_view("null") : json_data);
}

}  // namespace rezaza::desktop::shell
