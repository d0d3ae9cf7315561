#include "server/handlers/rtk_handler.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/go_format.h"
#include "base/json_codec.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "logging/logger.h"
#include "sdk/claude/middleware/rtk/gain.h"
#include "engine/session_manager.h"
#include "server/handlers/replies.h"
#include "server/handlers/rtk_tracking_db.h"
#include "server/handlers/session_owner.h"
#include "server/principal/principal.h"

namespace rezaza::server::handlers {
namespace {

namespace http = platform::http;
namespace json = base::json;
namespace rtk = sdk::claude::middleware::rtk;

std::string trimmed(std::string_view s) {
  const auto space = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

// The size of a file that exists and is not a folder.
std::optional<std::int64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

base::Status notInstalled(http::Ctx& c) {
  return ReplyJSON(c, 503, json::Value{{"error", "rtk binary not installed"}, {"installed", false}});
}

// The session's savings answer, in its key order.
json::Value sessionStats(const agents::Session& s, const TrackingTotals& t, const std::string& project_filter,
                         const std::vector<TrackedCommand>& recent, const std::string& db_path, bool db_ok) {
  json::Value j = json::Value::object();
  json::Put(j, "session_id", s.ID);
  json::Put(j, "session_start", s.CreatedAt);
  json::Put(j, "commands", t.Commands);
  json::Put(j, "input_tokens", t.InputTokens);
  json::Put(j, "output_tokens", t.OutputTokens);
  json::Put(j, "saved_tokens", t.SavedTokens);
  json::Put(j, "savings_pct", t.SavingsPct);
  json::Put(j, "total_time_ms", t.TotalTimeMs);
  json::PutOmitEmpty(j, "project_filter", project_filter);
  if (!recent.empty()) {
    json::Value list = json::Value::array();
    for (const TrackedCommand& cmd : recent) {
      json::Value one = json::Value::object();
      json::Put(one, "timestamp", cmd.Timestamp);
      json::Put(one, "original_cmd", cmd.OriginalCmd);
      json::Put(one, "saved_tokens", cmd.SavedTokens);
      json::Put(one, "savings_pct", cmd.SavingsPct);
      json::Put(one, "exec_time_ms", cmd.ExecTimeMs);
      list.push_back(std::move(one));
    }
    j["recent"] = std::move(list);
  }
  json::Put(j, "tracking_db", db_path);
  json::Put(j, "tracking_db_ok", db_ok);
  return j;
}

}  // namespace

base::Status RTKHandler::HandleGetStatus(http::Ctx& c) {
  const std::string path = rtk::TrackingDBPath().value_or("");
  const std::optional<std::int64_t> size = fileSize(path);
  json::Value body = json::Value::object();
  json::Put(body, "installed", rtk::IsInstalled());
  json::Put(body, "tracking_db", path);
  json::Put(body, "tracking_db_ok", size.has_value());
  json::PutOmitEmpty(body, "tracking_db_size_bytes", size.value_or(0));
  return ReplyJSON(c, 200, body);
}

base::Status RTKHandler::HandleGetGain(http::Ctx& c) {
  if (!rtk::IsInstalled()) return notInstalled(c);
  auto [ctx, cancel] = base::WithTimeout(c.Context(), options_.gain_timeout);
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } release{cancel};

  std::vector<rtk::GainOption> options;
  const std::string breakdown = lowered(c.Query("breakdown"));
  if (breakdown == "all") {
    options.push_back(rtk::WithAll());
  } else if (breakdown == "daily") {
    options.push_back(rtk::WithDaily());
  } else if (breakdown == "weekly") {
    options.push_back(rtk::WithWeekly());
  } else if (breakdown == "monthly") {
    options.push_back(rtk::WithMonthly());
  } else if (!breakdown.empty()) {
    return ReplyError(c, 400, "breakdown must be one of: all, daily, weekly, monthly");
  }
  if (std::string project = trimmed(c.Query("project")); !project.empty()) options.push_back(rtk::WithProject(project));

  auto report = rtk::Gain(ctx, options);
  if (!report) {
    if (rtk::IsBinaryNotFound(report.error())) return notInstalled(c);
    logging::Warning("rtk gain failed: {}", report.error().message());
    return ReplyError(c, 502, report.error().message());
  }
  json::Value body;
  to_json(body, *report);
  return ReplyJSON(c, 200, body);
}

base::Status RTKHandler::HandleGetSessionStats(http::Ctx& c) {
  const std::string given = trimmed(c.Query("session_id"));
  if (given.empty()) return ReplyError(c, 400, "session_id query param is required");
  auto session_id = base::ParseUUID(given);
  if (!session_id) return ReplyError(c, 400, "session_id is not a valid UUID");
  if (options_.sessions == nullptr) return ReplyError(c, 503, "agent session manager not available");

  // A copy of the live record, taken under the manager's lock.
  std::optional<agents::Session> session;
  if (options_.sessions->GetSession(*session_id).ok()) {
    for (agents::Session& s : options_.sessions->ListSessions()) {
      if (s.ID == *session_id) session = std::move(s);
    }
  }
  if (!session) return ReplyError(c, 404, "session " + *session_id + " not found");
  if (const auto user = principal::Username(c); user && !UserOwnsSession(options_.repo, *user, session->OwnerUserID))
    return RefuseSessionAccess(c, *user, *session_id, session->OwnerUserID.value_or(""));

  auto path = rtk::TrackingDBPath();
  if (!path) return ReplyError(c, 503, path.error().message());
  TrackingTotals totals;
  if (!fileSize(*path)) return ReplyJSON(c, 200, sessionStats(*session, totals, "", {}, *path, false));

  const TrackingWindow window{.since = base::FormatRFC3339(session->CreatedAt.UTC()),
                              .project_prefix = session->WorktreePath};
  auto db = TrackingDB::Open(*path, c.Context());
  if (!db) {
    logging::Warning("rtk: open tracking db {}: {}", base::Quote(*path), db.error().message());
    return ReplyError(c, 502, "failed to open rtk tracking database");
  }
  auto sums = db->Totals(window);
  if (!sums) {
    logging::Warning("rtk: aggregate query failed: {}", sums.error().message());
    return ReplyError(c, 502, "failed to read rtk tracking database");
  }
  // The list is extra: when it cannot be read the totals are still answered.
  std::vector<TrackedCommand> recent = db->Recent(window).value_or(std::vector<TrackedCommand>{});
  return ReplyJSON(c, 200, sessionStats(*session, *sums, window.project_prefix, recent, *path, true));
}

void RegisterRTK(http::RouteGroup& api, RTKHandler& h) {
  api.Get("/rtk/status", [&h](http::Ctx& c) { return h.HandleGetStatus(c); });
  api.Get("/rtk/gain", [&h](http::Ctx& c) { return h.HandleGetGain(c); });
  api.Get("/rtk/session-stats", [&h](http::Ctx& c) { return h.HandleGetSessionStats(c); });
}

}  // namespace rezaza::server::handlers
