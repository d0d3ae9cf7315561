// The table from session to its connections, the replay buffers, and the writes and
// broadcasts that reach connections.
#include <algorithm>
#include <set>
#include <utility>

#include "agentsocket/replay_buffer.h"
#include "base/executor.h"
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "logging/logger.h"
#include "logging/plain_log.h"
#include "agentsocket/agent_handler.h"

namespace rezaza::server::agents {

// ---- Writes ----

base::Status AgentHandler::safeWriteJSON(AgentConn& conn, const base::json::Value& value) {
  // A value that cannot be encoded returns its error before anything is written to the connection.
  auto frame = base::json::Marshal(value);
  if (!frame) return std::move(frame).error();
  return conn.WriteText(*frame);
}

base::Status AgentHandler::safeWriteRaw(AgentConn& conn, std::string_view frame) { return conn.WriteText(frame); }

void AgentHandler::sendFiberError(AgentConn& conn, std::string_view text) {
  base::json::Value v = base::json::Value::object();
  v["type"] = "error";
  v["message"] = text;
  if (auto st = safeWriteJSON(conn, v); !st) logging::PlainLogf("Failed to send error message: {}", st.error());
}

// Encodes once for all connections and writes on the calling thread. The result is true when at
// least one connection took the frame, false when the session has none or the value cannot be
// encoded.
bool AgentHandler::WriteToSession(const std::string& session_id, const base::json::Value& value) {
  auto frame = base::json::Marshal(value);
  if (!frame) return false;
  bool delivered = false;
  // WriteText stands left of the ||, so an earlier success cannot short-circuit the write to the
  // remaining connections.
  for (const AgentConnPtr& conn : SessionConnections(session_id)) delivered = conn->WriteText(*frame).ok() || delivered;
  return delivered;
}

void AgentHandler::BroadcastToAll(std::string_view type, const base::json::Value& data) {
  std::vector<AgentConnPtr> conns;
  {
    std::shared_lock lock(session_connections_mu_);
    // A connection may be listed under several sessions. Collecting by id gives it the frame once:
    // tracked under two sessions, it is inserted the first time and skipped the second.
    std::set<const void*> seen;
    for (const auto& [id, list] : session_connections_) {
      for (const AgentConnPtr& c : list) {
        if (seen.insert(c->id()).second) conns.push_back(c);
      }
    }
  }
  if (conns.empty()) return;
  base::json::Value v = base::json::Value::object();
  v["type"] = type;
  v["data"] = data;
  // The posted tasks share this one encoded string, which lives until the last of them has
  // finished.
  auto frame = std::make_shared<const std::string>(base::json::Dump(v));
  // One write per connection on the pool for writes that may wait on a peer, so a slow
  // client holds up nobody else.
  for (AgentConnPtr& c : conns) {
    base::BlockingExecutor().Post([c = std::move(c), frame = frame] {
      if (auto st = c->WriteText(*frame); !st) logging::Debug("Failed to broadcast to client: {}", st.error());
    });
  }
}

// Sends the value as it stands, without the type and data envelope of BroadcastToAll, and goes by
// table entry: a connection tracked under two sessions gets the frame twice and counts as two in
// the total.
void AgentHandler::BroadcastToAllConnections(const base::json::Value& value) {
  auto frame = std::make_shared<const std::string>(base::json::Dump(value));
  std::shared_lock lock(session_connections_mu_);
  std::size_t total = 0;
  for (const auto& [id, list] : session_connections_) total += list.size();
  if (total == 0) {
    logging::Debug("No agent connections to broadcast to");
    return;
  }
  logging::Info("📢 Broadcasting message to {} agent connection(s)", total);
  for (const auto& [id, list] : session_connections_) {
    for (const AgentConnPtr& c : list) {
      // Only the posting happens under the shared lock. Each task captures its own connection
      // pointer and frame pointer, so it never needs the table.
      base::BlockingExecutor().Post([c, frame] {
        if (auto st = c->WriteText(*frame); !st) logging::Error("Failed to broadcast message: {}", st.error());
      });
    }
  }
}

void AgentHandler::BroadcastToConnectionsWhere(
    const base::json::Value& value, const std::function<bool(const std::optional<std::string>& user)>& admit) {
  std::vector<AgentConnPtr> conns;
  {
    std::shared_lock lock(session_connections_mu_);
    std::set<const void*> seen;
    for (const auto& [id, list] : session_connections_) {
      for (const AgentConnPtr& c : list) {
        if (seen.insert(c->id()).second) conns.push_back(c);
      }
    }
  }
  // The lock is released by now, so admit and the user lookup may take their time or use the
  // connection table themselves without deadlocking on it.
  std::erase_if(conns, [&](const AgentConnPtr& c) { return !admit(GetConnectionUser(*c)); });
  if (conns.empty()) return;
  auto frame = std::make_shared<const std::string>(base::json::Dump(value));
  for (AgentConnPtr& c : conns) {
    base::BlockingExecutor().Post([c = std::move(c), frame] {
      if (auto st = c->WriteText(*frame); !st) logging::Error("Failed to broadcast message: {}", st.error());
    });
  }
}

// ---- Session connections ----

bool AgentHandler::addConnection(const AgentConnPtr& conn, const std::string& session_id) {
  // The exclusive lock covers both the duplicate check and the append, so two threads adding the
  // same connection cannot both pass the check.
  std::unique_lock lock(session_connections_mu_);
  // A session not seen before gets an empty list here. It cannot hold a duplicate, so the
  // connection is always appended and no empty list is left behind.
  auto& list = session_connections_[session_id];
  const bool present =
      std::any_of(list.begin(), list.end(), [&](const AgentConnPtr& c) { return c->id() == conn->id(); });
  if (present) return false;
  list.push_back(conn);
  // Raised only when the list really changed; a duplicate has returned above. With release order,
  // an acquire load that sees the new number also sees the writes made before it.
  connections_version_.fetch_add(1, std::memory_order_release);
  return true;
}

void AgentHandler::trackSessionConnection(const AgentConnPtr& conn, const std::string& session_id) {
  if (!addConnection(conn, session_id)) {
    logging::Info("⏭️ trackSessionConnection: Connection already tracked for session {}", session_id);
    return;
  }
  // SessionConnections takes the table lock itself, so this count can only be read after
  // addConnection has let go of its exclusive lock.
  logging::Info("✅ Tracked connection for session {} (total connections: {}, conn ptr={})", session_id,
                SessionConnections(session_id).size(), conn->id());
  // Replay follows the insertion into the table. The other way round, a message sent between the
  // two steps would find no connection and stay buffered until the next one attaches.
  replayBufferedMessages(*conn, session_id);
}

void AgentHandler::untrackSessionConnection(const AgentConn& conn, const std::string& session_id) {
  std::unique_lock lock(session_connections_mu_);
  auto it = session_connections_.find(session_id);
  if (it == session_connections_.end()) {
    logging::Debug("Removed last connection for session {}", session_id);
    return;
  }
  // Matches by id, since the caller holds a reference and not the stored pointer. The version
  // rises for any known session, even if no entry matched.
  std::erase_if(it->second, [&](const AgentConnPtr& c) { return c->id() == conn.id(); });
  connections_version_.fetch_add(1, std::memory_order_release);
  if (it->second.empty()) {
    // Dropping the emptied list keeps the table from growing with sessions that have no
    // connections.
    session_connections_.erase(it);
    logging::Debug("Removed last connection for session {}", session_id);
  } else {
    logging::Debug("Untracked connection for session {} (remaining: {})", session_id, it->second.size());
  }
}

// Returns a copy, so callers can write to sockets without holding the table lock. The copy is a
// snapshot: a connection untracked meanwhile may still be in it.
std::vector<AgentConnPtr> AgentHandler::SessionConnections(const std::string& session_id) const {
  std::shared_lock lock(session_connections_mu_);
  auto it = session_connections_.find(session_id);
  if (it == session_connections_.end()) return {};
  return it->second;
}

// ---- Replay buffers ----

std::shared_ptr<MessageBuffer> AgentHandler::getOrCreateBuffer(const std::string& session_id) {
  {
    std::shared_lock lock(session_buffers_mu_);
    if (auto it = session_buffers_.find(session_id); it != session_buffers_.end()) return it->second;
  }
  std::unique_lock lock(session_buffers_mu_);
  auto& slot = session_buffers_[session_id];
  // Another thread may have created the buffer between the two locks. The slot is null only if
  // this call made it, so an existing buffer and its entries are kept.
  if (!slot) slot = std::make_shared<MessageBuffer>(kReplayBufferSize);
  return slot;
}

void AgentHandler::bufferSDKMessage(const std::string& session_id, const sdk::claude::types::MessagePtr& message,
                                    std::vector<std::string> sender_ids) {
  if (!message || message->GetMessageType().empty()) return;
  getOrCreateBuffer(session_id)->Add(BufferedMessage{.SDKMsg = message,
                                                     .Kind = BufferedKind::kSDK,
                                                     .SenderUserID = std::move(sender_ids),
                                                     .Timestamp = base::Time::Now()});
}

void AgentHandler::bufferRawMessage(const std::string& session_id, const base::json::Value& value) {
  // Kept encoded: the replay writes the same bytes, and a buffered entry costs no tree.
  auto frame = base::json::Marshal(value);
  if (!frame) {
    logging::Error("Failed to replay buffered raw message: {}", frame.error());
    return;
  }
  getOrCreateBuffer(session_id)->Add(
      BufferedMessage{.RawMsg = std::move(*frame), .Kind = BufferedKind::kRaw, .Timestamp = base::Time::Now()});
}

void AgentHandler::replayBufferedMessages(AgentConn& conn, const std::string& session_id) {
  std::shared_ptr<MessageBuffer> buffer;
  {
    // The table lock covers only the lookup. Draining uses the buffer's own lock and the writes
    // hold neither, so a slow client does not block buffering for other sessions.
    std::shared_lock lock(session_buffers_mu_);
    auto it = session_buffers_.find(session_id);
    if (it == session_buffers_.end()) return;
    buffer = it->second;
  }
  // Taking everything out before the first write means two connections attaching together cannot
  // both replay an entry. A failed write is logged and its entry is not put back.
  std::vector<BufferedMessage> entries = buffer->DrainAll();
  if (entries.empty()) return;
  logging::Info("🔄 Replaying {} buffered messages to reconnected client for session {}", entries.size(), session_id);
  for (const BufferedMessage& e : entries) {
    if (e.Kind == BufferedKind::kRaw) {
      if (auto st = safeWriteRaw(conn, e.RawMsg); !st) {
        logging::Error("Failed to replay buffered raw message: {}", st.error());
      }
    } else if (e.Kind == BufferedKind::kSDK && sdk_writer_) {
      if (auto st = sdk_writer_(conn, e.SDKMsg, e.SenderUserID, session_id); !st) {
        logging::Error("Failed to replay buffered SDK message: {}", st.error());
      }
    }
  }
  logging::Info("✅ Replay complete for session {}", session_id);
}

// A thread that already fetched the buffer keeps it alive through its shared_ptr; the next message
// buffered for this session starts a new one.
void AgentHandler::cleanupSessionBuffer(const std::string& session_id) {
  std::unique_lock lock(session_buffers_mu_);
  session_buffers_.erase(session_id);
}

}  // namespace rezaza::server::agents
