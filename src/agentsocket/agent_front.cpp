// The assembly of the agent front: the session manager, the background-agent registry, the
// project git watchers and the digest service, and the callbacks through which the engine
// and the registry reach the connections. Also the front's own end: Cleanup at shutdown.
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/executor.h"
#include "logging/logger.h"
#include "logging/plain_log.h"
#include "agentsocket/agent_handler.h"
#include "engine/agent_session.h"
#include "agentsocket/agent_stream.h"
#include "agentsocket/background_agents.h"
#include "agentsocket/permission_forwarder.h"
#include "agentsocket/project_watcher.h"
#include "engine/session_digest.h"
#include "engine/session_engine.h"
#include "git/session_git.h"
#include "engine/session_manager.h"
#include "engine/subagent_routing.h"
#include "agentsocket/user_questions.h"

namespace rezaza::server::agents {

namespace {

// The session reader's view of the background-agent registry, for subagent traffic.
class RegistryTracker final : public SubagentTracker {
 public:
  // The registry is held by shared pointer but the handler by plain reference, so a tracker must
  // not be used once its handler has gone.
  RegistryTracker(std::shared_ptr<BackgroundAgentManager> registry, AgentHandler& handler)
      : registry_(std::move(registry)), handler_(handler) {}

  void RegisterSubagent(const std::string& agent_id, const std::string& type, const std::string& description,
                        const std::string& parent_agent_id, bool background, const std::string& session_id) override {
    registry_->RegisterSubagent(agent_id, type, description, parent_agent_id,
                                background ? Launch::kBackground : Launch::kForeground, session_id);
  }
  // Hands out a copy of five fields of the registry's record, so a caller that changes the result
  // leaves the registry as it was; an unknown id gives nullopt.
  std::optional<Agent> GetAgent(const std::string& agent_id) override {
    std::optional<BackgroundAgent> a = registry_->GetAgent(agent_id);
    if (!a) return std::nullopt;
    return Agent{.AgentID = a->AgentID,
                 .SubagentType = a->SubagentType,
                 .Description = a->Description,
                 .Status = a->Status,
                 .Progress = a->Progress};
  }
  void AddOutputLines(const std::string& agent_id, const std::vector<OutputLine>& lines) override {
    registry_->AddOutputLines(agent_id, lines);
  }
  void CompleteAgent(const std::string& agent_id, const std::string& final_output) override {
    registry_->CompleteAgent(agent_id, final_output);
  }
  void FailAgent(const std::string& agent_id, const std::string& error) override { registry_->FailAgent(agent_id, error); }
  int Depth(const std::string& agent_id) override { return static_cast<int>(registry_->Depth(agent_id)); }
  std::int64_t NextSequence(const std::string& agent_id) override { return registry_->NextSequence(agent_id); }
  void BindTask(const std::string& agent_id, const std::string& task_id) override {
    registry_->BindTask(agent_id, task_id);
  }
  std::string AgentForTask(const std::string& task_id) override { return registry_->AgentForTask(task_id); }
  // Goes straight to the handler rather than through the registry. The two take their arguments in
  // opposite order: session first here, message first there.
  void Broadcast(const std::string& session_id, const base::json::Value& message) override {
    handler_.broadcastBackgroundAgentUpdate(message, session_id);
  }

 private:
  std::shared_ptr<BackgroundAgentManager> registry_;
  AgentHandler& handler_;
};

// Puts the stored background agents of every live session back into the registry; one that
// was still running when the program stopped cannot be any more and becomes "failed".
void loadPersistedBackgroundAgents(SessionManager& manager, BackgroundAgentManager& registry) {
  SessionStorage* storage = manager.Storage();
  if (storage == nullptr) return;
  std::vector<std::string> ids;
  // Walks the manager's sessions, not the whole store, so stored agents of a session that is
  // loaded later stay out of the registry until SubagentsForSession puts them back.
  for (const Session& s : manager.ListSessions()) ids.push_back(s.ID);
  std::int64_t restored = 0;
  for (const std::string& id : ids) {
    auto agents = storage->GetBackgroundAgentsForSession(id);
    // A failed read costs that one session its agents; the loop goes on with the remaining
    // sessions.
    if (!agents) {
      logging::Warning("Failed to load background agents for session {}: {}", id, agents.error());
      continue;
    }
    for (BackgroundAgent& agent : *agents) {
      // The record is corrected in the store as well as in memory, and before it is moved into the
      // registry. When the store update fails, the agent still enters the registry as failed. With
      // three stored agents of which one was running, one update is written and `restored` ends at
      // 3.
      if (agent.Status == kAgentRunning) {
        agent.Status = std::string(kAgentFailed);
        agent.ErrorMessage = "App restarted while agent was running";
        agent.UpdatedAt = base::Time::Now();
        if (auto st = storage->UpdateBackgroundAgent(agent); !st) {
          logging::Warning("Failed to update stale agent {}: {}", agent.AgentID, st.error());
        }
      }
      registry.RestoreAgent(std::move(agent));
      ++restored;
    }
  }
  if (restored > 0) logging::Info("📦 Loaded {} background agents from database", restored);
}

}  // namespace

AgentHandler::AgentHandler(Config config, SessionEngine& engine)
    : config_(std::move(config)),
      engine_(engine),
      debug_logs_([this](AgentConn& conn, std::string_view frame) { (void)safeWriteRaw(conn, frame); }) {
  installOwnHandlers();
  installFrontHandlers();
}

// The initialisers depend on the members' declaration order: owned_manager_ comes before
// owned_engine_, which is built over it, and engine_ comes last because it refers to
// *owned_engine_. Reordering those declarations would make one of them read a member that does not
// exist yet.
AgentHandler::AgentHandler(Config config, std::unique_ptr<SessionManager> manager)
    : owned_manager_(std::move(manager)),
      owned_engine_(EngineOver(*owned_manager_)),
      config_(std::move(config)),
      engine_(*owned_engine_),
      debug_logs_([this](AgentConn& conn, std::string_view frame) { (void)safeWriteRaw(conn, frame); }) {
  installOwnHandlers();
  installFrontHandlers();
}

AgentHandler::~AgentHandler() {
  // The engine's callbacks and the registry's stores reach into this handler: they end
  // before any member goes.
  background_agents_->StopCleanup();
  if (owned_manager_) owned_manager_->Close();
  // A question has no time limit of its own: it ends by an answer, a dismissal or the end of a
  // context. The wait therefore follows the manager's close, and it must finish before the members
  // those tasks use are destroyed.
  asks_.Wait();
  // The forwarders and the queued session updates write through this handler's tables,
  // which are destroyed before them (they are declared first): they stop here.
  if (forwarders_) forwarders_->Close();
  // Like the forwarders, the streamer is null when the front was built by a constructor alone,
  // since NewAgentHandlerOver is what makes both.
  if (streamer_) streamer_->Close();
  project_watchers_->StopAll();
  background_agents_->WaitForStores();
}

// Both constructors call this, so the registry and the watcher table exist in either kind of front
// and the destructor can use them without a null test.
void AgentHandler::installFrontHandlers() {
  background_agents_ = std::make_shared<BackgroundAgentManager>();
  // The watchers read past the status cache, so each poll sees the tree as it is now.
  project_watchers_ = std::make_unique<ProjectWatcherManager>();

  SetHandler("user_question_response", [this](const AgentConnPtr& conn, const base::json::Value& m, const RegisterFn&) {
    return handleFiberUserQuestionResponse(conn, m);
  });
  SetHandler("user_question_dismiss", [this](const AgentConnPtr& conn, const base::json::Value& m, const RegisterFn&) {
    return handleFiberUserQuestionDismiss(conn, m);
  });
  SetHandler("subscribe_project", [this](const AgentConnPtr& conn, const base::json::Value& m, const RegisterFn&) {
    return handleFiberSubscribeProject(conn, m);
  });
  SetHandler("unsubscribe_project", [this](const AgentConnPtr& conn, const base::json::Value& m, const RegisterFn&) {
    return handleFiberUnsubscribeProject(conn, m);
  });
  SetGitDeliveryFactory(
      [this](const AgentConnPtr& conn, const std::string& session_id) { return gitStatusDelivery(conn, session_id); });
  // The callback looks up project_watchers_ through `this` at each call, so it must not run after
  // the handler has gone.
  SetProjectUnsubscriber([this](const std::string& project_id, const std::string& session_id) {
    project_watchers_->UnsubscribeFromProject(project_id, session_id);
  });
}

base::ContextPtr AgentHandler::sessionContext(const AgentSession& session) {
  // The manager is asked because it can renew a live session's context while this runs; reading
  // the field directly would race with that.
  if (owned_manager_) return owned_manager_->SessionContext(session);
  return session.ctx;  // a front over a stand-in engine: nothing renews it concurrently
}

void AgentHandler::broadcastBackgroundAgentUpdate(const base::json::Value& message, const std::string& session_id) {
  // Works on a copy of the list, so no table lock is held during the writes, and the shared
  // pointers keep the connections alive even if they detach meanwhile.
  const std::vector<AgentConnPtr> conns = SessionConnections(session_id);
  if (conns.empty()) {
    logging::Warning("⏳ No WebSocket connections, buffering background agent update for session {}", session_id);
    // The buffered update is replayed when a connection next attaches to the session.
    bufferRawMessage(session_id, message);
    return;
  }
  logging::PlainLogf("📦 Broadcasting background agent update to {} connection(s) for session {}", conns.size(),
                     session_id);
  // Encoded once; each connection is written on a task of its own, so a slow one holds up
  // neither the others nor the registry's caller.
  auto frame = std::make_shared<const std::string>(base::json::Dump(message));
  for (const AgentConnPtr& conn : conns) {
    // The task captures the connection and the frame but not `this`, so it may still run after the
    // handler has gone. A failed write is logged and does not affect the other connections.
    base::BlockingExecutor().Post([conn, frame] {
      if (auto st = conn->WriteText(*frame); !st) {
        logging::PlainLogf("Failed to broadcast background agent update: {}", st.error());
      }
    });
  }
}

void AgentHandler::CloseDigests() { digests_.reset(); }

void AgentHandler::SetAnalyticsHub(websocket::AnalyticsHub* hub) {
  // Without a streamer the hub is dropped silently, so this has an effect only on a front that
  // NewAgentHandlerOver has assembled.
  if (streamer_) streamer_->SetAnalyticsHub(hub);
}

std::vector<BackgroundAgent> AgentHandler::SubagentsForSession(const std::string& session_id) {
  std::vector<BackgroundAgent> agents = background_agents_->GetAgentsForSession(session_id);
  // A front over a given engine has no manager and so no store; the registry's list is then the
  // whole answer.
  SessionStorage* storage = owned_manager_ ? owned_manager_->Storage() : nullptr;
  if (storage == nullptr) return agents;
  auto stored = storage->GetBackgroundAgentsForSession(session_id);
  if (!stored) {
    logging::Debug("Failed to load background agents for session {}: {}", session_id, stored.error());
    return agents;
  }
  std::int64_t restored = 0;
  for (BackgroundAgent& agent : *stored) {
    // An agent the registry already holds is left alone, because its live record may be newer than
    // the stored one. If the registry holds A and the store has A and B, A is skipped, B is
    // restored and `restored` becomes 1.
    if (background_agents_->GetAgent(agent.AgentID)) continue;
    background_agents_->RestoreAgent(std::move(agent));
    ++restored;
  }
  if (restored == 0) return agents;
  logging::Info("📦 Restored {} background agents from database for session {}", restored, session_id);
  // Read again because `agents` was taken before the restoring and lacks the agents just added.
  return background_agents_->GetAgentsForSession(session_id);
}

void AgentHandler::Cleanup() {
  // The destructor calls StopCleanup again, so stopping must stay harmless when repeated.
  background_agents_->StopCleanup();
  std::int64_t ended = 0;
  if (owned_manager_) ended = owned_manager_->EndAllSessions();
  logging::PlainLogf("Cleaned up {} active agent sessions", ended);
}

std::unique_ptr<AgentHandler> NewAgentHandlerOver(Config config, std::unique_ptr<SessionManager> manager,
                                                  std::optional<database::sql::Pool> db) {
  // Taken before the move below: ownership passes to the handler but the manager object stays
  // where it is, so `m` remains valid while `manager` becomes null.
  SessionManager& m = *manager;
  auto handler = std::make_unique<AgentHandler>(std::move(config), std::move(manager));
  AgentHandler* h = handler.get();

  BackgroundAgentManager& registry = h->BackgroundAgentMgr();
  // The registry gets its store first, then the stored agents, and the periodic clean-up starts
  // after that. The broadcast callback is still unset during the reload, so restoring agents
  // cannot send updates through it.
  registry.SetStorage(m.Storage());
  loadPersistedBackgroundAgents(m, registry);
  registry.StartCleanup(kAgentCleanupInterval, kAgentMaxAge);

  // This and the later callbacks keep the plain pointer `h`. It stays right when the returned
  // unique_ptr is moved, but the callbacks must have stopped before the handler is destroyed,
  // which is why the destructor closes the manager first.
  registry.SetBroadcastCallback([h](const std::string& session_id, const base::json::Value& message) {
    h->broadcastBackgroundAgentUpdate(message, session_id);
  });
  m.SetAskUserQuestionHandler([h](const base::ContextPtr& ctx, const std::shared_ptr<AgentSession>& session,
                                  const sdk::claude::types::JsonValue& input) {
    return h->askUserQuestions(ctx, session, input);
  });

  // The streaming side: agent messages, session updates and ready-made values to the
  // session's connections (or their replay buffers), each prompt's answer streamed to the
  // prompting connection, and one permission forwarder per attached session.
  h->stream_sessions_ = StreamSessionsOver(m);
  // One traffic handler serves both the streamer's output-tool hook and the manager's subagent
  // callback below, so both work on the same registry.
  auto traffic = std::make_shared<SubagentTrafficHandler>(std::make_shared<RegistryTracker>(h->background_agents_, *h));
  h->streamer_ = std::make_unique<SessionStreamer>(
      *h, *h->stream_sessions_,
      StreamHooks{.agent_output_tool = [traffic](const std::string& session_id,
                                                 const std::shared_ptr<const sdk::claude::types::ToolUseBlock>& call) {
        if (call) traffic->HandleAgentOutputToolUse(*call, session_id);
      }});
  SessionStreamer* streamer = h->streamer_.get();
  streamer->Install(m);
  h->forwarders_ = PermissionForwarders::InstallOn(*h, &m);
  h->SetSessionBroadcaster([streamer](const std::string& session_id, const sdk::claude::types::MessagePtr& message,
                                      const AgentConnPtr& sender, const std::vector<std::string>& sender_ids) {
    streamer->broadcastToSession(message, sender, sender_ids, session_id);
  });
  h->SetResponseStreamer([streamer](const base::ContextPtr& ctx, const AgentConnPtr& conn,
                                    const AgentHandler::ResponseChannel& responses, const std::string& session_id) {
    // The handler stops its streaming tasks when it goes: the channel then closes, which
    // ends the stream.
    const base::Context::CallbackId stop = ctx->OnDone([responses] { responses->Close(); });
    // Runs until the turn's result arrives or the channel closes. The callback is removed
    // afterwards, because it holds the channel and would otherwise stay on the context after the
    // stream has ended.
    streamer->streamFiberResponses(conn, responses, session_id);
    ctx->RemoveCallback(stop);
  });
  m.SetSubagentCallback([traffic](const std::string& session_id, const std::string& parent_tool_use_id,
                                  const sdk::claude::types::MessagePtr& message) {
    traffic->HandleSubagentTraffic(session_id, parent_tool_use_id, message);
  });
  h->SetPendingQuestionsSource([](const std::shared_ptr<AgentSession>& session) {
    std::vector<base::json::Value> out;
    for (const UserQuestionMessage& q : session->pendingQuestionMessages()) out.push_back(UserQuestionJSON(q));
    return out;
  });
  h->SetSubagentLister([h](const std::string& session_id) {
    // Starts as an explicit JSON array, so a session without agents yields an empty list and not
    // null.
    base::json::Value list = base::json::Value::array();
    for (const BackgroundAgent& a : h->SubagentsForSession(session_id)) list.push_back(BackgroundAgentJSON(a));
    return list;
  });

  // Needs a database, a valid pool and a session store; if one is missing, digests_ stays null and
  // Digests() reports that.
  if (db && db->valid() && m.Storage() != nullptr) h->digests_ = NewSessionDigestService(*db, m.Storage());
  return handler;
}

std::unique_ptr<AgentHandler> NewAgentHandler(Config config, database::sql::Pool db, database::Repository* repo,
                                              const connectors::ConnectorKey* key) {
  // The manager is made while `config` and `db` are still whole; they are moved from only in the
  // next statement, so the two steps cannot be merged into one call without care for evaluation
  // order.
  auto manager = NewSessionManager(config, db, repo, key);
  // The pool becomes an optional that holds a value even when the pool is not valid, which is why
  // the digest condition tests valid() as well.
  return NewAgentHandlerOver(std::move(config), std::move(manager), std::move(db));
}

}  // namespace rezaza::server::agents
