/*
 * Connects the HTTP routes for terminals with two sources: the terminal manager, which holds the
 * running shells, and the database, which holds their records. Session routes first pass
 * admitSessionRoute and return its refusal at once; after that the manager is known to be present,
 * while the database may still be missing and is checked where it is needed. Starting spawns
 * through the manager and then writes a record, stopping kills through the manager and then marks
 * the record ended. The two sources can therefore differ, and each listing route reads just one of
 * them.
 */
#include "server/handlers/terminal_handler.h"

#include <charconv>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_codec.h"
#include "database/repository.h"
#include "logging/logger.h"
#include "server/handlers/replies.h"
#include "server/handlers/session_owner.h"
#include "server/principal/principal.h"
#include "server/terminal/pty_manager.h"

namespace rezaza::server::handlers {
namespace {

namespace http = platform::http;
namespace json = base::json;

// Shared by admitSessionRoute and HandleTerminalStats, so that switched-off terminals are reported
// in the same words.
constexpr std::string_view kTerminalsOff = "Terminal functionality is not enabled";
constexpr std::string_view kOpenTerminalAction = "Opening a terminal";

// ProjectID is required and decides the working folder. An empty Shell asks for the default shell.
struct StartBody {
  static constexpr std::string_view kJsonTypeName = "handlers.startTerminalRequest";
  std::string ProjectID;
  std::string Shell;
};
void DecodeJson(json::ObjectDecoder& d, StartBody& b) { d.Field("project_id", b.ProjectID).Field("shell", b.Shell); }

// The terminal is named in the request body, while the session comes from the path;
// HandleStopTerminal compares the two.
struct StopBody {
  static constexpr std::string_view kJsonTypeName = "handlers.stopTerminalRequest";
  std::string TerminalID;
};
void DecodeJson(json::ObjectDecoder& d, StopBody& b) { d.Field("terminal_id", b.TerminalID); }

// The refusal of a shell path, or "" for one that may be handed to the terminal manager,
// which applies its own checks (existence, allowed shells) after these.
std::string_view shellRefusal(std::string_view shell) {
  // Also refuses an empty string, so the default shell has to be filled in before this check. The
  // returned views point to string literals and stay valid after the call.
  if (!shell.starts_with('/')) return "shell must be an absolute path";
  if (terminal::HasInvalidShellCharacters(shell)) return "shell path contains invalid characters";
  // A path of exactly kMaxShellPathBytes, 256, still passes; 257 is refused.
  if (shell.size() > kMaxShellPathBytes) return "shell path too long";
  return {};
}

}  // namespace

// When a value comes back, the error reply has been made and the caller must return it without
// doing more. Call this before using deps_.manager, which it proves to be non-null; it proves
// nothing about deps_.repo.
std::optional<base::Status> TerminalHandler::admitSessionRoute(http::Ctx& c) const {
  if (deps_.manager == nullptr) return ReplyError(c, 503, kTerminalsOff);
  const std::string_view id = c.Param("id");
  if (id.empty()) return ReplyError(c, 400, "session id is required");
  // Without the agent layer there is no session store and no owner to compare with.
  if (deps_.sessions == nullptr) return std::nullopt;
  return CheckStoredSessionOwner(c, deps_.sessions, deps_.repo, id);
}

base::Status TerminalHandler::HandleStartTerminal(http::Ctx& c) {
  if (auto refused = admitSessionRoute(c)) return *refused;
  auto body = json::DecodeText<StartBody>(c.Body());
  if (!body) return ReplyError(c, 400, "invalid request body");
  if (body->ProjectID.empty()) return ReplyError(c, 400, "project_id is required");
  // The project lookup and the later record both need the database, so this is settled before a
  // shell is started.
  if (deps_.repo == nullptr) return ReplyError(c, 503, "Database not available");
  auto project = deps_.repo->Project.GetProject(body->ProjectID);
  if (!project) return ReplyError(c, 404, "project not found: " + project.error().message());

  // Linux desktops seldom have "/bin/zsh": a missing default falls back as the manager's does.
  std::string shell = body->Shell.empty() ? terminal::ResolveDefaultShell(std::string(kDefaultTerminalShell))
                                          : body->Shell;
  // The default takes the same checks as a shell from the request, since it may have come from the
  // environment.
  if (std::string_view refusal = shellRefusal(shell); !refusal.empty()) return ReplyError(c, 400, refusal);

  const std::string session_id(c.Param("id"));
  // The shell starts in the project's folder and belongs to the session of the path. That link is
  // what stop and status compare later.
  auto spawned = deps_.manager->SpawnTerminal(session_id, project->Path, shell);
  if (!spawned) return ReplyError(c, 500, "failed to spawn terminal: " + spawned.error().message());
  // A reference into what spawned holds, so spawned has to live until the answer is built.
  const auto& t = **spawned;
  // Rows and columns are read once, so the stored record and the answer show the same size.
  const auto state = t.Snapshot();
  // The record lets the terminal's commands be kept and the session's terminals be listed;
  // a session that is not stored cannot hold one, which leaves the terminal itself usable.
  if (auto saved = deps_.repo->Terminal.SaveTerminalSession(t.ID, t.AgentSessionID, t.Shell, t.WorkingDir,
                                                            state.Rows, state.Cols);
      !saved) {
    // The shell is already running here, so a failed record is logged and the start still answers
    // 200. Such a terminal shows up in HandleTerminalStatus, which asks the manager, but not in
    // HandleListTerminals, which reads the records.
    logging::Warning("failed to save terminal session: {}", saved.error().message());
  }
  json::Value answer = json::Value::object();
  json::Put(answer, "terminal_id", t.ID);
  json::Put(answer, "shell", t.Shell);
  json::Put(answer, "cwd", t.WorkingDir);
  json::Put(answer, "rows", state.Rows);
  json::Put(answer, "cols", state.Cols);
  json::Put(answer, "created_at", t.CreatedAt);
  return ReplyJSON(c, 200, answer);
}

base::Status TerminalHandler::HandleStopTerminal(http::Ctx& c) {
  if (auto refused = admitSessionRoute(c)) return *refused;
  auto body = json::DecodeText<StopBody>(c.Body());
  if (!body) return ReplyError(c, 400, "invalid request body");
  if (body->TerminalID.empty()) return ReplyError(c, 400, "terminal_id is required");
  // Only a terminal of the session in the path is ended: the caller's right to it was
  // checked through that session, never through the terminal id alone.
  if (auto live = deps_.manager->GetSession(body->TerminalID); live) {
    // Must stay ahead of KillTerminal, or a caller could end a terminal of another session by its
    // id.
    if ((*live)->AgentSessionID != c.Param("id")) return ReplyError(c, 404, "terminal not found");
    if (auto killed = deps_.manager->KillTerminal(body->TerminalID); !killed)
      return ReplyError(c, 500, "failed to kill terminal: " + killed.error().message());
    // The shell is dead by now, so a failed update of the record is dropped on purpose. The null
    // check is needed because a terminal can be stopped without a database.
    if (deps_.repo != nullptr) (void)deps_.repo->Terminal.UpdateTerminalEnd(body->TerminalID, std::nullopt);
  }
  // The inner pair makes this an object with one member, not an array.
  return ReplyJSON(c, 200, json::Value{{"status", "terminated"}});
}

base::Status TerminalHandler::HandleTerminalStatus(http::Ctx& c) {
  if (auto refused = admitSessionRoute(c)) return *refused;
  const std::string session_id(c.Param("id"));
  // With a terminal_id the answer is the stored record, without one it is the list of the
  // session's live terminals from the manager. So a terminal that has ended can still be looked up
  // by its id.
  if (const std::string terminal_id = c.Query("terminal_id"); !terminal_id.empty()) {
    if (deps_.repo == nullptr) return ReplyError(c, 404, "terminal not found");
    auto record = deps_.repo->Terminal.GetTerminalSession(terminal_id);
    // A record of another session gets the same answer as a missing one, so the reply does not
    // reveal that the id exists. The failed lookup is tested first because record cannot be read
    // then.
    if (!record || record->AgentSessionID != session_id) return ReplyError(c, 404, "terminal not found");
    json::Value answer;
    to_json(answer, *record);
    return ReplyJSON(c, 200, answer);
  }
  const auto live = deps_.manager->ListSessionsByAgent(session_id);
  // Stays null when the session has no live terminal, since it becomes an array with the first
  // push_back. HandleListTerminals answers an empty array in that case.
  json::Value terminals = nullptr;
  for (const auto& t : live) {
    json::Value one;
    to_json(one, *t);  // a snapshot under the terminal's own lock
    terminals.push_back(std::move(one));
  }
  json::Value answer = json::Value::object();
  json::Put(answer, "agent_session_id", session_id);
  answer["terminals"] = std::move(terminals);
  json::Put(answer, "count", static_cast<std::int64_t>(live.size()));
  return ReplyJSON(c, 200, answer);
}

base::Status TerminalHandler::HandleListTerminals(http::Ctx& c) {
  if (auto refused = admitSessionRoute(c)) return *refused;
  if (deps_.repo == nullptr) return ReplyError(c, 503, "Database not available");
  const std::string session_id(c.Param("id"));
  // Just the exact text "true" narrows the list; "1" or "TRUE" gives all records of the session.
  auto records = c.Query("active") == "true" ? deps_.repo->Terminal.GetActiveTerminalsByAgent(session_id)
                                             : deps_.repo->Terminal.ListTerminalsByAgent(session_id);
  if (!records) return ReplyError(c, 500, "failed to list terminals: " + records.error().message());
  json::Value answer = json::Value::object();
  json::Put(answer, "agent_session_id", session_id);
  json::Value terminals = json::Value::array();  // an empty list, not null
  for (const auto& r : *records) {
    json::Value one;
    to_json(one, r);
    terminals.push_back(std::move(one));
  }
  answer["terminals"] = std::move(terminals);
  json::Put(answer, "count", static_cast<std::int64_t>(records->size()));
  return ReplyJSON(c, 200, answer);
}

base::Status TerminalHandler::HandleGetCommandHistory(http::Ctx& c) {
  // Needs the database but not the manager, so recorded commands can be read while terminals are
  // switched off.
  if (deps_.repo == nullptr) return ReplyError(c, 503, "Database not available");
  // The same parameter name as in the session routes, but here it holds a terminal id.
  const std::string terminal_id(c.Param("id"));
  if (terminal_id.empty()) return ReplyError(c, 400, "terminal id is required");
  int limit = kDefaultTerminalHistoryLimit;
  if (const std::string text = c.Query("limit"); !text.empty()) {
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The number counts only if it fits an int and uses up the whole text. "25" gives 25; "25x"
    // stops early and "99999999999" is out of range, so both keep the default of 100.
    if (ec == std::errc() && end == text.data() + text.size()) limit = v;
  }
  // Zero and negative numbers parse well but are no usable limit, so the query gets the default:
  // "limit=-5" asks for 100 commands.
  auto commands = deps_.repo->Terminal.GetTerminalCommandHistory(terminal_id, limit > 0 ? limit : kDefaultTerminalHistoryLimit);
  if (!commands) return ReplyError(c, 500, "failed to get command history: " + commands.error().message());
  json::Value answer = json::Value::object();
  json::Put(answer, "terminal_id", terminal_id);
  json::Put(answer, "commands", *commands);
  json::Put(answer, "count", static_cast<std::int64_t>(commands->size()));
  json::Put(answer, "limit", limit);
  return ReplyJSON(c, 200, answer);
}

base::Status TerminalHandler::HandleTerminalStats(http::Ctx& c) {
  if (deps_.manager == nullptr || deps_.repo == nullptr) return ReplyError(c, 503, kTerminalsOff);
  json::Value manager;
  to_json(manager, deps_.manager->GetStats());
  // Stays an empty object when the statistics query fails, so the manager's numbers are still
  // answered with 200.
  json::Value database = json::Value::object();
  if (auto stats = deps_.repo->Terminal.GetTerminalStats(); stats) to_json(database, *stats);
  json::Value answer = json::Value::object();
  answer["manager"] = std::move(manager);
  answer["database"] = std::move(database);
  return ReplyJSON(c, 200, answer);
}

void RegisterTerminal(http::RouteGroup& api, TerminalHandler& h) {
  // The guard comes ahead of the handler, so a refused caller never reaches the code that starts a
  // shell.
  api.Post("/agent/sessions/:id/terminal/start", principal::RequireUser(std::string(kOpenTerminalAction)),
           [&h](http::Ctx& c) { return h.HandleStartTerminal(c); });
  // A DELETE that reads its body: a client has to send terminal_id as JSON, not in the query.
  api.Delete("/agent/sessions/:id/terminal/stop", [&h](http::Ctx& c) { return h.HandleStopTerminal(c); });
  api.Get("/agent/sessions/:id/terminal/status", [&h](http::Ctx& c) { return h.HandleTerminalStatus(c); });
  api.Get("/agent/sessions/:id/terminals", [&h](http::Ctx& c) { return h.HandleListTerminals(c); });
  api.Get("/terminals/:id/history", [&h](http::Ctx& c) { return h.HandleGetCommandHistory(c); });
  api.Get("/terminal/stats", [&h](http::Ctx& c) { return h.HandleTerminalStats(c); });
}

}  // namespace rezaza::server::handlers
