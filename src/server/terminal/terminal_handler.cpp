#include "server/terminal/terminal_handler.h"

#include <atomic>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/select.h"
#include "base/json.h"
#include "logging/logger.h"
#include "logging/plain_log.h"
#include "platform/websocket/conn.h"
#include "platform/websocket/websocket.h"
#include "server/terminal/pty_manager.h"
#include "server/terminal/terminal_store.h"

namespace rezaza::server::terminal {
namespace {

namespace ws = platform::websocket;
using Json = base::json::Value;

// The end of one side of a socket: an error, or none for an orderly end.
using EndSignal = base::Channel<std::optional<base::Error>>;

std::string frame(std::string_view type) { return base::json::Dump(Json{{"type", type}}); }

std::string errorFrame(std::string_view message) {
  return base::json::Dump(Json{{"type", "terminal.error"}, {"error", message}});
}

}  // namespace

// One attached socket.
struct TerminalHandler::Attachment {
  std::shared_ptr<ws::Conn> conn;
  // Pieces of input for the terminal; the input relay takes them.
  std::shared_ptr<base::Channel<std::string>> input = std::make_shared<base::Channel<std::string>>(kInputQueuePieces);
  EndSignal input_end{1};
  EndSignal output_end{1};
  // Set by the input task as it ends the terminal on the client's "terminal.close", so that
  // the end of output that the kill causes does not close the socket before "terminal.exited"
  // has been written.
  std::atomic<bool> closing{false};
};

struct TerminalHandler::Relay {
  std::shared_ptr<TerminalSession> session;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  base::Task task;  // Last.
};

TerminalHandler::TerminalHandler(PTYManager& manager, std::shared_ptr<TerminalSessionStore> store)
    : manager_(manager), store_(std::move(store)) {}

TerminalHandler::~TerminalHandler() {
  (void)CloseAll();
  std::vector<std::unique_ptr<Relay>> relays;
  {
    std::lock_guard lock(relays_mu_);
    relays.swap(relays_);
  }
  // A relay waits in a read of its terminal: closing the terminal's reading side ends it.
  for (auto& relay : relays) relay->session->PTYFile->Close();
  relays.clear();
}

base::Status TerminalHandler::send(const std::string& terminal_id, const std::shared_ptr<ws::Conn>& conn,
                                   std::string_view text) {
  std::shared_ptr<std::mutex> write_mu;
  {
    std::shared_lock lock(mu_);
    if (auto it = write_mutex_.find(terminal_id); it != write_mutex_.end()) write_mu = it->second;
  }
  if (!write_mu) return conn->WriteText(text);
  std::lock_guard lock(*write_mu);
  return conn->WriteText(text);
}

base::Status TerminalHandler::HandleWebSocket(const std::shared_ptr<ws::Conn>& conn,
                                              const std::string& agent_session_id,
                                              const std::string& requested_id) {
  conn->SetReadLimit(kMaxClientFrameBytes);
  std::string terminal_id = requested_id;
  std::shared_ptr<TerminalSession> session;
  if (!terminal_id.empty()) {
    auto found = manager_.GetSession(terminal_id);
    if (!found) {
      logging::PlainLogf("failed to retrieve terminal session: {}", found.error().message());
      (void)conn->WriteText(errorFrame("terminal session not found: " + found.error().message()));
      return base::Wrap(found.error(), "failed to retrieve terminal");
    }
    session = *found;
    logging::PlainLogf("retrieved existing terminal session: {}", terminal_id);
  }

  auto attachment = std::make_shared<Attachment>();
  attachment->conn = conn;
  auto attach = [&](const std::string& id) {
    std::shared_ptr<ws::Conn> replaced;
    {
      std::unique_lock lock(mu_);
      if (auto it = connections_.find(id); it != connections_.end() && it->second != attachment) {
        logging::PlainLogf("closing old connection for terminal {} (client reconnecting)", id);
        replaced = it->second->conn;
      }
      write_mutex_.try_emplace(id, std::make_shared<std::mutex>());
      connections_[id] = attachment;
    }
    if (replaced) replaced->Close();
  };
  if (session) attach(terminal_id);

  if (auto st = send(terminal_id, conn, frame("terminal.ready")); !st) {
    if (session) detach(terminal_id, attachment);
    return base::Wrap(st.error(), "failed to send ready message");
  }
  if (!session) {
    // Nothing to serve: the socket closes at once.
    conn->Close();
    return base::OkStatus();
  }

  // The output relay, once per terminal; it reports its end to the socket that started it.
  {
    bool start = false;
    {
      std::unique_lock lock(mu_);
      if (!has_output_relay_[terminal_id]) has_output_relay_[terminal_id] = start = true;
    }
    if (start) {
      auto relay = std::make_unique<Relay>();
      relay->session = session;
      relay->task = base::Task([this, session, attachment, done = relay->done] {
        outputRelay(session, attachment);
        done->store(true);
      });
      std::lock_guard lock(relays_mu_);
      std::erase_if(relays_, [](const auto& r) { return r->done->load(); });  // joined here
      relays_.push_back(std::move(relay));
    }
  }

  // The input relay: queued pieces to the terminal, each finished line recorded.
  base::Task input_relay([this, attachment, session] {
    while (auto piece = attachment->input->Receive()) {
      if (auto st = session->PTYFile->Write(*piece); !st) {
        (void)attachment->input_end.TrySend(st.error());
        return;
      }
      session->Touch();
      if (!piece->empty() && piece->back() == '\n') {
        if (auto st = store_->RecordCommand(session->ID, piece->substr(0, piece->size() - 1)); !st)
          logging::PlainLogf("failed to record command: {}", st.error().message());
      }
    }
  });

  // The input task: frames from the client until the socket fails or asks to close.
  base::Task input_task([this, attachment, session, &terminal_id] {
    for (;;) {
      auto msg = attachment->conn->Read();
      if (!msg) {
        int code = ws::CloseCode(msg.error());
        if (code >= 0 && code != ws::kCloseGoingAway && code != ws::kCloseAbnormal)
          (void)attachment->input_end.TrySend(base::Wrap(msg.error(), "websocket connection closed"));
        else
          (void)attachment->input_end.TrySend(std::nullopt);
        return;
      }
      auto parsed_or = base::json::Parse(msg->data);
      if (!parsed_or || !parsed_or->is_object()) {
        (void)attachment->input_end.TrySend(std::nullopt);  // not a frame of ours: detach
        return;
      }
      const Json& parsed = *parsed_or;
      auto field = [&](const char* key) -> const Json* {
        auto it = parsed.find(key);
        return it == parsed.end() ? nullptr : &*it;
      };
      const Json* type_field = field("type");
      const std::string type = type_field && type_field->is_string() ? type_field->get<std::string>() : "";
      if (type == "terminal.input") {
        const Json* data = field("data");
        if (data != nullptr && data->is_string()) {
          // Waits while the queue is full; the relay drains it or the socket ends.
          if (!attachment->input->Send(data->get<std::string>())) return;
        }
      } else if (type == "terminal.resize") {
        auto number = [&](const char* key) {
          const Json* v = field(key);
          return v != nullptr && v->is_number_integer() ? v->get<int>() : 0;
        };
        int rows = number("rows"), cols = number("cols");
        if (auto st = manager_.ResizeTerminal(terminal_id, rows, cols); !st)
          (void)send(terminal_id, attachment->conn, errorFrame("resize failed: " + st.error().message()));
      } else if (type == "terminal.close") {
        attachment->closing.store(true);
        (void)manager_.KillTerminal(terminal_id);
        {
          std::unique_lock lock(mu_);
          if (auto it = connections_.find(terminal_id); it != connections_.end() && it->second == attachment)
            connections_.erase(it);
          write_mutex_.erase(terminal_id);
          has_output_relay_.erase(terminal_id);
        }
        if (auto stored = store_->GetTerminalSession(terminal_id); stored)
          (void)store_->UpdateTerminalEnd(terminal_id, std::nullopt);
        (void)attachment->conn->WriteText(
            base::json::Dump(Json{{"type", "terminal.exited"}, {"data", {{"terminal_id", terminal_id}}}}));
        // The client asked to end: the socket closes now rather than waiting for an output
        // relay that may report to another socket.
        (void)attachment->input_end.TrySend(std::nullopt);
        return;
      } else if (type == "terminal.start") {
        // Starting terminals from the socket is not offered: the UI starts them through the
        // REST routes and attaches by id.
        (void)send(terminal_id, attachment->conn,
                   errorFrame("failed to start terminal: start terminals through the terminal start route"));
      }
    }
  });

  // The first of: the attachment's time limit, the input side's end, the output side's end.
  std::optional<std::optional<base::Error>> input_end, output_end;
  base::Select select;
  const int kInput = select.Receive(attachment->input_end, input_end);
  const int kOutput = select.Receive(attachment->output_end, output_end);
  int fired = select.WaitFor(kMaxAttachment);
  if (fired == base::Select::kTimeout) {
    (void)manager_.KillTerminal(terminal_id);
  } else if (fired == kInput && input_end && *input_end) {
    logging::PlainLogf("input error: {}", (*input_end)->message());
  } else if (fired == kOutput && output_end && *output_end) {
    logging::PlainLogf("output error: {}", (*output_end)->message());
    (void)send(terminal_id, attachment->conn, errorFrame("output error: " + (*output_end)->message()));
  }

  if (attachment->closing.load()) input_task.Join();  // it is writing its last frame
  detach(terminal_id, attachment);
  conn->Close();
  attachment->input->Close();
  input_task.Join();
  input_relay.Join();
  return base::OkStatus();
}

void TerminalHandler::detach(const std::string& terminal_id, const std::shared_ptr<Attachment>& attachment) {
  std::unique_lock lock(mu_);
  if (auto it = connections_.find(terminal_id); it != connections_.end() && it->second == attachment)
    connections_.erase(it);
}

void TerminalHandler::outputRelay(const std::shared_ptr<TerminalSession>& session,
                                  std::shared_ptr<Attachment> starter) {
  char buf[kOutputPieceBytes];
  base::Error end("EOF");
  for (;;) {
    auto n = session->PTYFile->Read(buf, sizeof buf);
    if (!n) {
      end = n.error();
      break;
    }
    if (*n == 0) break;  // the shell's side closed
    session->Touch();
    (void)store_->UpdateTerminalActivity(session->ID);
    std::shared_ptr<Attachment> current;
    std::shared_ptr<std::mutex> write_mu;
    {
      std::shared_lock lock(mu_);
      if (auto it = connections_.find(session->ID); it != connections_.end()) current = it->second;
      if (auto it = write_mutex_.find(session->ID); it != write_mutex_.end()) write_mu = it->second;
    }
    if (!current || !write_mu) continue;  // nobody attached: the piece is dropped
    // Invalid UTF-8 (a character split between two reads among it) becomes U+FFFD.
    std::string text = base::json::Dump(Json{{"type", "terminal.output"}, {"data", std::string(buf, *n)}});
    base::Status sent;
    {
      std::lock_guard lock(*write_mu);
      sent = current->conn->WriteText(text);
    }
    // A failed send ends that socket, not the relay: the relay lives as long as the shell's
    // output, so a socket that attaches later still gets it.
    if (!sent) (void)current->output_end.TrySend(sent.error());
  }
  {
    std::unique_lock lock(mu_);
    has_output_relay_.erase(session->ID);
  }
  std::shared_ptr<Attachment> current;
  {
    std::shared_lock lock(mu_);
    if (auto it = connections_.find(session->ID); it != connections_.end()) current = it->second;
  }
  // The socket that started the relay learns of the end, and so does the one attached now
  // (after a reconnection they differ), so no socket waits on a shell that is gone.
  const auto outcome = end.message() == "EOF" ? std::nullopt : std::optional<base::Error>(end);
  (void)starter->output_end.TrySend(outcome);
  if (current && current != starter) (void)current->output_end.TrySend(outcome);
}

base::Status TerminalHandler::CloseAll() {
  std::map<std::string, std::shared_ptr<Attachment>> connections;
  {
    std::unique_lock lock(mu_);
    connections.swap(connections_);
    write_mutex_.clear();
    has_output_relay_.clear();
  }
  for (const auto& [id, attachment] : connections) {
    attachment->conn->Close();
    logging::PlainLogf("Closed WebSocket connection for terminal: {}", id);
  }
  return base::OkStatus();
}

bool TerminalHandler::BelongsToAnotherSession(const std::string& terminal_id,
                                              std::string_view agent_session_id) const {
  auto session = manager_.GetSession(terminal_id);
  return session.ok() && *session != nullptr && (*session)->AgentSessionID != agent_session_id;
}

platform::http::Handler NewTerminalSocketRoute(TerminalSocketOptions options) {
  auto opts = std::make_shared<TerminalSocketOptions>(std::move(options));
  return [opts](platform::http::Ctx& c) -> base::Status {
    const std::string origin(c.Get("Origin"));
    if (origin.empty() || !websocket::isOriginAllowed(origin, c.Host(), opts->allowed_origins)) {
      logging::Warning("WebSocket terminal: rejected connection with missing/disallowed origin: {}", origin);
      return c.Status(403).SendString("Forbidden: origin not allowed");
    }
    std::vector<std::string> candidates;
    if (auto cookie = c.Cookie("session_token")) candidates.push_back(*cookie);
    candidates.push_back(c.Query("token"));
    std::string_view auth = c.Get("Authorization");
    if (auth.starts_with("Bearer ")) candidates.emplace_back(auth.substr(7));
    bool admitted = false;
    for (const auto& token : candidates) {
      if (!token.empty() && opts->validate_token && opts->validate_token(token)) {
        admitted = true;
        break;
      }
    }
    if (!admitted) admitted = opts->validate_token && opts->validate_token("");
    if (!admitted) {
      logging::Warning("WebSocket terminal: rejected connection without a signed-in user from {}", c.IP());
      return c.Status(401).SendString("The terminal requires a signed-in user");
    }
    const std::string agent_session_id(c.Param("id"));
    const std::string terminal_id = c.Query("terminal_id");
    if (opts->authorize_session && !opts->authorize_session(c, agent_session_id)) return base::OkStatus();
    if (opts->handler != nullptr && !terminal_id.empty() &&
        opts->handler->BelongsToAnotherSession(terminal_id, agent_session_id)) {
      logging::Warning("WebSocket terminal: refused terminal {} for session {} from {}", terminal_id,
                       agent_session_id, c.IP());
      return c.Status(404).SendString("terminal not found");
    }
    // The origin was checked above, against the configured origins as well as our own.
    auto conn = platform::websocket::Accept(c, {.check_origin = [](platform::http::Ctx&) { return true; }});
    if (!conn) return conn.error();
    if (opts->handler == nullptr) {
      (void)(*conn)->WriteText(R"({"error":"Terminal functionality is not enabled"})");
      (*conn)->Close();
      return base::OkStatus();
    }
    (void)opts->handler->HandleWebSocket(*conn, agent_session_id, terminal_id);
    return base::OkStatus();
  };
}

}  // namespace rezaza::server::terminal
