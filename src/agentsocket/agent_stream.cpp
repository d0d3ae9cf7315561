#include "agentsocket/agent_stream.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "logging/logger.h"
#include "agentsocket/agent_handler.h"
#include "engine/recovered_message.h"
#include "engine/response_relay.h"
#include "engine/session_manager.h"
#include "websocket/hub.h"

namespace rezaza::server::agents {

namespace types = sdk::claude::types;

namespace {

// The type text of a message, or for a message without one the type of its kind.
std::string streamType(const types::Message& m) {
  if (!m.GetMessageType().empty()) return m.GetMessageType();
  if (dynamic_cast<const types::SystemMessage*>(&m)) return "system";
  if (dynamic_cast<const types::ResultMessage*>(&m)) return "result";
  if (dynamic_cast<const types::AssistantMessage*>(&m)) return "assistant";
  if (dynamic_cast<const types::UserMessage*>(&m)) return "user";
  return "";
}

// Lowers the count by one unless a new prompt or an interruption has reset it to 0 since.
void leaveStreamers(AgentSession& session) {
  std::int32_t n = session.active_streamer_count.load();
  while (n > 0 && !session.active_streamer_count.compare_exchange_weak(n, n - 1)) {
  }
}

SharedFrame share(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

// A frame buffer larger than this is not kept for the thread's next frame.
constexpr std::size_t kMaxKeptFrameBuffer = 256 * 1024;

// The agent_message frame of `response` (with `author` as its author when not empty),
// written into a buffer this thread keeps and copied out at its size: one allocation a
// frame, no tree of it.
base::Result<SharedFrame> encodeAgentMessage(const AgentMessageResponse& response, std::string_view author = {}) {
  thread_local std::string buffer;
  buffer.clear();
  base::Status written = AppendAgentMessageFrame(buffer, response, author);
  SharedFrame frame = written ? share(std::string(buffer)) : nullptr;
  if (buffer.capacity() > kMaxKeptFrameBuffer) std::string().swap(buffer);
  if (!written) return written.error();
  return frame;
}

}  // namespace

SessionStreamer::SessionStreamer(AgentHandler& handler, StreamSessions& sessions, StreamHooks hooks)
    : handler_(handler), sessions_(sessions), hooks_(std::move(hooks)), analytics_hub_(hooks_.analytics_hub) {}

SessionStreamer::~SessionStreamer() { Close(); }

void SessionStreamer::Close() { updates_.Close(); }

void SessionStreamer::Install(SessionManager& manager) {
  manager.SetBroadcastMessageCallback([this](const std::string& session_id, const types::MessagePtr& message) {
    // A message the reader rebuilt from the store shows the provider and model stored with it.
    std::optional<StoredAttribution> recovered;
    if (const RecoveredAssistant* r = RecoveredAssistantOf(message)) {
      recovered = StoredAttribution{.Provider = r->Provider, .Model = r->Model};
    }
    broadcastToSession(message, nullptr, {}, session_id, recovered);
  });
  manager.SetSessionUpdateCallback(
      [this](const std::shared_ptr<AgentSession>& session) { broadcastSessionStateUpdate(session); });
  manager.SetBroadcastToSessionCallback([this](const std::string& session_id, const base::json::Value& value) {
    broadcastToAllConnections(value, session_id);
  });
  handler_.SetSDKMessageWriter([this](AgentConn& conn, const types::MessagePtr& message,
                                      const std::vector<std::string>& sender, const std::string& session_id) {
    return sendFiberAgentMessage(conn, message, sender, session_id);
  });
}

// ---- The streaming task ----

void SessionStreamer::streamFiberResponses(const AgentConnPtr& conn, const ResponseChan& responses,
                                           const std::string& session_id) {
  std::shared_ptr<AgentSession> session = sessions_.LiveSession(session_id);
  if (session) {
    session->active_streamer_count.fetch_add(1);
    broadcastSessionStateUpdate(session);
  }
  bool saw_result = false;
  if (responses) {
    // What is queued behind a message goes out with it: one outbox hand-off (and one socket
    // write) per connection for the lot rather than one per message. The step runs here for
    // what comes through the channel, or on the session reader's thread while this task
    // waits idle.
    // A batch of large messages goes out in parts: one push must fit in an outbox whatever
    // it holds already, so none takes more than a quarter of its bounds.
    const std::size_t part_frames = std::max<std::size_t>(1, hooks_.outbox.frames / 4);
    const std::size_t part_bytes = std::max<std::size_t>(1, hooks_.outbox.bytes / 4);
    ResponseRelay::Step step = [&](std::span<const types::MessagePtr> batch) {
      ResponseRelay::Stepped out;
      PendingFrames pending;
      for (const types::MessagePtr& message : batch) {
        ++out.taken;
        if (!message) continue;
        collectBroadcast(message, conn, {}, session_id, std::nullopt, pending);
        if (pending.held_frames >= part_frames || pending.held_bytes >= part_bytes) flush(pending, session_id);
        if (streamType(*message) == "result") {
          out.ended = true;
          break;
        }
      }
      flush(pending, session_id);
      return out;
    };
    std::shared_ptr<ResponseRelay> relay = session ? OfferRelay(*session, responses, std::move(step))
                                                   : std::make_shared<ResponseRelay>(responses, std::move(step));
    relay->Serve(kStreamBatch);
    saw_result = relay->ended();
    if (session) WithdrawRelay(*session, relay);
  }
  if (saw_result) {
    if (auto now = sessions_.LiveSession(session_id)) broadcastSessionStateUpdate(now);
  }
  if (session) leaveStreamers(*session);
}

// ---- One agent CLI message to a session ----

std::shared_ptr<ConnOutbox> SessionStreamer::outboxFor(const AgentConnPtr& conn) {
  std::lock_guard lock(outboxes_mu_);
  auto it = outboxes_.find(conn->id());
  // An entry of a connection that is gone may carry the address of a new one.
  if (it != outboxes_.end() && it->second->alive()) return it->second;
  if (outboxes_.size() >= sweep_at_) {
    std::erase_if(outboxes_, [](const auto& entry) { return !entry.second->alive(); });
    sweep_at_ = std::max<std::size_t>(64, outboxes_.size() * 2);
  }
  std::weak_ptr<AgentConn> weak = conn;
  auto outbox = ConnOutbox::Make(conn, [weak](const base::Error& error) {
    // The connection has lost frames (or can no longer be written): closing it ends its
    // read loop, which detaches it from every session; the client reconnects and gets what
    // it missed through the replay and the recovery.
    logging::Warning("Closing agent connection after failed delivery: {}", error);
    if (AgentConnPtr c = weak.lock()) c->Close();
  }, hooks_.outbox);
  outboxes_[conn->id()] = outbox;
  return outbox;
}

std::size_t SessionStreamer::OutboxCountForTesting() {
  std::lock_guard lock(outboxes_mu_);
  return outboxes_.size();
}

void SessionStreamer::dropConnection(const AgentConnPtr& conn, const std::string& session_id,
                                     const base::Error& error) {
  handler_.untrackSessionConnection(*conn, session_id);
  logging::Warning("Removed dead connection for session {} after write failure: {}", session_id, error);
}

void SessionStreamer::pushFrames(const std::vector<AgentConnPtr>& targets, const std::vector<SharedFrame>& frames,
                                 const std::string& session_id) {
  PendingFrames pending;
  pending.add(targets, frames);
  flush(pending, session_id);
}

std::string SessionStreamer::connectionUser(const AgentConn& conn) const {
  return handler_.GetConnectionUser(conn).value_or("");
}

void SessionStreamer::broadcastToSession(const types::MessagePtr& message, const AgentConnPtr& sender_conn,
                                         const SenderInfo& sender, const std::string& session_id,
                                         const std::optional<StoredAttribution>& recovered) {
  PendingFrames pending;
  collectBroadcast(message, sender_conn, sender, session_id, recovered, pending);
  flush(pending, session_id);
}

namespace {
bool sameConnections(const std::vector<AgentConnPtr>& a, const std::vector<AgentConnPtr>& b) {
  return std::ranges::equal(a, b, [](const AgentConnPtr& x, const AgentConnPtr& y) { return x->id() == y->id(); });
}
}  // namespace

void SessionStreamer::PendingFrames::add(const std::vector<AgentConnPtr>& targets,
                                         std::span<const SharedFrame> frames) {
  if (groups.empty() || !sameConnections(groups.back().targets, targets)) {
    groups.push_back(Group{.targets = targets, .frames = {}});
  }
  std::vector<SharedFrame>& run = groups.back().frames;
  run.insert(run.end(), frames.begin(), frames.end());
  held_frames += frames.size();
  for (const SharedFrame& frame : frames) held_bytes += frame ? frame->size() : 0;
}

void SessionStreamer::flush(PendingFrames& pending, const std::string& session_id) {
  // Each connection's runs, in the order of the groups, go to its outbox in one push.
  struct Target {
    AgentConnPtr conn;
    std::vector<SharedFrames> runs;
  };
  std::vector<Target> targets;
  for (PendingFrames::Group& group : pending.groups) {
    if (group.frames.empty()) continue;
    SharedFrames run = std::make_shared<const std::vector<SharedFrame>>(std::move(group.frames));
    for (AgentConnPtr& conn : group.targets) {
      auto it = std::ranges::find_if(targets, [&](const Target& t) { return t.conn->id() == conn->id(); });
      if (it == targets.end()) {
        targets.push_back(Target{.conn = std::move(conn), .runs = {}});
        it = targets.end() - 1;
      }
      it->runs.push_back(run);
    }
  }
  pending.groups.clear();
  pending.held_frames = 0;
  pending.held_bytes = 0;
  // One pool thread is woken for the batch; it wakes the other connections' writers. The
  // drains of outboxes pushed so far are started however the loop ends: an outbox left in
  // `starts` would wait for a drain that never comes.
  struct Starts {
    ConnOutbox::DrainStarts list;
    ~Starts() { ConnOutbox::StartDrains(std::move(list)); }
  } starts;
  for (Target& t : targets) {
    if (!outboxFor(t.conn)->Push(std::span<const SharedFrames>(t.runs), starts.list)) {
      dropConnection(t.conn, session_id, base::Error("connection outbox failed"));
    }
  }
}

void SessionStreamer::collectBroadcast(const types::MessagePtr& message, const AgentConnPtr& sender_conn,
                                       const SenderInfo& sender, const std::string& session_id,
                                       const std::optional<StoredAttribution>& recovered, PendingFrames& pending) {
  if (!message) return;
  // The version is read before the list, so a change while the list is read makes the next
  // message read it again.
  if (const std::uint64_t version = handler_.SessionConnectionsVersion();
      !pending.connections || pending.connections_version != version) {
    pending.connections = handler_.SessionConnections(session_id);
    pending.connections_version = version;
  }
  const std::vector<AgentConnPtr>& conns = *pending.connections;
  if (conns.empty()) {
    logging::Debug("No WebSocket connections, buffering message (type={}) for session {}",
                   message->GetMessageType(), session_id);
    handler_.bufferSDKMessage(session_id, message, sender);
    return;
  }
  const bool skip_sender = sender_conn && message->GetMessageType() == "user" && !userMessageHasImage(*message);
  const std::size_t connections = conns.size();
  std::vector<AgentConnPtr> others;
  if (skip_sender) {
    others = conns;
    std::erase_if(others, [&](const AgentConnPtr& c) { return c->id() == sender_conn->id(); });
    if (others.empty()) return;
  }
  const std::vector<AgentConnPtr>& targets = skip_sender ? others : conns;

  if (!pending.view) pending.view = sessions_.MessageView(session_id);
  std::optional<AgentMessageOutput> built = buildAgentMessage(*message, sender, session_id, *pending.view, recovered);
  if (!built) return;
  emitAgentMessageSideEffects(*built, session_id);

  // The tool-use events' frames, then the message's (no list for a message alone).
  std::vector<SharedFrame> frames;
  if (!built->toolUseEvents.empty()) frames.reserve(built->toolUseEvents.size() + 1);
  for (const types::JsonValue& event : built->toolUseEvents) {
    auto bytes = base::json::Marshal(event.get());
    if (!bytes) {
      logging::Debug("Failed to send agent_tool_use event: {}", bytes.error());
      continue;
    }
    frames.push_back(share(std::move(*bytes)));
  }
  logging::Debug("Broadcasting message (type={}, id={}) to {}/{} connection(s) for session {}", message->GetMessageType(),
                 built->response.ID, targets.size(), connections, session_id);

  if (!built->attributeFromConn) {
    auto frame = encodeAgentMessage(built->response);
    if (!frame) {
      logging::Error("Failed to marshal agent message for session {}: {}", session_id, frame.error());
      return;
    }
    if (frames.empty()) {
      pending.add(targets, std::span<const SharedFrame>(&*frame, 1));
      return;
    }
    frames.push_back(std::move(*frame));
    pending.add(targets, frames);
    return;
  }
  // Each connection's signed-in user becomes the author of its copy.
  frames.push_back(nullptr);
  for (const AgentConnPtr& conn : targets) {
    auto frame = encodeAgentMessage(built->response, connectionUser(*conn));
    if (!frame) {
      logging::Error("Failed to marshal agent message for session {}: {}", session_id, frame.error());
      return;
    }
    frames.back() = std::move(*frame);
    pending.add({conn}, frames);
  }
}

void SessionStreamer::emitAgentMessageSideEffects(const AgentMessageOutput& output, const std::string& session_id) {
  if (websocket::AnalyticsHub* hub = analytics_hub_.load(); hub != nullptr) {
    for (const types::JsonValue& event : output.toolUseEvents) hub->BroadcastData("agent_tool_use", event.get());
  }
  if (hooks_.agent_output_tool) {
    for (const auto& call : output.agentOutputTools) hooks_.agent_output_tool(session_id, call);
  }
}

base::Status SessionStreamer::writeAgentMessage(AgentConn& conn, const AgentMessageOutput& output,
                                                const SharedFrame& encoded) {
  for (const types::JsonValue& event : output.toolUseEvents) {
    if (auto st = handler_.safeWriteJSON(conn, event.get()); !st) {
      logging::Debug("Failed to send agent_tool_use event: {}", st.error());
    }
  }
  SharedFrame bytes = encoded;
  if (!bytes) {
    auto frame = encodeAgentMessage(output.response, output.attributeFromConn ? connectionUser(conn) : std::string());
    if (!frame) return base::Wrap(frame.error(), "marshal agent message");
    bytes = std::move(*frame);
  }
  logging::Debug("Sending agent message: role={}, type={}, id={}, session={}, bytes={}", output.response.Role,
                 output.response.Type, output.response.ID, output.response.SessionID, bytes->size());
  if (auto st = handler_.safeWriteRaw(conn, *bytes); !st) {
    logging::Debug("Failed to send agent message {}: {}", output.response.ID, st.error());
    return st;
  }
  return base::OkStatus();
}

base::Status SessionStreamer::sendFiberAgentMessage(AgentConn& conn, const types::MessagePtr& message,
                                                    const SenderInfo& sender, const std::string& session_id) {
  if (!message) return base::OkStatus();
  std::optional<AgentMessageOutput> built =
      buildAgentMessage(*message, sender, session_id, sessions_.MessageView(session_id));
  if (!built) return base::OkStatus();
  emitAgentMessageSideEffects(*built, session_id);
  return writeAgentMessage(conn, *built, nullptr);
}

// ---- session_updated and ready-made values ----

base::Status SessionStreamer::sendSessionUpdate(AgentConn& conn, const AgentSession& session,
                                                const std::string& session_id) {
  Session record = sessions_.RecordOf(session);
  if (record.SelectedAvatarID) {
    if (auto avatar = sessions_.AvatarByID(*record.SelectedAvatarID)) {
      logging::Debug("📤 Session update includes avatar: {} (ID: {})", avatar->Name, avatar->ID);
      record.SelectedAvatar = std::move(*avatar);
    }
  }
  logging::Debug("📤 Sending session_updated: sessionID={}, status={}", session_id, record.Status);
  if (auto st = handler_.safeWriteJSON(conn, SessionUpdatedPayload(record, session_id)); !st) {
    logging::Error("Failed to send session_updated message: {}", st.error());
    return st;
  }
  return base::OkStatus();
}

void SessionStreamer::broadcastSessionStateUpdate(const std::shared_ptr<AgentSession>& session) {
  if (!session) return;
  // Callers may hold the manager's lock; the record is read on the strand instead.
  updates_.Post([this, session] { sendStateUpdate(session); });
}

void SessionStreamer::sendStateUpdate(const std::shared_ptr<AgentSession>& session) {
  const std::string session_id = session->GetID();
  const std::vector<AgentConnPtr> conns = handler_.SessionConnections(session_id);
  Session record = sessions_.RecordOf(*session);
  if (conns.empty()) {
    logging::Warning("⏳ No connections for session update {} (status={}), buffering", session_id, record.Status);
    handler_.bufferRawMessage(session_id, SessionUpdatedPayload(record, session_id));
    return;
  }
  logging::Debug("📢 Broadcasting session update to {} connection(s): session={}, status={}", conns.size(),
                 session_id, record.Status);
  if (record.SelectedAvatarID) {
    if (auto avatar = sessions_.AvatarByID(*record.SelectedAvatarID)) record.SelectedAvatar = std::move(*avatar);
  }
  auto bytes = base::json::Marshal(SessionUpdatedPayload(record, session_id));
  if (!bytes) {
    logging::Error("Failed to broadcast session update to connection: {}", bytes.error());
    return;
  }
  pushFrames(conns, {share(std::move(*bytes))}, session_id);
}

void SessionStreamer::broadcastToAllConnections(const base::json::Value& value, const std::string& session_id) {
  const std::vector<AgentConnPtr> conns = handler_.SessionConnections(session_id);
  logging::Debug("📡 broadcastToAllConnections: found {} connections for session {}", conns.size(), session_id);
  if (conns.empty()) {
    logging::Warning("⏳ No WebSocket connections, buffering raw message for session {}", session_id);
    handler_.bufferRawMessage(session_id, value);
    return;
  }
  auto bytes = base::json::Marshal(value);
  if (!bytes) {
    logging::Error("Failed to broadcast to connection: {}", bytes.error());
    return;
  }
  pushFrames(conns, {share(std::move(*bytes))}, session_id);
  logging::Debug("✅ Broadcast complete: sent to {} connection(s)", conns.size());
}

}  // namespace rezaza::server::agents
