// What the vorn connector's loopback side shares with the agents' tool servers and the
// session engine's control endpoints: the test for a caller on the loopback interface, the
// per-session proxy token with which a tool server proves which session it serves, the
// environment that hands token and addresses to a tool server, the tool error result of the
// proxied tools and the test whether a tool name belongs to the vorn platform.
//
// Threads: every function is safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace rezaza::platform::http {
class Headers;
}

namespace rezaza::vorn {

inline constexpr std::string_view kSessionIDEnv = "REZAZA_SESSION_ID";
inline constexpr std::string_view kProxyURLEnv = "REZAZA_VORN_PROXY_URL";
inline constexpr std::string_view kProxyTokenEnv = "REZAZA_VORN_PROXY_TOKEN";
inline constexpr std::string_view kControlURLEnv = "REZAZA_CONTROL_URL";
// The header in which a tool server names its session (its proxy token is the bearer token).
inline constexpr std::string_view kSessionIDHeader = "X-Rezaza-Session-Id";
// The path of the MCP proxy on the loopback server; the control URL is the proxy URL without it.
inline constexpr std::string_view kMCPProxyPath = "/internal/vorn/mcp";

// True when `host_port` ("127.0.0.1:4000", "[::1]:80", or a bare address) is a loopback IP
// address (127.0.0.0/8 or ::1). Names, "localhost" among them, are not addresses.
bool IsLoopbackAddr(std::string_view host_port);

// False as soon as X-Forwarded-For, Forwarded, X-Real-Ip or X-Forwarded-Host has a value (a
// request relayed by a proxy or tunnel is not local, whatever its socket address);
// otherwise IsLoopbackAddr of the remote address.
bool IsLoopbackRequest(std::string_view remote_addr, const platform::http::Headers& headers);

// The session's proxy token: 64 lower-case hex digits of an HMAC-SHA256 under a key made
// once per process, so tokens are worthless after a restart. The first call makes the key;
// when the secure random source fails, the process ends (nothing may be signed with a
// partial key).
std::string ProxyToken(std::string_view session_id);
// False when either is empty; otherwise whether `token` is the session's token, compared
// in constant time.
bool VerifyProxyToken(std::string_view session_id, std::string_view token);

// The environment of a session's tool server: REZAZA_SESSION_ID, REZAZA_VORN_PROXY_URL,
// REZAZA_VORN_PROXY_TOKEN and REZAZA_CONTROL_URL (the proxy URL without a trailing
// "/internal/vorn/mcp"); none when either argument is empty.
std::optional<std::map<std::string, std::string>> ProxyEnv(std::string_view session_id, std::string_view proxy_url);

// The MCP tool result {"content":[{"type":"text","text":<text>}],"isError":true}, as
// compact JSON bytes.
std::string ToolErrorResult(std::string_view text);

// True for a tool of the vorn platform: the name begins with "vorn_", or it is a server
// name and a tool name joined by "__", each beginning with a letter or digit and made of
// letters, digits, "_" and "-" ("github__create_issue"; not "__x", "a_b" or "srv__-x").
bool IsProxiedTool(std::string_view name);
// True for a tool definition (JSON text) that is an object whose `name` is a string that
// IsProxiedTool accepts.
bool IsProxiedToolDefinition(std::string_view tool);

}  // namespace rezaza::vorn
