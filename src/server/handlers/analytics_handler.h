// The analytics and command-history API under "/api": the agent CLI's conversations, its
// running processes and background shells, usage statistics of the transcripts and the
// program's own agent sessions, the reset baseline and the analytics resets, and the
// command history (record, list, merge, statistics, delete all) with the database's
// statistics. A thin layer over the analytics engine (src/analytics) and the command-history
// repositories; the state lives in the detectors' caches, the baseline file, the transcripts
// and the database.
//
// Threading: every handler runs on its request's thread, any number at once; the handler
// takes no lock of its own (the detectors and the baseline guard themselves).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analytics/conversation.h"
#include "analytics/model_provider.h"
#include "analytics/process_detector.h"
#include "analytics/reset_tracker.h"
#include "analytics/state_calculator.h"
#include "base/result.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"

namespace rezaza::database {
class Database;
class Repository;
}  // namespace rezaza::database
namespace rezaza::server::agents {
class SessionManager;
}
namespace rezaza::websocket {
class AnalyticsHub;
}

namespace rezaza::server::handlers {

// The privileged actions of these routes (while user authentication is on, a signed-in
// person only).
inline constexpr std::string_view kClearConversationsAction = "Deleting all conversations";
inline constexpr std::string_view kClearHistoryAction = "Deleting all history";

// Default page sizes of the history lists and of the command statistics.
inline constexpr std::int64_t kDefaultHistoryLimit = 100;
inline constexpr std::int64_t kDefaultStatsLimit = 50;

struct AnalyticsOptions {
  std::string claude_dir;  // the agent configuration directory, $HOME/.claude
  database::Database* db = nullptr;
  database::Repository* repo = nullptr;
  websocket::AnalyticsHub* hub = nullptr;             // null: events are dropped
  agents::SessionManager* sessions = nullptr;         // null: no agent front (agent totals 0)
  // Ends every live agent session; DELETE /api/history calls it before the rows go. The
  // route table wires it to the session manager; unset, live sessions are not ended.
  std::function<base::Status()> end_live_sessions;
  std::vector<analytics::ProviderEntry> providers;  // the built-in provider list
  bool quiet = false;                               // no progress lines on standard output
  // Stand-ins for the listing commands and the clock (tests).
  analytics::ListingRunner process_listing;
  analytics::ListingRunner shell_listing;
  analytics::StateCalculator::Clock now;
};

class AnalyticsHandler {
 public:
  explicit AnalyticsHandler(AnalyticsOptions options);

  // Analytics and resets.
  base::Status HandleGetData(platform::http::Ctx& c);
  base::Status HandleGetProcesses(platform::http::Ctx& c);
  base::Status HandleGetShells(platform::http::Ctx& c);
  base::Status HandleGetStats(platform::http::Ctx& c);
  base::Status HandleRefresh(platform::http::Ctx& c);
  base::Status HandleResetArchive(platform::http::Ctx& c);
  base::Status HandleResetClear(platform::http::Ctx& c);
  base::Status HandleResetSoft(platform::http::Ctx& c);
  base::Status HandleClearReset(platform::http::Ctx& c);
  base::Status HandleResetStatus(platform::http::Ctx& c);

  // Command history and the database.
  base::Status HandleGetAllHistory(platform::http::Ctx& c);
  base::Status HandleGetShellHistory(platform::http::Ctx& c);
  base::Status HandleGetClaudeHistory(platform::http::Ctx& c);
  base::Status HandleGetCommandStats(platform::http::Ctx& c);
  base::Status HandleRecordShellCommand(platform::http::Ctx& c);
  base::Status HandleRecordClaudeCommand(platform::http::Ctx& c);
  base::Status HandleClearAllHistory(platform::http::Ctx& c);
  base::Status HandleGetDBStats(platform::http::Ctx& c);

  analytics::ResetTracker& reset_tracker() { return reset_; }

 private:
  struct UsageTotals {
    std::int64_t cli_conversations = 0, cli_tokens = 0, cli_active = 0;
    std::int64_t agent_sessions = 0, agent_active = 0, agent_tokens = 0;
    double agent_cost = 0;
    std::int64_t tokens() const { return cli_tokens + agent_tokens; }
    std::int64_t conversations() const { return cli_conversations + agent_sessions; }
  };
  base::Result<UsageTotals> usageTotals();
  void clearDetectionCaches();
  void broadcast(std::string_view event, const base::json::Value& data);
  void print(const std::string& line) const;

  AnalyticsOptions options_;
  analytics::ConversationAnalyzer analyzer_;
  analytics::StateCalculator calculator_;
  analytics::ModelProviderLookup providers_;
  analytics::ProcessDetector processes_;
  analytics::ShellDetector shells_;
  analytics::ResetTracker reset_;
};

// "%d B" below 1024 (negative counts included), else "%.1f %cB" with K, M, G, T, P or E.
std::string FormatBytes(std::int64_t bytes);

// The analytics routes: data, processes, shells, stats, refresh and the reset routes
// (deleting every transcript needs a signed-in user while user authentication is on).
void RegisterAnalytics(platform::http::RouteGroup& api, AnalyticsHandler& handler);
// The command-history and database routes (deleting all history needs a signed-in user
// while user authentication is on).
void RegisterCommandHistory(platform::http::RouteGroup& api, AnalyticsHandler& handler);

}  // namespace rezaza::server::handlers
