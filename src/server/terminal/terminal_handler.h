// The terminal socket: GET "/api/agent/sessions/:id/terminal/ws?terminal_id=..." attaches the
// web UI to a started terminal. Frames are JSON objects: the server sends "terminal.ready",
// "terminal.output" (each piece read from the terminal, at most 1024 bytes), "terminal.error",
// "terminal.started" and "terminal.exited"; the client sends "terminal.input",
// "terminal.resize", "terminal.close" and "terminal.start". One socket is attached to a
// terminal at a time: a reconnection replaces (and closes) the earlier one, and the shell
// keeps running while no socket is attached.
//
// Threading: the handler is safe from any thread. Per terminal one output relay task; per
// socket the request's own thread reads frames, one task writes input to the terminal and
// the socket's end is awaited there too. The handler's lock guards its tables only and is
// never held while a frame is written; frames to one socket are written under that
// terminal's write lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "platform/http/router.h"
#include "websocket/origin.h"

namespace rezaza::platform::websocket {
class Conn;
}

namespace rezaza::server::terminal {

class PTYManager;
class TerminalSession;
class TerminalSessionStore;

// Bounds of one socket and one terminal.
inline constexpr std::size_t kInputQueuePieces = 100;
inline constexpr std::size_t kOutputPieceBytes = 1024;
inline constexpr std::chrono::hours kMaxAttachment{24};
// The largest frame a client may send (one input piece or a resize).
inline constexpr std::size_t kMaxClientFrameBytes = 1 << 20;

class TerminalHandler {
 public:
  TerminalHandler(PTYManager& manager, std::shared_ptr<TerminalSessionStore> store);
  ~TerminalHandler();  // CloseAll, then waits for the relays
  TerminalHandler(const TerminalHandler&) = delete;
  TerminalHandler& operator=(const TerminalHandler&) = delete;

  // Serves one admitted socket until it closes. `terminal_id` may be empty (the socket is
  // then closed after "terminal.ready" unless it starts a terminal first).
  base::Status HandleWebSocket(const std::shared_ptr<platform::websocket::Conn>& ws,
                               const std::string& agent_session_id, const std::string& terminal_id);

  // Closes every attached socket and empties the tables.
  base::Status CloseAll();

  // True when the manager runs terminal `terminal_id` for an agent session other than
  // `agent_session_id` (an unknown terminal is nobody's: false).
  bool BelongsToAnotherSession(const std::string& terminal_id, std::string_view agent_session_id) const;

 private:
  struct Attachment;
  struct Relay;

  void outputRelay(const std::shared_ptr<TerminalSession>& session, std::shared_ptr<Attachment> starter);
  base::Status send(const std::string& terminal_id, const std::shared_ptr<platform::websocket::Conn>& ws,
                    std::string_view frame);
  void detach(const std::string& terminal_id, const std::shared_ptr<Attachment>& attachment);

  PTYManager& manager_;
  const std::shared_ptr<TerminalSessionStore> store_;

  mutable std::shared_mutex mu_;  // Guards the three tables below.
  std::map<std::string, std::shared_ptr<Attachment>> connections_;
  std::map<std::string, std::shared_ptr<std::mutex>> write_mutex_;
  std::map<std::string, bool> has_output_relay_;

  std::mutex relays_mu_;  // Guards relays_: running output relays, and finished ones not yet joined.
  std::vector<std::unique_ptr<Relay>> relays_;
};

// Admission of the terminal socket, before the upgrade.
struct TerminalSocketOptions {
  websocket::AllowedOriginSet allowed_origins;
  // The server's token check: true for a valid login token or API key, and for "" only
  // when no authentication is configured.
  std::function<bool(std::string_view token)> validate_token;
  // Null when terminals are disabled.
  TerminalHandler* handler = nullptr;
  // The session ownership check of the signed-in caller: false once it has written its
  // refusal (403 or 404). Absent: no check (a server without the agent layer).
  std::function<bool(platform::http::Ctx& c, std::string_view session_id)> authorize_session;
};

// The route handler for GET "/api/agent/sessions/:id/terminal/ws": refuses a missing or
// disallowed Origin with 403 "Forbidden: origin not allowed" and a caller without a valid
// token (cookie "session_token", query "token", "Authorization: Bearer ...") with 401 "The
// terminal requires a signed-in user". Then, before the upgrade, the caller must pass the
// session ownership check of the session in the path, and a terminal that runs for another
// session is refused with 404 "terminal not found" (an unknown one gets its error frame
// after the upgrade, as before).
platform::http::Handler NewTerminalSocketRoute(TerminalSocketOptions options);

}  // namespace rezaza::server::terminal
