/*
 * Serves the session routes for listing, messages, subagents, context and bulk deletion, and
 * registers these together with the handler's other routes. A request for one session first goes
 * through sessionRoute, which checks the engine, the ID and the owner; on refusal it leaves the
 * finished answer in `replied`, and the handler must return that at once. After that, data comes
 * from the session manager or from its storage, which may be null and is tested before use.
 * Requests without a username are not filtered by owner in the list and bulk deletion. Extra data
 * such as subagent counts may fail without failing the request.
 */
#include "server/handlers/agent_session_handler.h"

#include <charconv>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_codec.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "database/database.h"
#include "database/repository.h"
#include "logging/logger.h"
#include "engine/session_digest.h"
#include "server/handlers/config_handler.h"
#include "server/handlers/replies.h"
#include "server/handlers/session_owner.h"
#include "server/principal/principal.h"

namespace rezaza::server::handlers {
namespace {

namespace http = platform::http;
namespace json = base::json;

// Also replaces a limit outside the range 1 to kMaxMessageLimit.
constexpr std::int64_t kDefaultMessageLimit = 50;
constexpr std::int64_t kMaxMessageLimit = 500;

// An integer query parameter; `fallback` when absent or not an integer.
std::int64_t queryInt64(const http::Ctx& c, std::string_view key, std::int64_t fallback) {
  // The copy must stay alive while from_chars works on its characters. The whole text has to be a
  // number: "12" gives 12, while "12a", an empty value and a number too large for 64 bits give the
  // fallback.
  const std::string text = c.Query(key);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return fallback;
  return v;
}

}  // namespace

// Without a `working_dir` function the handler uses ProcessWorkingDir, so workingDir() can call
// `working_dir_` without testing it. `sessions_` and `db_` may be null, which the methods below
// allow for.
AgentSessionHandler::AgentSessionHandler(AgentSessionHandlerOptions o)
    : sessions_(o.sessions),
      digests_(o.digests),
      repo_(o.repo),
      db_(o.db),
      claude_dir_(std::move(o.claude_dir)),
      connector_key_(std::move(o.connector_key)),
      working_dir_(o.working_dir ? std::move(o.working_dir) : std::function<base::Result<std::string>()>(ProcessWorkingDir)),
      change_model_(std::move(o.change_model)),
      handovers_(o.handovers),
      broadcast_(std::move(o.broadcast)),
      summary_waits_(o.summary_waits) {}

void AgentSessionHandler::SetConnectorEncryptionKey(connectors::ConnectorKey key) { connector_key_ = std::move(key); }

base::Result<std::string> AgentSessionHandler::workingDir() const { return working_dir_(); }

// Hands out the repository only when there is a database as well. The ownership checks in this
// class get their lookup from here, so they all see the same null when it is missing.
database::Repository* AgentSessionHandler::ownerLookup() const { return db_ != nullptr ? repo_ : nullptr; }

bool AgentSessionHandler::userOwnsSession(std::string_view username, const agents::SessionMetadata& session) {
  return UserOwnsSession(ownerLookup(), username, session.OwnerUserID);
}

// True means the request may go on and leaves `replied` untouched. False means access was refused
// and `replied` holds the status the caller has to return.
bool AgentSessionHandler::validateSessionOwnership(http::Ctx& c, std::string_view session_id, base::Status& replied) {
  if (sessions_ == nullptr) return true;  // no agent front: no stored sessions to guard
  if (auto refused = CheckStoredSessionOwner(c, sessions_->Storage(), ownerLookup(), session_id)) {
    replied = *refused;
    return false;
  }
  return true;
}

// The same check for callers that need just a yes or no; the status of a refusal is dropped.
bool AgentSessionHandler::AuthorizeSession(http::Ctx& c, std::string_view session_id) {
  base::Status replied = base::OkStatus();
  return validateSessionOwnership(c, session_id, replied);
}

// The checks run from general to specific: engine, ID format, then owner, so a malformed ID gets
// 400 before any ownership lookup. With `needs_engine` set, a returned ID also guarantees that
// `sessions_` is not null, and the handlers rely on that when they dereference it. Without it, a
// null `sessions_` passes the ownership check as well.
std::optional<std::string> AgentSessionHandler::sessionRoute(http::Ctx& c, base::Status& replied, bool needs_engine) {
  if (needs_engine && sessions_ == nullptr) {
    replied = ReplyError(c, 503, "agent handler not initialized");
    return std::nullopt;
  }
  auto id = base::ParseUUID(c.Param("id"));
  if (!id) {
    replied = ReplyError(c, 400, "invalid session ID");
    return std::nullopt;
  }
  if (!validateSessionOwnership(c, *id, replied)) return std::nullopt;
  return *id;
}

base::Status AgentSessionHandler::HandleGetAgentSessions(http::Ctx& c) {
  if (sessions_ == nullptr) return ReplyError(c, 503, "agent handler not initialized");
  std::string filter = c.Query("status");
  if (filter.empty()) filter = "all";
  auto listed = sessions_->ListAllSessions(filter);
  if (!listed) return ReplyError(c, 500, fmt::format("failed to list sessions: {}", listed.error().message()));
  std::vector<agents::Session> sessions = std::move(*listed);
  if (const auto username = principal::Username(c)) {
    SessionOwnerRule rule(ownerLookup(), *username);
    // Filtering happens before the subagent counts are added and before `count` is taken, so
    // neither reveals sessions the caller may not see.
    std::erase_if(sessions, [&rule](const agents::Session& s) { return !rule.Allows(s.OwnerUserID); });
  }
  if (agents::SessionStorage* storage = sessions_->Storage()) {
    // One query counts for all sessions, instead of one query per session. If it fails, the list
    // is still sent, with the count fields as ListAllSessions left them.
    if (auto counts = storage->CountBackgroundAgentsBySession(); counts.ok()) {
      for (agents::Session& s : sessions) {
        if (auto it = counts->find(s.ID); it != counts->end()) {
          s.SubagentsRunning = it->second.Running;
          s.SubagentsTotal = it->second.Total;
        }
      }
    } else {
      logging::Debug("Failed to count subagents: {}", counts.error().message());
    }
  }
  json::Value body = json::Value::object();
  body["sessions"] = json::Value::array();
  for (const agents::Session& s : sessions) body["sessions"].push_back(json::Value(s));
  body["count"] = sessions.size();
  body["filter"] = filter;
  return ReplyJSON(c, 200, body);
}

base::Status AgentSessionHandler::HandleGetAgentMessages(http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto id = sessionRoute(c, replied);
  if (!id) return replied;
  std::int64_t limit = queryInt64(c, "limit", kDefaultMessageLimit);
  // An out-of-range limit goes back to the default instead of being clamped: `limit=1000` gives
  // 50, not 500.
  if (limit < 1 || limit > kMaxMessageLimit) limit = kDefaultMessageLimit;
  const std::int64_t before = queryInt64(c, "before_sequence", 0);
  agents::SessionStorage* storage = sessions_->Storage();
  if (storage == nullptr) return ReplyError(c, 500, "failed to get messages: no session store");
  // The total is informative only: if it can't be read, the reply says 0, whereas a failure to
  // load the page itself ends in a 500.
  auto total = storage->GetMessageCount(*id);
  auto page = storage->GetLatestMessages(*id, limit, before);
  if (!page) return ReplyError(c, 500, fmt::format("failed to get messages: {}", page.error().message()));
  json::Value messages = json::Value::array();
  for (const agents::MessageRecord& m : page->first) messages.push_back(m.ToAPIResponse());
  json::Value body = json::Value::object();
  body["session_id"] = *id;
  body["count"] = page->first.size();
  body["messages"] = std::move(messages);
  body["total_count"] = total.ok() ? *total : 0;
  body["limit"] = limit;
  body["before_sequence"] = before;
  // The page is a pair of the records and a flag for whether more exist. A client pages on by
  // sending `before_sequence`, which is 0 when absent or not an integer.
  body["has_more"] = page->second;
  return ReplyJSON(c, 200, body);
}

base::Status AgentSessionHandler::HandleGetSessionSubagents(http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto id = sessionRoute(c, replied);
  if (!id) return replied;
  std::vector<agents::BackgroundAgent> agents;
  // Missing storage or a failed load gives a 200 with an empty list and zero totals, and a failure
  // shows up only in the debug log.
  if (agents::SessionStorage* storage = sessions_->Storage()) {
    if (auto stored = storage->GetBackgroundAgentsForSession(*id); stored.ok()) {
      agents = std::move(*stored);
    } else {
      logging::Debug("Failed to load background agents for session {}: {}", *id, stored.error().message());
    }
  }
  std::int64_t running = 0;
  json::Value list = json::Value::array();
  for (const agents::BackgroundAgent& a : agents) {
    if (a.Status == "running") ++running;
    list.push_back(json::Value(a));
  }
  json::Value body = json::Value::object();
  body["subagents"] = std::move(list);
  body["total"] = agents.size();
  body["running"] = running;
  return ReplyJSON(c, 200, body);
}

base::Status AgentSessionHandler::HandleGetSessionContext(http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto id = sessionRoute(c, replied);
  if (!id) return replied;
  auto session = sessions_->GetSessionRecord(*id);
  if (!session) return ReplyError(c, 404, fmt::format("session not found: {}", session.error().message()));
  // A reference into `session`, which therefore has to stay alive while `option` is in use.
  const std::optional<std::string>& option = session->Options.WorkingDirectory;
  std::string dir;
  bool fallback = false;
  if (option && !option->empty()) {
    dir = *option;
  } else {
    // If the server's directory can't be determined either, `dir` is empty. The reply is still
    // 200, with an empty branch and `fallback_used` true.
    dir = workingDir().value_or("");
    fallback = true;
  }
  json::Value body = json::Value::object();
  body["session_id"] = *id;
  body["working_directory"] = dir;
  body["git_branch"] = dir.empty() ? std::string() : getGitBranchFromPath(dir);
  body["timestamp"] = base::FormatRFC3339(base::Time::Now());
  body["fallback_used"] = fallback;
  return ReplyJSON(c, 200, body);
}

// Deletes the other sessions of the same project, not every other session. Deletion isn't atomic:
// sessions already removed stay removed when a later one fails.
base::Status AgentSessionHandler::HandleDeleteAllButThisSession(http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto id = sessionRoute(c, replied);
  if (!id) return replied;
  agents::SessionStorage* storage = sessions_->Storage();
  if (storage == nullptr) return ReplyError(c, 404, "session not found");
  // Loaded first because its project decides what may be deleted; without that record nothing is
  // touched.
  auto kept = storage->GetSession(*id);
  if (!kept) return ReplyError(c, 404, "session not found");
  auto all = storage->ListSessions("all");
  if (!all) return ReplyError(c, 500, fmt::format("failed to list sessions: {}", all.error().message()));
  std::optional<SessionOwnerRule> rule;
  // Stays empty for a request without a username, and then no session is spared because of its
  // owner.
  if (const auto username = principal::Username(c)) rule.emplace(ownerLookup(), *username);
  std::int64_t deleted = 0;
  for (const agents::SessionMetadata& s : *all) {
    // Both sessions need a project, and it must be the same one. If the kept session is in `p1`,
    // others in `p1` go, while those in `p2` or without a project stay. If the kept session has no
    // project, nothing is deleted.
    if (s.ID == kept->ID || !s.ProjectID || !kept->ProjectID || *s.ProjectID != *kept->ProjectID) continue;
    if (rule && !rule->Allows(s.OwnerUserID)) continue;
    // Through the manager, which ends a live session first: its later writes would
    // otherwise go to rows that no longer exist.
    if (auto st = sessions_->DeleteSession(s.ID); !st) {
      // A failed deletion is reported on the console and skipped, so `deleted_count` holds only
      // the sessions that are really gone.
      std::fputs(fmt::format("warning: failed to delete session {}: {}\n", s.ID, st.error().message()).c_str(), stdout);
      continue;
    }
    ++deleted;
  }
  json::Value body = json::Value::object();
  body["status"] = "success";
  body["message"] = fmt::format("Deleted {} sessions", deleted);
  body["sessions_kept"] = std::string(c.Param("id"));
  body["deleted_count"] = deleted;
  return ReplyJSON(c, 200, body);
}

// Reads the branch straight from the HEAD file without running git. The result is empty when no
// branch can be named, which includes a detached HEAD, since that file then holds a commit hash
// and not a ref.
std::string getGitBranchFromPath(std::string_view directory) {
  if (directory.empty()) return "";
  const std::string git = base::JoinPath(std::string(directory), ".git");
  auto head = base::ReadFile(base::JoinPath(git, "HEAD"));
  if (!head) return "";  // no `.git`, a `.git` file, or an unreadable HEAD
  // A view into `head`, so trimming copies nothing. The branch is copied into a string of its own
  // before `head` goes out of scope.
  std::string_view text = *head;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  // Only this prefix is cut off, so slashes in a branch name survive: "ref: refs/heads/feature/x"
  // gives "feature/x".
  constexpr std::string_view kRef = "ref: refs/heads/";
  if (!text.starts_with(kRef)) return "";
  return std::string(text.substr(kRef.size()));
}

// The registered callbacks keep a reference to `h`, so the handler must outlive the routes. The
// parameter names in the paths are part of the contract: sessionRoute reads `id`, and the agent
// and user handlers read `name` and `user_id`.
void RegisterAgentSessions(http::RouteGroup& api, AgentSessionHandler& h) {
  const std::string options_action = "Changing session options";
  const std::string connectors_action = "Changing a session's connectors";
  // Turns a member function into a route callback. The member pointer is captured by value,
  // because `op` is gone once `bind` returns.
  auto bind = [&h](base::Status (AgentSessionHandler::*op)(http::Ctx&)) {
    return [&h, op](http::Ctx& c) { return (h.*op)(c); };
  };
  api.Get("/agent/sessions", bind(&AgentSessionHandler::HandleGetAgentSessions));
  api.Get("/agent/sessions/:id/messages", bind(&AgentSessionHandler::HandleGetAgentMessages));
  api.Get("/agent/sessions/:id/subagents", bind(&AgentSessionHandler::HandleGetSessionSubagents));
  api.Get("/agent/sessions/:id/context", bind(&AgentSessionHandler::HandleGetSessionContext));
  api.Delete("/agent/sessions/delete-all-but/:id", bind(&AgentSessionHandler::HandleDeleteAllButThisSession));
  api.Get("/agent/sessions/:id/context-usage", bind(&AgentSessionHandler::HandleGetContextUsage));
  api.Get("/agent/sessions/:id/git-status", bind(&AgentSessionHandler::HandleGetGitStatus));
  api.Get("/agent/sessions/:id/git-remote", bind(&AgentSessionHandler::HandleGetGitRemote));
  api.Get("/agent/sessions/:id/git/diff", bind(&AgentSessionHandler::HandleGetGitDiff));
  api.Patch("/agent/sessions/:id/view-mode", bind(&AgentSessionHandler::HandleUpdateSessionViewMode));
  api.Patch("/agent/sessions/:id/avatar", bind(&AgentSessionHandler::HandleUpdateSessionAvatar));
  // RequireUser stands in front of the handler on routes that need a signed-in user. The text
  // passed to it names the action concerned.
  api.Patch("/agent/sessions/:id/options", principal::RequireUser(options_action),
            bind(&AgentSessionHandler::HandleUpdateSessionOptions));
  // A custom base URL needs a signed-in user; the handler checks that itself.
  api.Patch("/agent/sessions/:id/model", bind(&AgentSessionHandler::HandleChangeSessionModel));
  api.Get("/agent/sessions/:id/model-switches/:messageID/context",
          bind(&AgentSessionHandler::HandleGetModelSwitchContext));
  api.Get("/agent/sessions/:id/connectors", bind(&AgentSessionHandler::HandleGetSessionConnectors));
  api.Post("/agent/sessions/:id/connectors/:slug/enable", principal::RequireUser(connectors_action),
           bind(&AgentSessionHandler::HandleEnableSessionConnector));
  api.Post("/agent/sessions/:id/connectors/:slug/disable", principal::RequireUser(connectors_action),
           bind(&AgentSessionHandler::HandleDisableSessionConnector));
  api.Get("/agents", bind(&AgentSessionHandler::HandleListAgents));
  api.Get("/agents/:name", bind(&AgentSessionHandler::HandleGetAgentDetail));
  api.Get("/users/info/:user_id", bind(&AgentSessionHandler::HandleGetUserInfo));
  api.Get("/agent/validate-directory", bind(&AgentSessionHandler::HandleValidateDirectory));
  api.Post("/agent/overview/digests", bind(&AgentSessionHandler::HandleOverviewDigests));
  api.Post("/agent/sessions/:id/summarize", bind(&AgentSessionHandler::HandleSummarizeSession));
  api.Post("/agent/sessions/:id/handover", bind(&AgentSessionHandler::HandleCreateHandover));
  api.Post("/agent/handover/accept", principal::RequireUser("Accepting a handover"),
           bind(&AgentSessionHandler::HandleAcceptHandover));
  api.Get("/agent/tool-confirmation-rules", bind(&AgentSessionHandler::HandleToolConfirmationRules));
}

}  // namespace rezaza::server::handlers
