// `Transport`: the client of one vorn connection's MCP endpoint over the Streamable HTTP
// transport. JSON-RPC requests go out by POST with the connection's bearer token and come
// back as one JSON body or as an event stream. The first call opens the MCP session
// (initialize with version negotiation, then the initialized notification); the session id
// and the negotiated version ride on every later request. A rejected token is an
// UnauthorizedError (the caller refreshes; nothing is refreshed here), a JSON-RPC error an
// RPCError, and a session the server forgot is opened afresh once per call. No redirect is
// followed; drained bodies are read to 64 KiB, error texts to 4096 bytes, results and event
// lines to 64 MiB. Nothing is logged.
//
// Threads: safe from any thread. Opening the session is one flight that every caller joins
// and leaves on its own context; requests copy the session fields under the lock and send
// without it, so they run concurrently; ids come from an atomic counter.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/raw_json.h"
#include "base/result.h"
#include "base/single_flight.h"

namespace rezaza::platform::httpclient {
class Client;
}  // namespace rezaza::platform::httpclient

namespace rezaza::vorn {

// The MCP protocol versions spoken, the first one offered.
inline constexpr std::array<std::string_view, 3> kSupportedProtocolVersions = {"2025-11-25", "2025-06-18",
                                                                                 "2025-03-26"};
// Bodies that are only drained, error texts quoted, results and event lines.
inline constexpr std::size_t kMaxDrainedBodyBytes = 64 << 10;
inline constexpr std::size_t kMaxErrorTextBytes = 4096;
inline constexpr std::size_t kMaxResultBytes = 64 << 20;
inline constexpr std::size_t kMaxEventLineBytes = 64 << 20;

inline constexpr std::string_view kUnauthorizedKind = "vorn.UnauthorizedError";
inline constexpr std::string_view kRPCErrorKind = "vorn.RPCError";
inline constexpr std::string_view kSessionExpiredKind = "vorn.SessionExpired";

// A 401 of the endpoint. Text: "vorn requires authorization" without a code, else "vorn
// rejected the access token (<code>)".
struct UnauthorizedError {
  std::string ErrorCode;  // the challenge's `error` parameter, possibly empty
  std::string Text() const;
  base::Error AsError() const;
};
const UnauthorizedError* AsUnauthorized(const base::Error& err);

// The JSON-RPC error member of an answer. Text: "vorn MCP error %d: %s".
struct RPCError {
  static constexpr std::string_view kJsonTypeName = "vorn.RPCError";
  std::int64_t code = 0;
  std::string message;
  base::RawJson data;  // optional
  std::string Text() const;
  base::Error AsError() const;
};
const RPCError* AsRPCError(const base::Error& err);

// "vorn MCP session expired": a 404 to a request that carried a session id.
base::Error SessionExpiredError();
bool IsSessionExpired(const base::Error& err);

class Transport {
 public:
  // `http` must outlive the transport; its time-out applies to every exchange.
  Transport(std::string endpoint, platform::httpclient::Client& http);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const std::string& Endpoint() const { return endpoint_; }

  // Sends `method` with `params` (one JSON value, e.g. from RawJson::FromText; none: no
  // `params` member) and returns the raw `result` (empty when the answer had none).
  // Opens the session first when needed; after a "session expired" answer the session is
  // opened again and the request repeated once. Errors: UnauthorizedError, RPCError, the
  // session-expired error, "vorn MCP request failed: %v", "reading vorn MCP response: %w",
  // "invalid vorn MCP response: %w", "vorn MCP endpoint returned HTTP %d: %s", "vorn MCP
  // server negotiated unsupported protocol version %q", or the context's error.
  base::Result<base::RawJson> Call(const base::ContextPtr& ctx, std::string_view access_token,
                                   std::string_view method, const std::optional<base::RawJson>& params = std::nullopt);

  // Forgets the MCP session; the next Call opens a new one.
  void Reset();

  std::string SessionIDForTesting() const;
  std::string ProtocolVersionForTesting() const;

 private:
  enum class Message { kRequest, kNotification };
  struct Exchange {
    base::RawJson result;
    std::string session_id;  // the answer's Mcp-Session-Id
  };

  base::Status ensureInitialized(const base::ContextPtr& ctx, std::string_view access_token);
  base::Status initialize(const base::ContextPtr& ctx, std::string_view access_token);
  base::Result<base::RawJson> request(const base::ContextPtr& ctx, std::string_view access_token,
                                      std::string_view method, const std::optional<base::RawJson>& params);
  base::Result<Exchange> doWith(const base::ContextPtr& ctx, std::string_view access_token,
                                std::string_view session_id, std::string_view protocol_version,
                                std::string_view method, const std::optional<base::RawJson>& params, Message kind);

  const std::string endpoint_;
  platform::httpclient::Client& http_;
  std::atomic<std::int64_t> next_id_{0};
  base::SingleFlight<int, bool> opening_;

  mutable std::mutex mu_;  // Guards everything below.
  bool initialized_ = false;
  std::string session_id_;
  std::string protocol_version_;
};

// The answer with the request id `id` in an event stream: events are read until the first
// whose data is a JSON-RPC answer with exactly that numeric id and a result or an error;
// data after the last blank line counts as a final event; a line longer than 64 MiB ends
// the stream. Fails with "no JSON-RPC response in event stream".
base::Result<base::RawJson> parseSSEResponseForTesting(std::string_view body, std::int64_t id);

}  // namespace rezaza::vorn
