/*
 * Builds and takes down the server that the session route tests talk to. SetUp opens the database
 * with two users, AddSession writes rows straight into it, Start puts a session manager, a handler
 * and an HTTP server on top, and Do sends a request with the credentials of the current caller.
 * The manager is made once and survives later starts, while handler and server are replaced.
 * Sessions that should be live must therefore be stored before the first Start that makes the
 * manager.
 */
#include "agent_session_fixture.h"

namespace rezaza::server::handlers::testing_sessions {

void AgentSessionServerTest::SetUp() {
  RZ_ASSERT_OK_AND_ASSIGN(auto s, testing_api::OpenSignedIn(ConfigDir(), "", {{"ann", true}, {"bob", false}}));
  db_ = std::move(s.db), store_ = std::move(s.store), repo_ = std::move(s.repo), login_token_ = s.tokens["ann"];
  fs::create_directories(WorkDir());
}

// Takes things down from the outside in: the server holds a pointer to the handler, the handler to
// the manager and digests, and those use the database. Enforcement is a process-wide switch, so it
// is put back for the next test.
void AgentSessionServerTest::TearDown() {
  servers_.clear();
  principal::SetEnforced(false);
  handler_.reset();
  digests_.reset();
  if (sessions_) sessions_->Close();
  sessions_.reset();
  repo_.reset();
  store_.reset();
  if (db_) RZ_EXPECT_OK(db_->Close());
}

std::string AgentSessionServerTest::AddSession(const StoredSession& s) {
  agents::SQLiteSessionStorage storage(db_->GetDB());
  agents::SessionMetadata m;
  m.ID = base::NewUUID();
  m.Status = s.status;
  m.CreatedAt = m.UpdatedAt = base::Time::Now();
  m.OptionsJSON = s.options;
  m.OwnerUserID = s.owner;
  m.ProjectID = s.project;
  m.ModelName = s.model;
  m.ClaudeSessionID = s.claude_id;
  EXPECT_TRUE(storage.SaveSession(m).ok());
  return m.ID;
}

// The old server goes before the handler its routes point to.
void AgentSessionServerTest::Start(SessionCaller caller, ModelSwitchFn change_model, bool with_manager) {
  servers_.clear();
  handler_.reset();
  caller_ = caller;
  // A later Start without a manager leaves an existing one alive and merely withholds it from the
  // handler.
  if (with_manager && !sessions_) {
    sessions_ = agents::NewSessionManager(agents::Config{.Model = "sonnet"}, db_->GetDB(), repo_.get());
    if (!cli_path_.empty()) sessions_->SetCLIPathForTesting(cli_path_);
    digests_ = agents::NewSessionDigestService(db_->GetDB(), sessions_->Storage(), [](const auto&, const auto&) {
      return base::Result<agents::DigestAnswer>(base::Error("no generation in tests"));
    });
  }
  principal::SetEnforced(caller != SessionCaller::kSignInOff);
  AgentSessionHandlerOptions options{
      .sessions = with_manager ? sessions_.get() : nullptr,
      .digests = with_manager ? digests_.get() : nullptr,
      .repo = repo_.get(),
      .db = db_.get(),
      .working_dir = [this] { return base::Result<std::string>(WorkDir()); },
      .change_model = std::move(change_model)};
  if (configure_) configure_(options);
  handler_ = std::make_unique<AgentSessionHandler>(std::move(options));
  auto server = std::make_unique<platform::testing::TestServer>();
  http::Router& r = server->router();
  // The key file must be in place before requests arrive with that key.
  if (caller != SessionCaller::kSignInOff) {
    RZ_ASSERT_OK(base::WriteFileAtomic(base::JoinPath(ConfigDir(), server::kSecretFileName),
                                       std::string(kServerAPIKey), 0600));
    session_mw_ = std::make_unique<SessionAuthMiddleware>(*store_, true, false);
    r.Use(session_mw_->Handler());
  }
  routes::RegisterRoutes(r, routes::RouteTable{.agent_sessions = handler_.get()});
  server->Start();
  servers_.push_back(std::move(server));
}

// Fills in just the credential that `caller_` uses; with sign-in off both stay empty.
Reply AgentSessionServerTest::Do(const std::string& method, const std::string& path, const std::string& body) {
  testing_api::Credential who{.via = caller_ == SessionCaller::kUser ? testing_api::Credential::Via::kLoginCookie
                                                              : testing_api::Credential::Via::kAPIKey,
                              .login_token = caller_ == SessionCaller::kUser ? login_token_ : std::string(),
                              .api_key = caller_ == SessionCaller::kAPIKey ? std::string(kServerAPIKey) : std::string()};
  return testing_api::CallAPI(client_, servers_.back()->url(path), method, body, who);
}

}  // namespace rezaza::server::handlers::testing_sessions
