// The session terminals routes: start and stop a shell terminal of an agent session in a
// project's folder, report the session's live terminals, list its stored terminal records,
// give a terminal's recorded commands and show terminal statistics. The terminal socket that
// carries a terminal's input and output is served by the terminal manager's own handler
// (server/terminal/terminal_handler.h); a started terminal is recorded in the database so
// that its commands can be kept.
//
// Every route whose path names a session refuses a signed-in caller who does not own it, and
// acts only on terminals of that session.
//
// Threads: the handler keeps no state of its own; any number of requests may run at once.
#pragma once

#include "base/result.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"

namespace rezaza::database {
class Repository;
}
namespace rezaza::server::agents {
class SessionStorage;
}
namespace rezaza::server::terminal {
class PTYManager;
}

namespace rezaza::server::handlers {

// The shell of a start request that names none; when it is missing here the terminal
// manager's fallback applies ($SHELL, then "/bin/bash").
inline constexpr std::string_view kDefaultTerminalShell = "/bin/zsh";
inline constexpr std::size_t kMaxShellPathBytes = 256;
inline constexpr int kDefaultTerminalHistoryLimit = 100;

struct TerminalDeps {
  terminal::PTYManager* manager = nullptr;    // null: terminals are switched off
  database::Repository* repo = nullptr;       // null: no database
  agents::SessionStorage* sessions = nullptr; // the session store of the ownership check
};

class TerminalHandler {
 public:
  explicit TerminalHandler(TerminalDeps deps) : deps_(deps) {}

  base::Status HandleStartTerminal(platform::http::Ctx& c);
  base::Status HandleStopTerminal(platform::http::Ctx& c);
  base::Status HandleTerminalStatus(platform::http::Ctx& c);
  base::Status HandleListTerminals(platform::http::Ctx& c);
  base::Status HandleGetCommandHistory(platform::http::Ctx& c);
  base::Status HandleTerminalStats(platform::http::Ctx& c);

 private:
  // The shared first steps of the session routes: 503 without a terminal manager, 400 for an
  // empty session id, the ownership check. nullopt: the route goes on.
  std::optional<base::Status> admitSessionRoute(platform::http::Ctx& c) const;

  const TerminalDeps deps_;
};

// POST ".../terminal/start" (guarded: "Opening a terminal"), DELETE ".../terminal/stop", GET
// ".../terminal/status", GET ".../terminals" under "/agent/sessions/:id", GET
// "/terminals/:id/history" and GET "/terminal/stats". `handler` must outlive the router.
void RegisterTerminal(platform::http::RouteGroup& api, TerminalHandler& handler);

}  // namespace rezaza::server::handlers
