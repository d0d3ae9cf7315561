// mcpclient: a minimal client of the Model Context Protocol over a child process's standard
// streams. It starts an MCP server as a child (in a process group of its own), performs the
// initialize handshake, lists the server's tools and calls them, matching JSON-RPC 2.0
// responses to requests by id. It knows nothing of the tools it relays; the direct path of
// the session engine uses it to reach the program's own tool server.
//
//   auto client = mcpclient::NewClient(exe, {"mcp-server"});
//   client->SetEnv(env);                      // the child's whole environment
//   RZ_TRY(client->Connect(ctx));
//   auto tools = RZ_TRY(client->ListTools(ctx));
//   auto result = RZ_TRY(client->CallTool(ctx, "Read", args));
//   client->Close();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/channel.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "mcpclient/types.h"

namespace rezaza::mcpclient {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kClientName = "rezaza-direct-client";
inline constexpr std::string_view kClientVersion = "1.0.0";

// Receives one finished log line. Called from the client's reading tasks, two of which may
// call it at the same time; an exception it throws is dropped.
using LogFunc = std::function<void(const std::string& line)>;

// The bounds of one client; tests lower them.
struct Limits {
  // A longer line of the server's output ends the client (its requests fail).
  std::size_t max_line_bytes = std::size_t{64} << 20;
  // A longer line of its standard error is logged cut to this length; reading goes on.
  std::size_t max_stderr_line_bytes = std::size_t{64} << 10;
  // How long the initialize handshake and the tool listing may take.
  base::Clock::duration handshake_timeout = std::chrono::seconds(30);
  base::Clock::duration list_timeout = std::chrono::seconds(30);
  // How long one tool call may take.
  base::Clock::duration call_timeout = std::chrono::seconds(120);
  // After the child's group was killed, how long Close waits before it kills again.
  base::Clock::duration close_wait = std::chrono::seconds(5);
};

// Threading: every operation is safe from any thread; any number of requests may be
// outstanding at once (ids from an atomic counter, writes one line at a time). pending_mu_
// guards the connection state, the tool cache and the waiting requests; it is never held
// while writing to the child or waiting for it, and responses are handed over without it.
class Client {
 public:
  Client(std::string command, std::vector<std::string> args, Limits limits = {});
  // Close().
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set before Connect. The working folder of the child (empty: this program's), the
  // child's whole environment as "NAME=value" entries (not set: this program's), and the
  // log function (not set: log lines are dropped).
  void SetWorkDir(std::string dir);
  void SetEnv(std::vector<std::string> env);
  void SetLogFunc(LogFunc fn);

  // Starts the child, bound to a context derived from `ctx` (its end kills the child's
  // group), and performs the handshake: "initialize" (protocol kProtocolVersion, client
  // kClientName kClientVersion) within handshake_timeout, then the "initialized"
  // notification. Errors: "mcpclient: already connected", "mcpclient: start: ...",
  // "mcpclient: initialize: ..." (the request failed: timeout, the child gone),
  // "mcpclient: initialize error: <the server's message>"; a failed Connect leaves no
  // child and the client not connected.
  base::Status Connect(const base::ContextPtr& ctx);

  // The server's tools in its order, asked once ("tools/list" within list_timeout) and
  // cached for the client's life. Errors: "mcpclient: not connected", "mcpclient:
  // tools/list: ...", "mcpclient: tools/list error: <message>", "mcpclient: parse tools:
  // ...".
  base::Result<std::vector<Tool>> ListTools(const base::ContextPtr& ctx);

  // Calls a tool with `arguments` (an object; null or empty sends none) within
  // call_timeout. A result with isError true is a completed call. Errors: "mcpclient: not
  // connected", "mcpclient: call <name>: ..." (the deadline, "connection closed while
  // waiting for response"), "mcpclient: call <name> error: <message>", "mcpclient: parse
  // call result: ...".
  base::Result<CallToolResult> CallTool(const base::ContextPtr& ctx, std::string_view name,
                                        const base::json::Value& arguments);

  // True from a successful Connect until Close, or until the child's output ended (the
  // child exited or broke the protocol): then a new Connect starts it afresh.
  bool IsConnected() const;

  // Kills the child's whole group, closes its input, waits up to close_wait for the child
  // to end (killing it again after that) and for the reading tasks. Always OK; harmless
  // when not connected or called twice.
  base::Status Close();

 private:
  struct Conn;
  base::Result<MCPResponse> request(const base::ContextPtr& ctx, Conn& conn, std::string_view method,
                                    const base::json::Value* params);
  base::Status write(const base::ContextPtr& ctx, Conn& conn, std::string line);
  void readLoop(Conn* conn);
  void handleLine(std::string_view line);
  void stderrLoop(Conn* conn);
  void shutdown(const std::shared_ptr<Conn>& conn);
  base::Error closedError(const Conn& conn) const;
  void log(const std::string& line) const;

  const std::string command_;
  const std::vector<std::string> args_;
  const Limits limits_;
  // Set before Connect.
  std::string work_dir_;
  std::optional<std::vector<std::string>> env_;
  LogFunc log_;

  std::atomic<std::int64_t> request_id_{0};  // the last id used

  mutable std::mutex pending_mu_;  // Guards everything below.
  bool connected_ = false;
  bool connecting_ = false;
  std::optional<std::vector<Tool>> tools_;
  std::map<std::int64_t, std::shared_ptr<base::Channel<MCPResponse>>> pending_;
  std::shared_ptr<Conn> conn_;  // the started child, until Close or a new Connect
};

std::unique_ptr<Client> NewClient(std::string command, std::vector<std::string> args);

}  // namespace rezaza::mcpclient
