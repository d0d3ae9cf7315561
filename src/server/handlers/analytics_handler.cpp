/*
 * Answers the analytics routes with JSON: CLI conversations, running processes, background shells,
 * and totals that also count the agent sessions. HandleGetStats and HandleResetSoft both draw on
 * usageTotals, so a reset point is stored in the same measure that is later passed to ApplyDelta.
 * Archive and clear act on the conversations themselves, while a soft reset only stores a point
 * and leaves them alone. The resets do their work first, then broadcast an event, then reply, so a
 * failed reset announces nothing. The detection caches are shared by the requests and emptied on
 * refresh, archive and clear.
 */
#include "server/handlers/analytics_handler.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analytics/analytics_json.h"
#include "base/try.h"
#include "engine/session_manager.h"
#include "server/handlers/analytics_reply.h"
#include "server/handlers/replies.h"
#include "server/principal/principal.h"
#include "websocket/hub.h"

namespace rezaza::server::handlers {

namespace http = platform::http;
using analytics_reply::Reply;
using base::json::Value;

namespace analytics_reply {

// Sorts the members by key, so callers may list or append them in any order: status, message, time
// are inserted as message, status, time. Keys must be unique, because std::sort does not keep the
// order of equal keys and either value could win.
Value Map(Members members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Value out = Value::object();
  for (auto& [k, v] : members) out[k] = std::move(v);
  return out;
}

base::Status Reply(http::Ctx& c, int status, Members members) { return ReplyJSON(c, status, Map(std::move(members))); }

std::string Now() { return analytics::FormatAnalyticsTime(base::Time::Now()); }

}  // namespace analytics_reply

namespace {

// Used by archive, clear and soft reset, whose clients read "status" on success as well, so a
// failure fills the same key.
base::Status ReplyFailed(http::Ctx& c, const base::Error& err) {
  return Reply(c, 500, {{"error", err.message()}, {"status", "failed"}});
}

}  // namespace

// The parameter is moved into options_, so the other members must read options_ and not `options`.
// Members are initialised in the order of their declaration, which means options_ has to be
// declared ahead of them. An empty listing function falls back to the runner that does the real
// listing.
AnalyticsHandler::AnalyticsHandler(AnalyticsOptions options)
    : options_(std::move(options)),
      analyzer_(options_.claude_dir),
      calculator_(options_.now),
      providers_(options_.providers),
      processes_(options_.process_listing ? options_.process_listing : analytics::PsRunner()),
      shells_(options_.shell_listing ? options_.shell_listing : analytics::ShellPipelineRunner()),
      reset_(options_.claude_dir) {}

// Both caches are emptied together, so the next process and shell queries do not answer from
// results found before a refresh or reset.
void AnalyticsHandler::clearDetectionCaches() {
  processes_.ClearCache();
  shells_.ClearCache();
}

// Without a hub the event is dropped silently; the reply to the caller does not depend on it.
void AnalyticsHandler::broadcast(std::string_view event, const Value& data) {
  if (options_.hub != nullptr) options_.hub->BroadcastData(event, data);
}

void AnalyticsHandler::print(const std::string& line) const {
  if (options_.quiet) return;
  std::fputs(line.c_str(), stdout);
  // Flushed at once, because stdout may be buffered when it is not a terminal and the line would
  // then show up late.
  std::fflush(stdout);
}

base::Result<AnalyticsHandler::UsageTotals> AnalyticsHandler::usageTotals() {
  UsageTotals t;
  // A failure to load the CLI conversations ends the whole call and goes to the caller, unlike a
  // failed session listing further down.
  auto conversations = RZ_TRY(analyzer_.LoadConversations(calculator_));
  t.cli_conversations = static_cast<std::int64_t>(conversations.size());
  for (const analytics::Conversation& c : conversations) {
    t.cli_tokens += c.Tokens;
    if (c.Status == "active") ++t.cli_active;
  }
  if (options_.sessions != nullptr) {
    // A failed listing only leaves the agent part at zero.
    if (auto sessions = options_.sessions->ListAllSessions("all")) {
      t.agent_sessions = static_cast<std::int64_t>(sessions->size());
      for (const agents::Session& s : *sessions) {
        // Any status other than ended counts as active, whereas a CLI conversation must say
        // "active" exactly.
        if (s.Status != agents::kSessionStatusEnded) ++t.agent_active;
        // Agent tokens are an estimate of 100 for each message, so a session with 12 messages adds
        // 1200. The cost next to it is the session's own figure and is not derived from this
        // estimate.
        t.agent_tokens += s.MessageCount * 100;
        t.agent_cost += s.CostUSD;
      }
    }
  }
  return t;
}

base::Status AnalyticsHandler::HandleGetData(http::Ctx& c) {
  auto conversations = analyzer_.LoadConversations(calculator_);
  if (!conversations) return ReplyError(c, 500, conversations.error().message());
  // Failed process detection does not fail the request: the conversations are still sent and the
  // count is 0.
  auto processes = processes_.DetectRunningClaudeProcesses();
  Value list = Value(nullptr);  // no transcript at all: null, as a list never filled
  // The first push_back turns the null into an array, so clients get null or a filled list, not an
  // empty one.
  for (const analytics::Conversation& conv : *conversations) list.push_back(conv);
  return Reply(c, 200,
               {{"conversations", std::move(list)},
                {"activeProcessCount", static_cast<std::int64_t>(processes ? processes->size() : 0)},
                {"claudeDir", options_.claude_dir},
                {"timestamp", analytics_reply::Now()}});
}

base::Status AnalyticsHandler::HandleGetProcesses(http::Ctx& c) {
  auto processes = processes_.DetectRunningClaudeProcesses();
  auto stats = processes_.GetProcessStats();
  // Starts as an array, so no process gives [] here, where HandleGetData gives null for no
  // conversation.
  Value list = Value::array();
  for (const analytics::Process& p : *processes) list.push_back(p);
  return Reply(c, 200, {{"processes", std::move(list)}, {"stats", Value(*stats)}});
}

base::Status AnalyticsHandler::HandleGetShells(http::Ctx& c) {
  auto shells = shells_.DetectBackgroundShells();
  auto stats = shells_.GetShellStats();
  // An empty array when no shell is found, as in the process answer.
  Value list = Value::array();
  for (const analytics::BackgroundShell& s : *shells) list.push_back(s);
  return Reply(c, 200, {{"shells", std::move(list)}, {"stats", Value(*stats)}});
}

base::Status AnalyticsHandler::HandleGetStats(http::Ctx& c) {
  auto totals = usageTotals();
  if (!totals) return ReplyError(c, 500, totals.error().message());
  // Only the two overall totals pass through the reset point. The cli and agent members below stay
  // raw, so while a reset is active they need not add up to totalTokens or totalConversations.
  const auto [total_tokens, total_conversations] = reset_.ApplyDelta(totals->tokens(), totals->conversations());
  // The average uses the adjusted totals, and its test avoids a division by zero when no
  // conversation is left after the adjustment.
  analytics_reply::Members m = {
      {"totalConversations", total_conversations},
      {"activeConversations", totals->cli_active + totals->agent_active},
      {"totalTokens", total_tokens},
      {"avgTokens", total_conversations > 0 ? total_tokens / total_conversations : 0},
      {"timestamp", analytics_reply::Now()},
      {"cliConversations", totals->cli_conversations},
      {"cliActive", totals->cli_active},
      {"cliTokens", totals->cli_tokens},
      {"agentSessions", totals->agent_sessions},
      {"agentActive", totals->agent_active},
      {"agentTokens", totals->agent_tokens},
      {"agentTotalCost", totals->agent_cost},
  };
  // Time and reason are present only with a point, so clients should look at resetActive first.
  if (auto point = reset_.GetResetPoint()) {
    m.emplace_back("resetActive", true);
    m.emplace_back("resetTimestamp", analytics::FormatAnalyticsTime(point->Timestamp));
    m.emplace_back("resetReason", point->Reason);
  } else {
    m.emplace_back("resetActive", false);
  }
  return Reply(c, 200, std::move(m));
}

base::Status AnalyticsHandler::HandleRefresh(http::Ctx& c) {
  // Nothing is detected here; the next request for processes or shells does that work.
  clearDetectionCaches();
  return Reply(c, 200, {{"status", "refreshed"}, {"time", analytics_reply::Now()}});
}

base::Status AnalyticsHandler::HandleResetArchive(http::Ctx& c) {
  // Returns before the caches are touched or an event is sent, so clients hear of an archive only
  // once it is done.
  if (auto archived = analyzer_.ArchiveConversations(); !archived) return ReplyFailed(c, archived.error());
  clearDetectionCaches();
  constexpr std::string_view kMessage = "All conversations have been archived";
  broadcast("reset_archive", analytics_reply::Map({{"action", "archive"}, {"message", kMessage}}));
  return Reply(c, 200, {{"status", "archived"}, {"message", kMessage}, {"time", analytics_reply::Now()}});
}

base::Status AnalyticsHandler::HandleResetClear(http::Ctx& c) {
  if (auto cleared = analyzer_.ClearConversations(); !cleared) return ReplyFailed(c, cleared.error());
  // A reset point measured against the deleted conversations no longer fits, so it goes along with
  // the caches. The result of that step is ignored, and the reply reports the deletion.
  clearDetectionCaches();
  (void)reset_.ClearResetPoint();
  constexpr std::string_view kMessage = "All conversations have been permanently deleted";
  broadcast("reset_clear", analytics_reply::Map({{"action", "clear"}, {"message", kMessage}}));
  return Reply(c, 200, {{"status", "cleared"}, {"message", kMessage}, {"time", analytics_reply::Now()}});
}

base::Status AnalyticsHandler::HandleResetSoft(http::Ctx& c) {
  auto totals = usageTotals();
  if (!totals) return ReplyFailed(c, totals.error());
  // These are the raw totals, not the ones HandleGetStats shows after ApplyDelta. They have to be,
  // since ApplyDelta is given raw totals too; storing adjusted ones would mix two measures on a
  // second reset.
  const std::int64_t tokens = totals->tokens(), conversations = totals->conversations();
  if (auto set = reset_.SetResetPoint(tokens, conversations, "Manual soft reset"); !set) {
    return ReplyFailed(c, set.error());
  }
  broadcast("reset_soft", analytics_reply::Map({{"action", "soft"},
                                                {"message", "Soft reset applied"},
                                                {"previousTokens", tokens},
                                                {"previousConversations", conversations}}));
  return Reply(c, 200,
               {{"status", "reset"},
                {"message", "Soft reset applied - counts will now start from zero"},
                {"previousTokens", tokens},
                {"previousConversations", conversations},
                {"time", analytics_reply::Now()}});
}

base::Status AnalyticsHandler::HandleClearReset(http::Ctx& c) {
  // Having nothing to clear is a normal 200 with its own status, so repeating the request does no
  // harm, and no event is sent.
  if (!reset_.HasResetPoint()) {
    return Reply(c, 200, {{"status", "no_reset"}, {"message", "No active reset to clear"}});
  }
  if (auto cleared = reset_.ClearResetPoint(); !cleared) return ReplyError(c, 500, cleared.error().message());
  constexpr std::string_view kMessage = "Reset point cleared - showing original counts";
  broadcast("reset_cleared", analytics_reply::Map({{"action", "cleared"}, {"message", kMessage}}));
  return Reply(c, 200, {{"status", "cleared"}, {"message", kMessage}, {"time", analytics_reply::Now()}});
}

base::Status AnalyticsHandler::HandleResetStatus(http::Ctx& c) {
  // The point is fetched once and all fields come from that one result, so the answer does not mix
  // two points.
  auto point = reset_.GetResetPoint();
  if (!point) return Reply(c, 200, {{"active", false}});
  return Reply(c, 200,
               {{"active", true},
                {"timestamp", analytics::FormatAnalyticsTime(point->Timestamp)},
                {"reason", point->Reason},
                {"tokenDelta", point->TokenDelta},
                {"conversationDelta", point->ConversationDelta}});
}

// Divides by 1024 until the value fits its unit: 1536 gives "1.5 KB" and 1048576 gives "1.0 MB".
// Negative values take the first return and print as plain bytes. Rounding comes after the unit is
// chosen, so 1048575 prints as "1024.0 KB".
std::string FormatBytes(std::int64_t bytes) {
  constexpr std::int64_t kUnit = 1024;
  if (bytes < kUnit) return fmt::format("{} B", bytes);
  std::int64_t div = kUnit;
  int exp = 0;
  // `div` ends as the size of the chosen unit and `exp` as its index in the letters. The largest
  // 64-bit value stops at index 5, the E, so neither the index nor `div` runs over.
  for (std::int64_t n = bytes / kUnit; n >= kUnit; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(bytes) / static_cast<double>(div), "KMGTPE"[exp]);
}

void RegisterAnalytics(http::RouteGroup& api, AnalyticsHandler& h) {
  api.Get("/data", [&h](http::Ctx& c) { return h.HandleGetData(c); });
  api.Get("/processes", [&h](http::Ctx& c) { return h.HandleGetProcesses(c); });
  api.Get("/shells", [&h](http::Ctx& c) { return h.HandleGetShells(c); });
  api.Get("/stats", [&h](http::Ctx& c) { return h.HandleGetStats(c); });
  api.Post("/refresh", [&h](http::Ctx& c) { return h.HandleRefresh(c); });
  api.Post("/reset/archive", [&h](http::Ctx& c) { return h.HandleResetArchive(c); });
  // Permanent deletion is the one route here behind the user guard; archive and soft reset are
  // registered without it.
  api.Post("/reset/clear", principal::RequireUser(std::string(kClearConversationsAction)),
           [&h](http::Ctx& c) { return h.HandleResetClear(c); });
  api.Post("/reset/soft", [&h](http::Ctx& c) { return h.HandleResetSoft(c); });
  api.Delete("/reset", [&h](http::Ctx& c) { return h.HandleClearReset(c); });
  api.Get("/reset/status", [&h](http::Ctx& c) { return h.HandleResetStatus(c); });
}

}  // namespace rezaza::server::handlers
