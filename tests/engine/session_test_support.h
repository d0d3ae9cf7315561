// Fixtures shared by the session engine tests: a real database file in a temporary HOME,
// session rows and messages written straight into it, and access to the manager's own
// operations.
#pragma once

#include <filesystem>
#include <map>
#include <vector>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time_value.h"
#include "base/try.h"
#include "base/uuid.h"
#include "connectors/crypto.h"
#include "database/database.h"
#include "database/provider_repository.h"
#include "database/repository.h"
#include "database/sql/time_column.h"
#include "engine/agent_session.h"
#include "engine/codex_subagents.h"
#include "engine/session_manager.h"
#include "engine/sqlite_session_storage.h"
#include "llmclient/types.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::agents {

// The manager's own operations, for tests.
struct SessionManagerTestAccess {
  static base::Result<bool> PersistSDKMessage(SessionManager& m, std::string_view id, std::int64_t seq,
                                              const sdk::claude::types::MessagePtr& msg) {
    return m.persistSDKMessage(id, seq, msg);
  }
  static void PersistSessionState(SessionManager& m, AgentSession& s) { m.persistSessionState(s); }
  static base::Status SaveSessionToDB(SessionManager& m, const AgentSession& s) { return m.saveSessionToDB(s); }
  static base::Status FlushMessages(SessionManager& m) { return m.flushMessages(); }
  static std::vector<sdk::claude::types::MessagePtr> Reconstruct(const std::vector<MessageRecord>& records) {
    return SessionManager::reconstructMessagesForBroadcast(records);
  }
  static void SwapResponseChan(AgentSession& s) { SessionManager::swapResponseChan(s); }
  static HandOver SendResponse(SessionManager& m, AgentSession& s, const sdk::claude::types::MessagePtr& msg) {
    return m.sendResponse(s, msg);
  }
  // Runs `fn` with the manager's lock held exclusively (the session fields' guard).
  static void WithWriteLock(SessionManager& m, const std::function<void()>& fn) {
    std::unique_lock lock(m.mu_);
    fn();
  }
  // Starts a session reader over `source` (the turn queues a test hands it, and the
  // reader's consumer of each, which the test may offer messages as the CLI driver does).
  static void StartReader(SessionManager& m, const std::shared_ptr<AgentSession>& s,
                          SessionManager::ResponseSource source) {
    m.startSessionReader(s, nullptr, std::move(source));
  }
  static bool ObserveWorkspaceMessage(SessionManager& m, const std::shared_ptr<AgentSession>& s,
                                      const sdk::claude::types::MessagePtr& msg) {
    return m.observeWorkspaceMessage(s, msg);
  }
  static std::optional<std::string> DetectProject(SessionManager& m, const SessionOptions& options) {
    return m.detectOrCreateProject(options);
  }
  static bool RouteSubagentTraffic(SessionManager& m, const std::shared_ptr<AgentSession>& s,
                                   const sdk::claude::types::MessagePtr& msg) {
    return m.routeSubagentTraffic(s, msg);
  }
  // Puts a live session into the table without storing it.
  // The agents' own tools and the vorn steps.
  static std::optional<std::map<std::string, std::string>> ToolsEnv(SessionManager& m, const std::string& id) {
    return m.rezazaToolsEnv(id);
  }
  static base::json::Value ClaudeRegistration(SessionManager& m, const std::string& id) {
    return m.rezazaToolsMCPConfig(id);
  }
  static base::json::Value CodexRegistration(SessionManager& m, const AgentSession& s) {
    return m.codexRezazaToolsConfig(s);
  }
  static bool VornEnabled(SessionManager& m, const std::string& id) { return m.vornEnabled(id); }
  static std::string WithVornHint(SessionManager& m, std::string prompt, const std::string& id) {
    return m.withVornHint(std::move(prompt), id);
  }
  static bool SkipLegacyVornEnv(SessionManager& m, std::string_view slug) { return m.skipLegacyVornEnv(slug); }
  static void BindVornAtCreate(SessionManager& m, const std::string& id, std::optional<std::int64_t> connection) {
    m.bindVornAtCreate(id, connection);
  }
  static std::shared_ptr<DirectMCPClient> DirectClient(SessionManager& m, const std::shared_ptr<AgentSession>& s) {
    return m.getOrCreateDirectMCPClient(s);
  }
  static base::Result<std::vector<llmclient::ChatMessage>> DirectHistory(SessionManager& m, const std::string& id,
                                                                        std::int64_t bound) {
    return m.buildDirectConversationHistory(id, bound);
  }
  static std::string DirectSystemPrompt(SessionManager& m, const std::shared_ptr<AgentSession>& s,
                                        const std::vector<llmclient::Tool>& tools) {
    return m.buildDirectSystemPrompt(s, tools);
  }
  // Model switching.
  static base::Result<std::pair<std::string, int>> Transcript(SessionManager& m, const std::string& id,
                                                              std::int64_t before, std::size_t budget) {
    return m.buildConversationTranscript(id, before, budget);
  }
  static std::string ReplayPrefix(SessionManager& m, const std::string& id, std::int64_t before) {
    return m.historyReplayPrefix(id, before);
  }
  static void Capture(SessionManager& m, const std::string& id, std::int64_t before, const std::string& context,
                      std::string_view format) {
    m.captureModelSwitchContext(id, before, context, format);
  }
  // The Codex path: emits delivered for a run under the session's current context, and a
  // sub-agent tracker of such a run.
  static void ApplyCodexEmits(SessionManager& m, const std::shared_ptr<AgentSession>& s,
                              const std::vector<codexEmit>& emits) {
    m.applyCodexEmits(SessionManager::BackendRun{s, m.sessionContext(*s)}, emits);
  }
  static std::unique_ptr<codexSubagents> CodexTracker(SessionManager& m, const std::shared_ptr<AgentSession>& s,
                                                      std::string main_thread) {
    return std::make_unique<codexSubagents>(m, SessionManager::BackendRun{s, m.sessionContext(*s)},
                                            std::move(main_thread));
  }
  static void InjectConnectorCredentials(SessionManager& m, sdk::claude::types::ClaudeAgentOptions& o,
                                         const std::string& id) {
    m.injectConnectorCredentials(o, id, SessionOptions{});
  }
  static std::shared_ptr<AgentSession> AddLive(SessionManager& m, Session record) {
    auto s = std::make_shared<AgentSession>(std::move(record));
    std::unique_lock lock(m.mu_);
    m.sessions_[s->ID] = s;
    return s;
  }
};

namespace testing {

// What one message of a run on another backend says, as "kind:detail" a test can compare:
// "text:<t>", "thinking:<t>", "tool_use:<id>:<name>:<input>", "tool_result:<id>:<text>"
// (":error" appended for an error), "result:<turns>", "error:<text>".
inline std::string DescribeBackendMessage(const sdk::claude::types::MessagePtr& m) {
  namespace types = sdk::claude::types;
  if (const auto* a = dynamic_cast<const types::AssistantMessage*>(m.get())) {
    std::string out;
    for (const auto& b : a->Content) {
      if (const auto* t = dynamic_cast<const types::TextBlock*>(b.get())) out += "text:" + t->Text;
      if (const auto* t = dynamic_cast<const types::ThinkingBlock*>(b.get())) out += "thinking:" + t->Thinking;
      if (const auto* u = dynamic_cast<const types::ToolUseBlock*>(b.get())) {
        out += "tool_use:" + u->ID + ":" + u->Name + ":" + u->Input.Dump();
      }
    }
    return out;
  }
  if (const auto* u = dynamic_cast<const types::UserMessage*>(m.get())) {
    const auto* blocks = std::get_if<types::ContentBlocks>(&u->Content);
    if (blocks == nullptr || blocks->size() != 1) return "user:?";
    const auto* r = dynamic_cast<const types::ToolResultBlock*>(blocks->front().get());
    if (r == nullptr) return "user:?";
    return "tool_result:" + r->ToolUseID + ":" + r->Content.get().get<std::string>() +
           (r->IsError.value_or(false) ? ":error" : "");
  }
  if (const auto* r = dynamic_cast<const types::ResultMessage*>(m.get())) {
    return r->IsError ? "error:" + r->Result.value_or("") : "result:" + std::to_string(r->NumTurns);
  }
  return "other:" + m->GetMessageType();
}

// A store that forwards to a real one, with a hook in front of UpdateSession (to fail it or
// to change live state while it runs).
class HookedStorage final : public SessionStorage {
 public:
  explicit HookedStorage(std::shared_ptr<SQLiteSessionStorage> real) : real_(std::move(real)) {}

  std::function<base::Status(const SessionMetadata&)> before_update;  // an error fails the write
  std::function<base::Status(std::string_view)> before_get;           // an error fails the read
  int updates = 0;

  base::Status UpdateSession(const SessionMetadata& m) override {
    ++updates;
    if (before_update) RZ_TRY(before_update(m));
    return real_->UpdateSession(m);
  }
  base::Result<std::map<std::string, SubagentCounts>> CountBackgroundAgentsBySession() override {
    return real_->CountBackgroundAgentsBySession();
  }
  base::Status DeleteBackgroundAgentsForSession(std::string_view id) override {
    return real_->DeleteBackgroundAgentsForSession(id);
  }
  base::Result<std::int64_t> DeleteOldSessions(std::int64_t days) override { return real_->DeleteOldSessions(days); }
  base::Status DeleteSession(std::string_view id) override { return real_->DeleteSession(id); }
  base::Result<std::vector<BackgroundAgent>> GetBackgroundAgentsForSession(std::string_view id) override {
    return real_->GetBackgroundAgentsForSession(id);
  }
  base::Result<std::pair<std::vector<MessageRecord>, bool>> GetLatestMessages(std::string_view id, std::int64_t limit,
                                                                              std::int64_t before) override {
    return real_->GetLatestMessages(id, limit, before);
  }
  base::Result<std::int64_t> GetMessageCount(std::string_view id) override { return real_->GetMessageCount(id); }
  base::Result<std::pair<std::vector<MessageRecord>, bool>> GetMessages(std::string_view id, std::int64_t limit,
                                                                        std::int64_t offset) override {
    return real_->GetMessages(id, limit, offset);
  }
  base::Result<SessionMetadata> GetSession(std::string_view id) override {
    if (before_get) RZ_TRY(before_get(id));
    return real_->GetSession(id);
  }
  base::Result<std::vector<SessionMetadata>> ListSessions(std::string_view filter) override {
    return real_->ListSessions(filter);
  }
  base::Status SaveBackgroundAgent(const BackgroundAgent& a) override { return real_->SaveBackgroundAgent(a); }
  std::function<void(const MessageRecord&)> before_save_message;  // runs before each row's write
  base::Status SaveMessage(const MessageRecord& r) override {
    if (before_save_message) before_save_message(r);
    return real_->SaveMessage(r);
  }
  base::Status SaveSession(const SessionMetadata& m) override { return real_->SaveSession(m); }
  base::Status UpdateBackgroundAgent(const BackgroundAgent& a) override { return real_->UpdateBackgroundAgent(a); }
  base::Status UpdateSessionOptions(std::string_view id, std::string_view options) override {
    return real_->UpdateSessionOptions(id, options);
  }

 private:
  std::shared_ptr<SQLiteSessionStorage> real_;
};

// A temporary HOME with a real, migrated database file.
class SessionDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database::OpenOptions quiet{.print = [](std::string_view) {}, .log = [](std::string_view) {}};
    auto opened = database::Open(home_.path() / ".claude" / "rezaza", quiet);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(opened).value();
    store_ = std::make_shared<SQLiteSessionStorage>(db_->GetDB());
  }
  void TearDown() override {
    if (db_) RZ_EXPECT_OK(db_->Close());
  }

  database::sql::Pool& pool() { return db_->GetDB(); }

  // A stored session row with the given status and options text.
  std::string AddSession(std::string status = "idle", std::string options = "", std::string model = "",
                         std::string provider = "claude") {
    SessionMetadata m;
    m.ID = base::NewUUID();
    m.Status = std::move(status);
    m.CreatedAt = m.UpdatedAt = base::Time::Now();
    m.OptionsJSON = std::move(options);
    m.ModelName = std::move(model);
    m.Provider = std::move(provider);
    auto st = store_->SaveSession(m);
    EXPECT_TRUE(st.ok()) << st.error().message();
    return m.ID;
  }

  MessageRecord Message(const std::string& session, std::int64_t seq, std::string role, std::string content) {
    MessageRecord r;
    r.ID = base::NewUUID();
    r.SessionID = session;
    r.Sequence = seq;
    r.Role = std::move(role);
    r.Content = std::move(content);
    r.Timestamp = base::Time::Now();
    return r;
  }

  rezaza::testing::TempHome home_;
  std::unique_ptr<database::Database> db_;
  std::shared_ptr<SQLiteSessionStorage> store_;
};

// Real provider rows (seeded from the catalogue, keys sealed) in a temporary HOME.
class ProviderRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RZ_ASSERT_OK_AND_ASSIGN(db_, database::Open((home_.path() / ".claude" / "rezaza").string(),
                                                {.print = [](std::string_view) {}, .log = [](std::string_view) {}}));
    repository_ = database::NewRepository(*db_, connectors::ConnectorKey(std::string(32, 'k')));
    repo_ = &repository_->Provider;
  }
  void TearDown() override {
    repo_ = nullptr;
    repository_.reset();
    if (db_) RZ_EXPECT_OK(db_->Close());
  }

  // A provider's configuration. The seeded rows keep their own base URLs ("openai" has one,
  // "codex" none): a save changes only what a user configures.
  struct Row {
    std::string id;
    std::optional<std::string> key, custom_url;
  };
  // Clears every configuration, then stores `rows` (keys sealed, as the providers API does).
  void Store(const std::vector<Row>& rows) {
    RZ_ASSERT_OK(repo_->DeleteAllProviders());
    for (const Row& r : rows) {
      database::ProviderConfig c;
      c.ProviderID = r.id;
      c.Name = r.id;
      c.APIKey = r.key;
      c.CustomURL = r.custom_url;
      RZ_ASSERT_OK(repo_->SaveProvider(c));
    }
  }

  rezaza::testing::TempHome home_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<database::Repository> repository_;  // the whole store, for a session manager
  database::ProviderRepository* repo_ = nullptr;
};

}  // namespace testing
}  // namespace rezaza::server::agents
