// Streaming a session's agent to the connections that watch it: the streaming task of a
// prompt, the broadcast of one agent CLI message to a session, the replay of a buffered
// one, `session_updated`, and ready-made values for one session. It works beside the agent
// socket front (AgentHandler), whose table of session connections and replay buffers it
// uses, and installs itself as the session manager's broadcast callbacks.
//
// One agent CLI message is built once and, unless each connection's user is to be written
// as its author, encoded once; the same bytes go to every connection through that
// connection's own bounded outbox (conn_outbox.h). A broadcast never waits on a peer: a
// connection that stalls is dropped from the session and closed when its outbox is full,
// and the session and the other connections go on at their pace.
//
// Threads: safe from any thread. Call the operations without the session manager's lock
// held, except BroadcastSessionStateUpdate, which only queues work and may be called with
// it. No lock is held while a frame is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "base/executor.h"
#include "base/json.h"
#include "base/result.h"
#include "sdk/claude/types/messages.h"
#include "agentsocket/agent_conn.h"
#include "agentsocket/agent_payloads.h"
#include "engine/agent_session.h"
#include "agentsocket/conn_outbox.h"
#include "engine/session_records.h"

namespace rezaza::websocket {
class AnalyticsHub;
}

namespace rezaza::server::agents {

class AgentHandler;
class SessionManager;

// What streaming needs of the session manager.
class StreamSessions {
 public:
  virtual ~StreamSessions() = default;
  // The live session, or null.
  virtual std::shared_ptr<AgentSession> LiveSession(std::string_view session_id) = 0;
  // The fields message building reads; `live` false when the session is not live.
  virtual MessageSessionView MessageView(std::string_view session_id) = 0;
  // A copy of the session's record taken under the manager's read lock.
  virtual Session RecordOf(const AgentSession& session) = 0;
  // The avatar of that id, or nothing (no repository, not found, or a failed lookup).
  virtual std::optional<Avatar> AvatarByID(std::int64_t avatar_id) = 0;
};

// Over the live manager, which must outlive it.
std::unique_ptr<StreamSessions> StreamSessionsOver(SessionManager& manager);

// Hooks of neighbouring parts; each optional.
struct StreamHooks {
  // The UI broadcast hub, which receives every agent_tool_use event once.
  websocket::AnalyticsHub* analytics_hub = nullptr;
  // The AgentOutputTool calls of a message (subagent traffic).
  std::function<void(const std::string& session_id, const std::shared_ptr<const sdk::claude::types::ToolUseBlock>&)>
      agent_output_tool;
  // The bounds of each connection's outbox.
  OutboxLimits outbox;
};

// Messages the streaming task takes off the response channel at once when they are queued.
inline constexpr int kStreamBatch = 128;

class SessionStreamer {
 public:
  SessionStreamer(AgentHandler& handler, StreamSessions& sessions, StreamHooks hooks = {});
  // Closes.
  ~SessionStreamer();
  SessionStreamer(const SessionStreamer&) = delete;
  SessionStreamer& operator=(const SessionStreamer&) = delete;

  // Makes this streamer the manager's broadcast-message, session-update and
  // broadcast-to-session callbacks and the front's writer of buffered agent CLI messages.
  // The streamer must then outlive the manager's and the front's use of them.
  void Install(SessionManager& manager);

  // The streaming task of one prompt: broadcasts every message of `responses` to the
  // session (the prompting connection as sender) until a result message, after which the
  // session's state is broadcast, or until the channel closes. While it runs the session's
  // active streamer count includes it. Blocks; run it on a task of its own.
  void streamFiberResponses(const AgentConnPtr& conn, const ResponseChan& responses, const std::string& session_id);

  // One agent CLI message to every connection of the session but a sender whose message is
  // plain user text; buffered for replay when the session has no connection. `recovered`:
  // the stored provider and model of a message rebuilt from the store. Returns at once.
  void broadcastToSession(const sdk::claude::types::MessagePtr& message, const AgentConnPtr& sender_conn,
                          const SenderInfo& sender, const std::string& session_id,
                          const std::optional<StoredAttribution>& recovered = std::nullopt);

  // Writes a built message to one connection on the caller's thread: its tool-use events,
  // then the message (`encoded`, or the response encoded for this connection). The message
  // write's error; failed event writes are only logged.
  base::Status writeAgentMessage(AgentConn& conn, const AgentMessageOutput& output, const SharedFrame& encoded);
  // The replay of one buffered message: built afresh and written on the caller's thread.
  base::Status sendFiberAgentMessage(AgentConn& conn, const sdk::claude::types::MessagePtr& message,
                                     const SenderInfo& sender, const std::string& session_id);
  // Publishes the tool-use events on the hub and hands on the AgentOutputTool calls; once
  // per message.
  void emitAgentMessageSideEffects(const AgentMessageOutput& output, const std::string& session_id);

  // session_updated to one connection, on the caller's thread.
  base::Status sendSessionUpdate(AgentConn& conn, const AgentSession& session, const std::string& session_id);
  // session_updated to every connection of the session, or into its replay buffer. Queues
  // the work and returns at once; updates go out in the order of the calls.
  void broadcastSessionStateUpdate(const std::shared_ptr<AgentSession>& session);
  // A ready-made value to every connection of one session, or into its replay buffer.
  void broadcastToAllConnections(const base::json::Value& value, const std::string& session_id);

  // Replaces the hub given in the hooks (set-up, before the first message).
  void SetAnalyticsHub(websocket::AnalyticsHub* hub) { analytics_hub_.store(hub); }

  // Stops the queued session updates. Idempotent.
  void Close();

  // The outboxes that exist (for tests of their clean-up).
  std::size_t OutboxCountForTesting();

 private:
  // Frames on their way to connections, gathered so that a batch of messages is one
  // hand-off to each outbox: the frames of consecutive messages that go to the same
  // connections form one run, which every one of them shares.
  struct PendingFrames {
    struct Group {
      std::vector<AgentConnPtr> targets;
      std::vector<SharedFrame> frames;
    };
    std::vector<Group> groups;
    // The session's connections (read again only when the handler's table has changed
    // since: `connections_version`) and the fields the frames are built with, read once for
    // all the messages gathered here, so a batch takes each lock once, not per message.
    std::optional<std::vector<AgentConnPtr>> connections;
    std::uint64_t connections_version = 0;
    std::optional<MessageSessionView> view;
    // Frames and bytes gathered since the last flush (counted once per add, so a frame
    // that goes to several connections in one run counts once).
    std::size_t held_frames = 0;
    std::size_t held_bytes = 0;
    void add(const std::vector<AgentConnPtr>& targets, std::span<const SharedFrame> frames);
  };
  void collectBroadcast(const sdk::claude::types::MessagePtr& message, const AgentConnPtr& sender_conn,
                        const SenderInfo& sender, const std::string& session_id,
                        const std::optional<StoredAttribution>& recovered, PendingFrames& pending);
  void flush(PendingFrames& pending, const std::string& session_id);
  std::shared_ptr<ConnOutbox> outboxFor(const AgentConnPtr& conn);
  // Queues frames to each target; a target whose outbox has failed leaves the session.
  void pushFrames(const std::vector<AgentConnPtr>& targets, const std::vector<SharedFrame>& frames,
                  const std::string& session_id);
  void dropConnection(const AgentConnPtr& conn, const std::string& session_id, const base::Error& error);
  void sendStateUpdate(const std::shared_ptr<AgentSession>& session);
  std::string connectionUser(const AgentConn& conn) const;

  AgentHandler& handler_;
  StreamSessions& sessions_;
  const StreamHooks hooks_;
  std::atomic<websocket::AnalyticsHub*> analytics_hub_;

  std::mutex outboxes_mu_;  // Guards outboxes_ and sweep_at_.
  std::map<const void*, std::shared_ptr<ConnOutbox>> outboxes_;
  std::size_t sweep_at_ = 64;  // sweep gone connections once the table reaches this size

  // session_updated broadcasts, in call order; on the blocking pool, as an avatar lookup
  // reads the database.
  base::Strand updates_{base::BlockingExecutor()};
};

}  // namespace rezaza::server::agents
