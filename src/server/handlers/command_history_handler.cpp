// The command-history and database routes of AnalyticsHandler.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_codec.h"
#include "base/time_text.h"
#include "database/database.h"
#include "database/repository.h"
#include "server/handlers/analytics_handler.h"
#include "server/handlers/analytics_reply.h"
#include "server/handlers/replies.h"
#include "server/principal/principal.h"

namespace rezaza::server::handlers {

namespace http = platform::http;
using analytics_reply::Reply;
using base::json::Value;

namespace {

// Up to this many entries the merged history is ordered by the documented pairwise
// exchange; a longer list (an unlimited query) is sorted stably, newest first, instead of
// in quadratic time.
constexpr std::size_t kMaxExchangeOrderedEntries = 4096;

struct RecordShellCommandRequest {
  static constexpr std::string_view kJsonTypeName = "handlers.RecordShellCommandRequest";
  std::string SessionID, SessionName, Command, Description, WorkingDirectory, GitBranch, ModelProvider, ModelName;
  std::optional<std::int64_t> ExitCode;
  std::string Stdout, Stderr;
  std::optional<std::int64_t> DurationMs;
};

void DecodeJson(base::json::ObjectDecoder& d, RecordShellCommandRequest& r) {
  d.Field("session_id", r.SessionID)
      .Field("session_name", r.SessionName)
      .Field("command", r.Command)
      .Field("description", r.Description)
      .Field("cwd", r.WorkingDirectory)
      .Field("branch", r.GitBranch)
      .Field("model_provider", r.ModelProvider)
      .Field("model_name", r.ModelName)
      .Field("exit_code", r.ExitCode)
      .Field("stdout", r.Stdout)
      .Field("stderr", r.Stderr)
      .Field("duration_ms", r.DurationMs);
}

struct RecordClaudeCommandRequest {
  static constexpr std::string_view kJsonTypeName = "handlers.RecordClaudeCommandRequest";
  std::string SessionID, SessionName, ToolName, Parameters, Result, WorkingDirectory, GitBranch, ModelProvider,
      ModelName;
  bool Success = false;
  std::string ErrorMessage;
  std::optional<std::int64_t> DurationMs;
};

void DecodeJson(base::json::ObjectDecoder& d, RecordClaudeCommandRequest& r) {
  d.Field("session_id", r.SessionID)
      .Field("session_name", r.SessionName)
      .Field("tool_name", r.ToolName)
      .Field("parameters", r.Parameters)
      .Field("result", r.Result)
      .Field("cwd", r.WorkingDirectory)
      .Field("branch", r.GitBranch)
      .Field("model_provider", r.ModelProvider)
      .Field("model_name", r.ModelName)
      .Field("success", r.Success)
      .Field("error_message", r.ErrorMessage)
      .Field("duration_ms", r.DurationMs);
}

// Go's strconv.Atoi, or `fallback` for a missing or malformed value.
std::int64_t IntQuery(const http::Ctx& c, std::string_view key, std::int64_t fallback) {
  std::string text = c.Query(key);
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.starts_with('+') || (digits.starts_with('-') && text.starts_with('+'))) return fallback;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return fallback;
  return v;
}

database::CommandHistoryQuery HistoryQuery(const http::Ctx& c) {
  return database::CommandHistoryQuery{.ConversationID = c.Query("conversation_id"),
                                       .Limit = IntQuery(c, "limit", kDefaultHistoryLimit),
                                       .Offset = IntQuery(c, "offset", 0)};
}

struct HistoryItem {
  std::string type;
  std::int64_t id;
  std::string conversation_id, session_name;
  base::Time timestamp;
  std::string working_directory, git_branch;
  Value content;
};

template <class Record>
HistoryItem MakeItem(std::string_view type, const Record& r) {
  return HistoryItem{std::string(type), r.ID, r.ConversationID, r.SessionName, r.ExecutedAt, r.WorkingDirectory,
                     r.GitBranch, Value(r)};
}

Value ItemJson(const HistoryItem& item) {
  Value j = Value::object();
  j["type"] = item.type;
  j["id"] = item.id;
  j["conversation_id"] = item.conversation_id;
  if (!item.session_name.empty()) j["session_name"] = item.session_name;
  j["timestamp"] = base::FormatRFC3339Nano(item.timestamp);
  if (!item.working_directory.empty()) j["working_directory"] = item.working_directory;
  if (!item.git_branch.empty()) j["git_branch"] = item.git_branch;
  j["content"] = item.content;
  return j;
}

// Newest first: at each position, every later entry that is strictly newer is swapped in.
void OrderNewestFirst(std::vector<HistoryItem>& items) {
  if (items.size() > kMaxExchangeOrderedEntries) {
    std::stable_sort(items.begin(), items.end(),
                     [](const HistoryItem& a, const HistoryItem& b) { return a.timestamp > b.timestamp; });
    return;
  }
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    for (std::size_t j = i + 1; j < items.size(); ++j) {
      if (items[i].timestamp < items[j].timestamp) std::swap(items[i], items[j]);
    }
  }
}

std::int64_t DBSize(database::Database& db) {
  auto stats = db.Stats();
  if (!stats) return 0;
  auto it = stats->find("db_size_bytes");
  return it == stats->end() ? 0 : it->second;
}

}  // namespace

base::Status AnalyticsHandler::HandleGetShellHistory(http::Ctx& c) {
  const database::CommandHistoryQuery query = HistoryQuery(c);
  auto commands = options_.repo->ShellCommand.GetShellCommands(query);
  if (!commands) return ReplyError(c, 500, commands.error().message());
  return Reply(c, 200,
               {{"commands", ListOrNull(*commands)},
                {"count", static_cast<std::int64_t>(commands->size())},
                {"query", Value(query)}});
}

base::Status AnalyticsHandler::HandleGetClaudeHistory(http::Ctx& c) {
  database::CommandHistoryQuery query = HistoryQuery(c);
  query.ToolName = c.Query("tool_name");
  auto commands = options_.repo->ClaudeCommand.GetClaudeCommands(query);
  if (!commands) return ReplyError(c, 500, commands.error().message());
  return Reply(c, 200,
               {{"commands", ListOrNull(*commands)},
                {"count", static_cast<std::int64_t>(commands->size())},
                {"query", Value(query)}});
}

base::Status AnalyticsHandler::HandleGetAllHistory(http::Ctx& c) {
  const database::CommandHistoryQuery query = HistoryQuery(c);
  auto shell = options_.repo->ShellCommand.GetShellCommands(query);
  if (!shell) return ReplyError(c, 500, "failed to get shell commands: " + shell.error().message());
  auto claude = options_.repo->ClaudeCommand.GetClaudeCommands(query);
  if (!claude) return ReplyError(c, 500, "failed to get claude commands: " + claude.error().message());
  std::vector<HistoryItem> items;
  items.reserve(shell->size() + claude->size());
  for (const auto& r : *shell) items.push_back(MakeItem("shell", r));
  for (const auto& r : *claude) items.push_back(MakeItem("claude", r));
  OrderNewestFirst(items);
  Value history = Value(nullptr);
  for (const HistoryItem& item : items) history.push_back(ItemJson(item));
  return Reply(c, 200,
               {{"history", std::move(history)},
                {"count", static_cast<std::int64_t>(items.size())},
                {"query", Value(query)}});
}

base::Status AnalyticsHandler::HandleGetCommandStats(http::Ctx& c) {
  auto stats = options_.repo->CommandStats.GetCommandStats(c.Query("type"), IntQuery(c, "limit", kDefaultStatsLimit));
  if (!stats) return ReplyError(c, 500, stats.error().message());
  return Reply(c, 200, {{"stats", ListOrNull(*stats)}, {"count", static_cast<std::int64_t>(stats->size())}});
}

base::Status AnalyticsHandler::HandleRecordShellCommand(http::Ctx& c) {
  auto req = base::json::DecodeText<RecordShellCommandRequest>(c.Body());
  if (!req) return ReplyError(c, 400, "invalid request body");
  if (req->SessionID.empty() || req->Command.empty()) {
    return ReplyError(c, 400, "session_id and command are required");
  }
  const std::string model = req->ModelName.empty() ? "Unknown" : req->ModelName;
  const std::string provider = providers_.GetProviderNameFromModelInfo(
      req->ModelProvider.empty() ? "Unknown" : req->ModelProvider, model);
  database::ShellCommand cmd{.ConversationID = req->SessionID,
                             .SessionName = req->SessionName,
                             .Command = req->Command,
                             .Description = req->Description,
                             .WorkingDirectory = req->WorkingDirectory,
                             .GitBranch = req->GitBranch,
                             .ModelProvider = provider,
                             .ModelName = model,
                             .ExitCode = req->ExitCode,
                             .Stdout = req->Stdout,
                             .Stderr = req->Stderr,
                             .DurationMs = req->DurationMs,
                             .ExecutedAt = base::Time::Now()};
  if (auto recorded = options_.repo->ShellCommand.RecordShellCommand(cmd); !recorded) {
    return ReplyError(c, 500, "failed to record shell command: " + recorded.error().message());
  }
  broadcast("command_recorded", analytics_reply::Map({{"type", "shell"}, {"data", Value(cmd)}}));
  return Reply(c, 200, {{"status", "recorded"}, {"id", cmd.ID}, {"time", base::FormatRFC3339Nano(cmd.ExecutedAt)}});
}

base::Status AnalyticsHandler::HandleRecordClaudeCommand(http::Ctx& c) {
  auto req = base::json::DecodeText<RecordClaudeCommandRequest>(c.Body());
  if (!req) return ReplyError(c, 400, "invalid request body");
  if (req->SessionID.empty() || req->ToolName.empty()) {
    return ReplyError(c, 400, "session_id and tool_name are required");
  }
  const std::string model = req->ModelName.empty() ? "Unknown" : req->ModelName;
  const std::string provider = providers_.GetProviderNameFromModelInfo(
      req->ModelProvider.empty() ? "Unknown" : req->ModelProvider, model);
  database::ClaudeCommand cmd{.ConversationID = req->SessionID,
                              .SessionName = req->SessionName,
                              .ToolName = req->ToolName,
                              .Parameters = req->Parameters,
                              .Result = req->Result,
                              .WorkingDirectory = req->WorkingDirectory,
                              .GitBranch = req->GitBranch,
                              .ModelProvider = provider,
                              .ModelName = model,
                              .Success = req->Success,
                              .ErrorMessage = req->ErrorMessage,
                              .DurationMs = req->DurationMs,
                              .ExecutedAt = base::Time::Now()};
  if (auto recorded = options_.repo->ClaudeCommand.RecordClaudeCommand(cmd); !recorded) {
    return ReplyError(c, 500, "failed to record claude command: " + recorded.error().message());
  }
  broadcast("command_recorded", analytics_reply::Map({{"type", "claude"}, {"data", Value(cmd)}}));
  return Reply(c, 200, {{"status", "recorded"}, {"id", cmd.ID}, {"time", base::FormatRFC3339Nano(cmd.ExecutedAt)}});
}

base::Status AnalyticsHandler::HandleClearAllHistory(http::Ctx& c) {
  const std::int64_t before = DBSize(*options_.db);
  // Live sessions end first, so none of them writes rows after its session row is gone.
  if (options_.end_live_sessions) {
    if (auto ended = options_.end_live_sessions(); !ended) {
      return Reply(c, 500, {{"error", "failed to end live sessions: " + ended.error().message()}, {"status", "failed"}});
    }
  }
  if (auto deleted = options_.repo->History.DeleteAllHistory(); !deleted) {
    return Reply(c, 500, {{"error", deleted.error().message()}, {"status", "failed"}});
  }
  print(fmt::format("🗑️  Vacuuming database to reclaim disk space (size before: {})...\n", FormatBytes(before)));
  auto vacuumed = options_.db->Vacuum();
  if (vacuumed) {
    const std::int64_t after = DBSize(*options_.db);
    print(fmt::format("✅ Database vacuum completed successfully (size after: {}, reduced by: {})\n",
                      FormatBytes(after), FormatBytes(before - after)));
  } else {
    print(fmt::format("⚠️  Warning: Failed to vacuum database after clearing history: {}\n",
                      vacuumed.error().message()));
  }
  constexpr std::string_view kDeleted = "shell commands, Claude commands, agent sessions and their messages";
  const std::string event_message =
      vacuumed ? "All history deleted and database vacuumed" : "All history deleted; the database vacuum failed";
  broadcast("history_cleared", analytics_reply::Map({{"message", event_message}}));
  const std::string message = vacuumed ? fmt::format("All history ({}) has been deleted and the database vacuumed", kDeleted)
                                       : fmt::format("All history ({}) has been deleted; the database vacuum failed: {}",
                                                     kDeleted, vacuumed.error().message());
  return Reply(c, 200,
               {{"status", "cleared"}, {"message", message}, {"time", analytics_reply::Now()}});
}

base::Status AnalyticsHandler::HandleGetDBStats(http::Ctx& c) {
  auto stats = options_.db->Stats();
  if (!stats) return ReplyError(c, 500, stats.error().message());
  analytics_reply::Members members;
  for (const auto& [k, v] : *stats) members.emplace_back(k, v);
  if (auto it = stats->find("db_size_bytes"); it != stats->end()) members.emplace_back("db_size_human", FormatBytes(it->second));
  return Reply(c, 200,
               {{"stats", analytics_reply::Map(std::move(members))},
                {"db_path", options_.db->Path()},
                {"timestamp", analytics_reply::Now()}});
}

void RegisterCommandHistory(http::RouteGroup& api, AnalyticsHandler& h) {
  api.Get("/history/all", [&h](http::Ctx& c) { return h.HandleGetAllHistory(c); });
  api.Get("/history/shell", [&h](http::Ctx& c) { return h.HandleGetShellHistory(c); });
  api.Get("/history/claude", [&h](http::Ctx& c) { return h.HandleGetClaudeHistory(c); });
  api.Get("/history/stats", [&h](http::Ctx& c) { return h.HandleGetCommandStats(c); });
  api.Post("/commands/shell", [&h](http::Ctx& c) { return h.HandleRecordShellCommand(c); });
  api.Post("/commands/claude", [&h](http::Ctx& c) { return h.HandleRecordClaudeCommand(c); });
  api.Delete("/history", principal::RequireUser(std::string(kClearHistoryAction)),
             [&h](http::Ctx& c) { return h.HandleClearAllHistory(c); });
  api.Get("/db/stats", [&h](http::Ctx& c) { return h.HandleGetDBStats(c); });
}

}  // namespace rezaza::server::handlers
