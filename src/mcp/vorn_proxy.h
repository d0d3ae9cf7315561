// The tool server's client of the vorn tool proxy that the running application serves on
// its loopback server: the vorn platform's tools are listed and called through it, their
// tool objects and call results passed on byte for byte. Each call is one JSON-RPC POST
// (id 1) naming the session (X-Rezaza-Session-Id) with the session's proxy token as bearer
// token; answers are read up to 64 MiB.
//
// Threads: read-only after construction and safe from any thread; the tool server calls it
// from its one request task.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/raw_json.h"
#include "base/result.h"

namespace rezaza::platform::httpclient {
class Client;
}  // namespace rezaza::platform::httpclient

namespace rezaza::mcp {

// The most of a proxy answer that is read; a longer one is cut there (and then fails to decode).
inline constexpr std::size_t kVornMaxAnswerBytes = 64 << 20;

struct VornProxyLimits {
  std::chrono::milliseconds client{std::chrono::seconds(600)};  // the HTTP client's own limit
  std::chrono::milliseconds list{std::chrono::seconds(30)};     // one tools/list
  std::chrono::milliseconds call{std::chrono::seconds(600)};    // one tools/call
};

class VornProxy {
 public:
  VornProxy(std::string session_id, std::string endpoint, std::string token, VornProxyLimits limits = {});
  ~VornProxy();
  VornProxy(const VornProxy&) = delete;
  VornProxy& operator=(const VornProxy&) = delete;

  const std::string& endpoint() const { return endpoint_; }

  // One JSON-RPC call; the raw `result` (empty when the answer has none). Errors: "Rezaza
  // server unreachable: <cause>" (also for the end of `ctx`), "Rezaza vorn proxy returned
  // HTTP <status>", "invalid response from Rezaza vorn proxy", or the `error` member's
  // message alone.
  base::Result<base::RawJson> RPC(const base::ContextPtr& ctx, std::string_view method,
                                  const base::json::Value& params) const;

  // The platform's tool objects, each as received, in the proxy's order, keeping only those
  // whose `name` IsProxiedTool accepts. A failed call writes "rezaza-tools: vorn tools
  // unavailable: <cause>" to standard error and gives none; an undecodable list gives none.
  std::vector<base::RawJson> ListTools(const base::ContextPtr& ctx) const;

  // The raw result of tools/call, or on failure the tool error result
  // "vorn tool call failed: <cause>" (ToolErrorResult).
  base::RawJson CallTool(const base::ContextPtr& ctx, std::string_view name, const base::json::Value& arguments) const;

 private:
  const std::string session_id_;
  const std::string endpoint_;
  const std::string token_;
  const VornProxyLimits limits_;
  const std::unique_ptr<platform::httpclient::Client> http_;
};

// A proxy from REZAZA_SESSION_ID, REZAZA_VORN_PROXY_URL and REZAZA_VORN_PROXY_TOKEN, or none:
// all three non-empty and the URL an http URL whose host is a literal loopback address.
std::unique_ptr<VornProxy> NewVornProxyFromEnv();

}  // namespace rezaza::mcp
