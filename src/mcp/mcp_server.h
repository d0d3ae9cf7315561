// The agents' tool server: the program's own executable started by an agent CLI as
// `rezaza mcp-server` (registered as "rezaza-tools"), speaking the Model Context Protocol as
// JSON-RPC 2.0 over its standard streams. It answers "initialize", "tools/list", "ping" and
// "tools/call" with the fixed catalogue of the program's tools, sends every own tool call
// through the tool guard first, reads the shared database for sessions, skills, hook runs
// and memories, and reaches the running application over loopback HTTP (ControlClient) for what
// needs the live session or the user.
//
//   auto server = NewMCPServer(gate, NewControlClientFromEnv());
//   MCPResponse r = server->HandleRequest(req.JSONRPC, req.ID, req.Method, req.Params, ctx);
//
// Threads: HandleRequest may be called from any thread but serves one request at a time in
// the tool-server process (its request loop calls it from one task); the server keeps
// nothing between requests. A call ends early when `ctx` ends (end of input, a signal).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/raw_json.h"
#include "mcp/arguments.h"
#include "mcp/control_client.h"
#include "mcp/protocol.h"
#include "mcp/stores.h"
#include "mcp/vorn_proxy.h"

namespace rezaza::mcp {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kServerName = "rezaza-agent-ecosystem";
inline constexpr std::string_view kServerVersion = "1.3.0";

class MCPServer;

// One tool call as a handler sees it.
struct ToolCall {
  std::string_view name;
  Arguments args;
  base::ContextPtr ctx;   // ends with the call: end of input, or the process is stopped
  base::ContextPtr stop;  // ends only when the process is stopped (waits for the database)
};

using ToolHandler = CallToolResult (*)(MCPServer& server, const ToolCall& call);

// A catalogue entry; one without a handler is neither listed nor routed.
struct ToolEntry {
  Tool tool;
  ToolHandler handler = nullptr;
};

// The catalogue: groups in their fixed order (sessions, handover and skills and hooks;
// memory; shell and files; published apps; GPU), each group's tools in their order.
struct ToolGroup {
  std::string_view name;
  std::vector<ToolEntry> entries;
};
const std::vector<ToolGroup>& Catalogue();

class MCPServer {
 public:
  // `stores` may be still opening; `control` may be null (not inside a Rezaza session).
  // `work_dir` is the root of the shell and file tools ("" when unknown); `vorn` the client
  // of the vorn tool proxy (none: no vorn tools).
  MCPServer(std::shared_ptr<const StoreGate> stores, std::unique_ptr<ControlClient> control, std::string work_dir,
            std::unique_ptr<VornProxy> vorn = nullptr);

  // One request's answer. The jsonrpc value is not checked; methods match exactly.
  // Unknown methods: -32601 "Method not found: <method>". tools/call: -32602
  // "Invalid params" for params of the wrong shape, -32601 "Unknown tool: <name>" for a
  // name with no handler (after the guard saw it); everything else is a tool result.
  // With a vorn proxy, tools/list appends the platform's tools (asked for each time, bounded
  // by the proxy's list limit) and a proxied name is called through it without the guard.
  // `stop` (default: `ctx`) bounds only the wait for the database, which a request read
  // before the end of input may still take.
  MCPResponse HandleRequest(std::string_view jsonrpc, const base::RawJson& id, std::string_view method,
                            const base::RawJson& params, const base::ContextPtr& ctx,
                            const base::ContextPtr& stop = nullptr);

  // The stores, once the database is open (or its error, or the context's).
  base::Result<Stores> WaitStores(const base::ContextPtr& ctx) const { return stores_->Wait(ctx); }
  const ControlClient* control() const { return control_.get(); }
  const VornProxy* vorn() const { return vorn_.get(); }
  const std::string& work_dir() const { return work_dir_; }

 private:
  MCPResponse callTool(const base::RawJson& id, const base::RawJson& params, const base::ContextPtr& ctx,
                       const base::ContextPtr& stop);

  const std::shared_ptr<const StoreGate> stores_;
  const std::unique_ptr<ControlClient> control_;
  const std::string work_dir_;
  const std::unique_ptr<VornProxy> vorn_;
  const std::shared_ptr<const base::json::Value> tools_list_;  // the tools/list result, built once
  const std::unordered_map<std::string_view, ToolHandler> routes_;
};

// A server over open stores (either may be null), with the control client and vorn proxy
// of the environment and the current directory as root.
std::unique_ptr<MCPServer> NewMCPServer(server::agents::SessionManager* sessions, database::Repository* repo);
// A server whose stores are still opening.
std::unique_ptr<MCPServer> NewMCPServer(std::shared_ptr<const StoreGate> stores);

}  // namespace rezaza::mcp
