// The execution log of the hooks routes: list with filters, totals, one record, record.
#include <charconv>

#include "base/json_codec.h"
#include "database/hook_execution.h"
#include "database/repository.h"
#include "hooks/hooks.h"
#include "server/handlers/hooks_handler.h"
#include "server/handlers/replies.h"

namespace rezaza::server::handlers {
namespace {

namespace http = platform::http;
namespace json = base::json;

constexpr int kDefaultExecutionLimit = 50;

int queryNumber(const http::Ctx& c, std::string_view key, int fallback) {
  const std::string text = c.Query(key);
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() ? v : fallback;
}

}  // namespace

base::Status HooksHandler::HandleGetExecutions(http::Ctx& c) {
  database::HookExecutionQuery q{.SessionID = c.Query("session_id"),
                                 .EventName = c.Query("event_name"),
                                 .HookType = c.Query("hook_type"),
                                 .Limit = queryNumber(c, "limit", kDefaultExecutionLimit),
                                 .Offset = queryNumber(c, "offset", 0)};
  const std::string blocked = c.Query("blocked");
  if (blocked == "true") q.Blocked = true;
  if (blocked == "false") q.Blocked = false;
  auto executions = repo_.Hook.GetExecutions(q);
  if (!executions.ok()) return ReplyError(c, 500, "Failed to fetch executions: " + executions.error().message());
  json::Value list = nullptr;
  for (const database::HookExecution& e : *executions) list.push_back(e);
  json::Value body = json::Value::object();
  body["count"] = executions->size();
  body["executions"] = std::move(list);
  return ReplyJSON(c, 200, body);
}

base::Status HooksHandler::HandleGetExecutionStats(http::Ctx& c) {
  auto stats = repo_.Hook.GetExecutionStats();
  if (!stats.ok()) return ReplyError(c, 500, "Failed to fetch execution stats: " + stats.error().message());
  return ReplyJSON(c, 200, json::Value(*stats));
}

base::Status HooksHandler::HandleGetExecution(http::Ctx& c) {
  const std::string id(c.Param("id"));
  if (id.empty()) return ReplyError(c, 400, "Execution ID is required");
  auto execution = repo_.Hook.GetExecutionByID(id);
  if (!execution.ok()) {
    if (execution.error().message().find("no rows") != std::string::npos) {
      return ReplyError(c, 404, "Execution not found: " + id);
    }
    return ReplyError(c, 500, "Failed to fetch execution");
  }
  return ReplyJSON(c, 200, json::Value(*execution));
}

base::Status HooksHandler::HandleRecordExecution(http::Ctx& c) {
  auto in = json::DecodeText<database::HookExecution>(c.Body());
  if (!in.ok()) return ReplyError(c, 400, "Invalid request body: " + in.error().message());
  database::HookExecution& e = *in;
  if (e.EventName.empty()) return ReplyError(c, 400, "event_name is required");
  if (!hooks::IsHookEvent(e.EventName)) return ReplyError(c, 400, "unknown event_name: " + e.EventName);
  if (e.HookType.empty()) return ReplyError(c, 400, "hook_type is required");
  if (!hooks::IsHandlerType(e.HookType)) {
    return ReplyError(c, 400, "invalid hook_type: must be one of command, http, prompt, agent");
  }
  if (base::Status st = repo_.Hook.RecordExecution(e); !st.ok()) {
    return ReplyError(c, 500, "Failed to record execution: " + st.error().message());
  }
  json::Value body = json::Value::object();
  body["id"] = e.ID;
  body["success"] = true;
  return ReplyJSON(c, 201, body);
}

}  // namespace rezaza::server::handlers
