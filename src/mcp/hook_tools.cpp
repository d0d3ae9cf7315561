// get_hook_status.

#include <climits>
#include <string>

#include "base/json_codec.h"

#include "base/json_codec.h"
#include "base/time_text.h"
#include "database/repository.h"
#include "mcp/tools.h"

namespace rezaza::mcp {
namespace {

constexpr int kDefaultHookLimit = 20;

// The clamp happens on the 64-bit value, before the cast, so an oversized limit saturates instead
// of wrapping: 5000000000 becomes 2147483647, where a bare cast would give 705032704.
int clampToInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX));
}

}  // namespace

CallToolResult GetHookStatus(MCPServer& server, const ToolCall& call) {
  auto stores = server.WaitStores(call.stop);
  if (!stores.ok()) return MCPErrorResult(stores.error().message());
  database::Repository* repo = stores->repo;
  // The wait can succeed and still yield no repository, because a server may be built over null
  // stores.
  if (repo == nullptr) return FixedErrorResult(std::string(kHooksUnavailable));

  database::HookExecutionQuery query;
  query.Limit = kDefaultHookLimit;
  query.EventName = call.args.String("event_name").value_or("");
  query.SessionID = call.args.String("session_id").value_or("");
  // The repository reads zero or less as its own page size.
  if (auto limit = call.args.Integer("limit")) query.Limit = clampToInt(*limit);

  auto executions = repo->Hook.GetExecutions(query);
  if (!executions.ok()) return MCPErrorResult("Failed to get hook executions: " + executions.error().message());

  base::json::Value list = base::json::Value::array();
  for (const database::HookExecution& e : *executions) {
    base::json::Value item = base::json::Value::object();
    item["id"] = e.ID;
    item["event_name"] = e.EventName;
    item["hook_type"] = e.HookType;
    item["blocked"] = e.Blocked;
    item["created_at"] = base::FormatRFC3339(e.CreatedAt);
    // Optional fields are tested for presence, not value, so an exit code or duration of 0 is
    // still written.
    if (e.SessionID) item["session_id"] = *e.SessionID;
    if (!e.Matcher.empty()) item["matcher"] = e.Matcher;
    if (e.ExitCode) item["exit_code"] = *e.ExitCode;
    if (e.DurationMs) item["duration_ms"] = *e.DurationMs;
    if (!e.Stderr.empty()) item["stderr"] = e.Stderr;
    list.push_back(std::move(item));
  }
  base::json::Value answer = base::json::Value::object();
  // The size must be read before the next line moves the list away. It counts the rows returned
  // here, so the limit bounds it.
  answer["total_executions"] = list.size();
  answer["executions"] = std::move(list);
  // A failure to read the statistics only drops the "stats" key; the executions already gathered
  // are still answered.
  if (auto stats = repo->Hook.GetExecutionStats(); stats.ok()) answer["stats"] = *stats;
  return JSONResult(std::move(answer));
}

}  // namespace rezaza::mcp
