// GET /agent/sessions/:id/context-usage: how full a session's context window is, from the
// live agent CLI, else from its transcript, else a fixed empty picture the UI can draw.
#include <fmt/format.h>

#include "base/json_codec.h"
#include "logging/logger.h"
#include "engine/context_usage.h"
#include "sdk/claude/control_types.h"
#include "server/handlers/agent_session_handler.h"
#include "server/handlers/replies.h"

namespace rezaza::server::handlers {
namespace {

namespace json = base::json;

// The window assumed when nothing is known, and the names the pictures use.
constexpr std::int64_t kDefaultContextWindow = 200000;
constexpr std::string_view kFreeSpace = "Free space";
constexpr std::string_view kMessages = "Messages";
constexpr std::string_view kUnknownModel = "unknown";

json::Value usageCategory(std::string_view name, std::int64_t tokens, double percentage) {
  json::Value c = json::Value::object();
  c["name"] = std::string(name);
  c["tokens"] = tokens;
  c["percentage"] = percentage;
  return c;
}

// `part` of `whole` in percent; 0 for a whole below 1.
double share(std::int64_t part, std::int64_t whole) {
  // Casting before the division keeps the fraction: 50000 of 200000 gives 25.0, where integer
  // division would give 0.
  return whole < 1 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

json::Value objectList(const std::vector<sdk::claude::types::JsonValue>& list) {
  // An empty list becomes null, not [], so a client has to accept both null and an array for these
  // keys.
  if (list.empty()) return nullptr;
  json::Value out = json::Value::array();
  for (const auto& v : list) out.push_back(v.get());
  return out;
}

// Category percentages are taken of the tokens in use, but free space is taken of the whole
// window. With 50000 of 200000 tokens used, a category of 10000 shows 20 and free space shows 75.
json::Value livePicture(const sdk::claude::ContextUsageResponse& r) {
  json::Value categories = json::Value::array();
  for (const auto& cat : r.Categories) categories.push_back(usageCategory(cat.Name, cat.Tokens, share(cat.Tokens, r.TotalTokens)));
  // The floor at 0 matters when the total has passed the window, where the difference would be
  // negative.
  const std::int64_t free = std::max<std::int64_t>(0, r.MaxTokens - r.TotalTokens);
  categories.push_back(usageCategory(kFreeSpace, free, share(free, r.MaxTokens)));
  json::Value b = json::Value::object();
  b["model"] = r.Model;
  b["total_tokens"] = r.TotalTokens;
  b["context_window"] = r.MaxTokens;
  b["percentage"] = r.Percentage;
  b["categories"] = std::move(categories);
  b["raw_max_tokens"] = r.RawMaxTokens;
  b["is_auto_compact_enabled"] = r.IsAutoCompactEnabled;
  // An unset threshold is sent as null, so the key is present either way. Both arms are wrapped in
  // json::Value to give the conditional one common type.
  b["auto_compact_threshold"] = r.AutoCompactThreshold ? json::Value(*r.AutoCompactThreshold) : json::Value(nullptr);
  b["memory_files"] = objectList(r.MemoryFiles);
  b["mcp_tools"] = objectList(r.MCPTools);
  b["agents"] = objectList(r.Agents);
  b["system_tools"] = objectList(r.SystemTools);
  b["system_prompt_sections"] = objectList(r.SystemPromptSections);
  b["message_breakdown"] = r.MessageBreakdown.has_value() ? r.MessageBreakdown.get() : json::Value(nullptr);
  b["api_usage"] = r.APIUsage.has_value() ? r.APIUsage.get() : json::Value(nullptr);
  return b;
}

// The picture of an empty window, marked with `flag`.
json::Value emptyPicture(const std::string& model, std::string_view flag) {
  json::Value b = json::Value::object();
  // The model name is empty when the session has none recorded or when its record could not be
  // read.
  b["model"] = model.empty() ? std::string(kUnknownModel) : model;
  b["total_tokens"] = 0;
  b["context_window"] = kDefaultContextWindow;
  b["percentage"] = 0.0;
  b["categories"] = json::Value::array({usageCategory(kFreeSpace, kDefaultContextWindow, 100.0)});
  // The flag is itself the key, "direct_provider" or "not_connected" in the calls below, and tells
  // the client why there are no real numbers.
  b[std::string(flag)] = true;
  return b;
}

}  // namespace

// Sources are tried from best to weakest: live usage, then the transcript, then the empty picture.
// An error is returned only for a bad route or when live usage failed and the session record
// cannot be read either.
base::Status AgentSessionHandler::HandleGetContextUsage(platform::http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto id = sessionRoute(c, replied);
  if (!id) return replied;
  auto usage = sessions_->GetContextUsage(*id);
  // The outer check is for a failed call and the inner one for a missing value. A call that
  // succeeds without a value skips the transcript and gets the empty picture marked
  // "direct_provider".
  if (usage && usage->has_value()) return ReplyJSON(c, 200, livePicture(**usage));
  if (usage) {
    auto session = sessions_->GetSessionRecord(*id);
    return ReplyJSON(c, 200, emptyPicture(session ? session->ModelName : std::string(), "direct_provider"));
  }

  // A session without a running CLI is an ordinary state and is logged at debug level; other
  // failures are warnings. Both go on to the transcript.
  if (agents::IsNoClaudeConnection(usage.error())) {
    logging::Debug("GetContextUsage: session {} has no running CLI, reading transcript", *id);
  } else {
    logging::Warning("GetContextUsage failed for session {}: {}", *id, usage.error().message());
  }
  auto session = sessions_->GetSessionRecord(*id);
  // The reply carries the first error, from the live query, not the one from the record lookup.
  if (!session) return ReplyError(c, 500, usage.error().message());
  auto jsonl = agents::GetContextUsageFromJSONL(session->ClaudeSessionID, session->Options.WorkingDirectory.value_or(""));
  // A transcript that was read but counts no tokens is treated as having no data and falls through
  // to the empty picture.
  if (jsonl && jsonl->TotalTokens > 0) {
    logging::Info("Using JSONL fallback for context usage (session {}): {} tokens", *id, jsonl->TotalTokens);
    const std::int64_t window = jsonl->ContextWindow;
    const std::int64_t total = jsonl->TotalTokens;
    const double percentage = share(total, window);
    const std::int64_t free = std::max<std::int64_t>(0, window - total);
    json::Value b = json::Value::object();
    b["model"] = jsonl->Model.empty() ? session->ModelName : jsonl->Model;
    b["total_tokens"] = total;
    b["context_window"] = window;
    b["percentage"] = percentage;
    // The transcript gives only a total, so all use is put under one category. With 30000 of
    // 200000 tokens, messages show 15 and free space 85.
    b["categories"] = json::Value::array({usageCategory(kMessages, total, percentage), usageCategory(kFreeSpace, free, share(free, window))});
    b["jsonl_fallback"] = true;
    return ReplyJSON(c, 200, b);
  }
  // Only a failed read is logged; a transcript with zero tokens passes silently. Either way the
  // answer is still a 200.
  if (!jsonl) logging::Debug("JSONL fallback also failed for session {}: {}", *id, jsonl.error().message());
  return ReplyJSON(c, 200, emptyPicture(session->ModelName, "not_connected"));
}

}  // namespace rezaza::server::handlers
