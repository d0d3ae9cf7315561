// The out-of-line members of the REST handler fixtures (one file, so that the test program
// keeps as few unity batches as before they left their headers).

#include "agent_config_fixture.h"

namespace rezaza::server::handlers::testing_config {

void AgentConfigServerTest::SetUp() {
  // Opens the database with a signed-in user. The macro returns from SetUp on an error, which
  // leaves db_ null for TearDown to check.
  RZ_ASSERT_OK_AND_ASSIGN(auto s, testing_api::OpenSignedIn(ConfigDir(), kServerAPIKey, {{"ann", true}}));
  db_ = std::move(s.db), store_ = std::move(s.store), repo_ = std::move(s.repo), login_token_ = s.tokens["ann"];
  RZ_ASSERT_OK(repo_->Project.CreateProject({.ID = "proj-1", .Name = "one", .Path = ProjectDir()}));
  // Start hands this directory to the config handler, so it has to exist by then.
  fs::create_directories(WorkDir());
}

// The servers go first so that no request can reach the objects freed after them, and the database
// closes last because sessions, repository and store were built on it. TearDown also runs after a
// failed SetUp, hence the check of db_.
void AgentConfigServerTest::TearDown() {
  servers_.clear();
  principal::SetEnforced(false);
  sessions_.reset();
  repo_.reset();
  store_.reset();
  if (db_) RZ_EXPECT_OK(db_->Close());
}

// Call this before Start, which passes the manager's raw pointer to the config handler. Each call
// builds a new manager and drops the one before.
std::string AgentConfigServerTest::AddLiveSession(const std::string& working_dir) {
  agents::SQLiteSessionStorage storage(db_->GetDB());
  agents::SessionMetadata m;
  m.ID = base::NewUUID();
  m.Status = "idle";
  m.CreatedAt = m.UpdatedAt = base::Time::Now();
  m.OptionsJSON = json{{"working_directory", working_dir}}.dump();
  m.Provider = "claude";
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(storage.SaveSession(m).ok());
  // Made after the row is saved, so the session is already in the database when the manager opens
  // on it.
  sessions_ = agents::NewSessionManager(agents::Config{}, db_->GetDB(), nullptr);
  return m.ID;
}

// May be called again with another caller: the old server is dropped first, since the handlers its
// routes use are replaced below.
void AgentConfigServerTest::Start(ConfigCaller caller) {
  servers_.clear();
  caller_ = caller;
  principal::SetEnforced(true);
  // Key and work directory are given as functions that the handler calls when it needs them. The
  // session pointer is null unless AddLiveSession ran.
  config_ = std::make_unique<ConfigHandler>([] { return base::Result<std::string>(std::string(kServerAPIKey)); },
                                            sessions_.get(), std::vector<std::string>{std::string(kAllowedOrigin)},
                                            [this] { return base::Result<std::string>(WorkDir()); });
  hooks_ = std::make_unique<HooksHandler>(*repo_, ClaudeDir());
  mcp_ = std::make_unique<MCPConfigHandler>(*repo_);
  session_mw_ = std::make_unique<SessionAuthMiddleware>(*store_, true, false);
  auto server = std::make_unique<platform::testing::TestServer>();
  http::Router& r = server->router();
  r.Use(session_mw_->Handler());
  http::RouteGroup api = r.Group("/api");
  // The three groups are registered directly under /api and not through the program's route table.
  RegisterConfig(api, *config_);
  RegisterHooks(api, *hooks_);
  RegisterMCPConfig(api, *mcp_);
  server->Start();
  servers_.push_back(std::move(server));
}

}  // namespace rezaza::server::handlers::testing_config

#include "analytics_fixture.h"

namespace rezaza::server::handlers::testing_analytics {

void AnalyticsServerTest::SetUp() {
  RZ_ASSERT_OK_AND_ASSIGN(auto s, testing_api::OpenSignedIn(ConfigDir(), kServerAPIKey, {{"ann", true}}));
  db_ = std::move(s.db), store_ = std::move(s.store), repo_ = std::move(s.repo), login_token_ = s.tokens["ann"];
}

// The handler goes right after the server because it holds plain pointers to the database,
// repository, hub and sessions freed below it.
void AnalyticsServerTest::TearDown() {
  server_.reset();
  handler_.reset();
  principal::SetEnforced(false);
  if (sessions_) sessions_->Close();
  sessions_.reset();
  // Must come before the repository and the database are gone, so that command statistics still
  // being worked on find them open.
  database::WaitForCommandStats();
  repo_.reset();
  store_.reset();
  if (db_) RZ_EXPECT_OK(db_->Close());
}

// Takes a path relative to the Claude directory and makes the parent directories too. A failed
// step ends this helper alone; the calling test goes on with the failure recorded.
void AnalyticsServerTest::WriteTranscript(const std::string& rel, std::string content) {
  const std::string path = base::JoinPath(ClaudeDir(), rel);
  // Cuts the file name off: "/h/.claude/projects/p/a.jsonl" gives "/h/.claude/projects/p". The
  // joined path has a slash even when rel has none.
  RZ_ASSERT_OK(base::MkdirAll(path.substr(0, path.rfind('/')), 0755));
  RZ_ASSERT_OK(base::WriteFileAtomic(path, content, 0644));
}

// Each call adds a row under a new ID, so a test can build up totals by calling it several times.
// Fields not named here keep their defaults.
void AnalyticsServerTest::StoreSession(std::string status, std::int64_t message_count, double cost) {
  agents::SQLiteSessionStorage storage(db_->GetDB());
  const base::Time now = base::Time::Now();
  RZ_ASSERT_OK(storage.SaveSession({.ID = base::NewUUID(),
                                    .Status = std::move(status),
                                    .CreatedAt = now,
                                    .UpdatedAt = now,
                                    .MessageCount = message_count,
                                    .CostUSD = cost}));
}

// The caller's options are a base: directory, database, repository, hub, sessions and quiet are
// overwritten here, so setting them in a test has no effect.
void AnalyticsServerTest::Start(AnalyticsOptions options) {
  principal::SetEnforced(true);
  options.claude_dir = ClaudeDir();
  options.db = db_.get();
  options.repo = repo_.get();
  options.hub = &hub_;
  options.sessions = sessions_.get();
  options.quiet = true;
  // The two listings are replaced only when the test gave none. By default the process listing
  // succeeds with no text and the shell listing fails, so results do not depend on what runs on
  // the machine.
  if (!options.process_listing) options.process_listing = [] { return base::Result<std::string>(std::string()); };
  if (!options.shell_listing) options.shell_listing = [] { return base::Result<std::string>(base::Error("exit status 1")); };
  handler_ = std::make_unique<AnalyticsHandler>(std::move(options));
  session_mw_ = std::make_unique<SessionAuthMiddleware>(*store_, true, false);
  server_ = std::make_unique<platform::testing::TestServer>();
  http::Router& r = server_->router();
  r.Use(session_mw_->Handler());
  http::RouteGroup api = r.Group("/api");
  RegisterAnalytics(api, *handler_);
  RegisterCommandHistory(api, *handler_);
  server_->Start();
}

}  // namespace rezaza::server::handlers::testing_analytics

#include "avatar_fixture.h"

namespace rezaza::server::handlers::testing_avatars {

// Plays the image service. Each call is recorded before it is judged, so a test can also inspect
// calls that were refused.
InferenceStandIn::InferenceStandIn() {
  server_.router().Post("/hf-inference/models/black-forest-labs/FLUX.1-schnell", [this](http::Ctx& c) {
    // The answer when nothing is scripted: a small PNG.
    Answer answer{.body = MakePNG(8, 8)};
    {
      // Covers calls_ and script_, which the test and the server's threads share. The block ends
      // before the reply is sent, so the lock is not held while sending.
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(c.Path()), std::string(c.Get("Authorization")),
                        std::string(c.Get("Content-Type")), std::string(c.Body())});
      // A wrong token is answered before the script is looked at, so it does not use up a scripted
      // answer.
      if (c.Get("Authorization") != "Bearer " + std::string(kHFToken)) {
        answer = {.status = 401, .body = "bad token", .type = "text/plain"};
      } else if (!script_.empty()) {
        // Scripted answers are used once each, in order; after the last one the PNG comes back.
        answer = std::move(script_.front());
        script_.pop_front();
      }
    }
    return c.Status(answer.status).Send(std::move(answer.body), answer.type);
  });
  server_.Start();
}

void AvatarAPITest::SetUp() {
  // Logging is state of the whole process, so what an earlier test left is cleared before it is
  // pointed at this test's directory.
  logging::ResetForTesting();
  ASSERT_TRUE(logging::Initialize((home_.path() / "logs").string(), /*verbose=*/false).ok());
  // Both callbacks swallow their text, which keeps messages of the database out of the test
  // output.
  RZ_ASSERT_OK_AND_ASSIGN(db_, database::Open(ConfigDir(), {.print = [](std::string_view) {}, .log = [](std::string_view) {}}));
  // BuiltinThemeID looks up the themes stored here.
  RZ_ASSERT_OK(database::SeedAvatarThemes(*db_));
  repo_ = std::make_unique<database::Repository>(*db_, connectors::ConnectorKey(kConnectorKeyBytes));
  handler_ = NewAvatarHandler(*repo_, ClaudeDir(),
                              {.hf_router_url = inference_.url(), .now = [this] { return now_; }});
  // Must be the same key the repository was given above, or one side could not read what the other
  // encrypted.
  handler_->SetEncryptionKey(connectors::ConnectorKey(kConnectorKeyBytes));
  // No sign-in middleware is installed on this server, which is why Do sends no credentials.
  routes::RegisterRoutes(server_.router(), {.avatar = handler_.get()});
  server_.Start();
}

void AvatarAPITest::TearDown() {
  repo_.reset();
  if (db_) RZ_EXPECT_OK(db_->Close());
  // Leaves logging unset for the next test in this process.
  logging::ResetForTesting();
}

AvatarReply AvatarAPITest::Do(const std::string& method, const std::string& path, const std::string& body) {
  platform::httpclient::Request req{.method = method, .url = server_.url(path)};
  req.timeout = std::chrono::seconds(30);
  // A request without a body carries no Content-Type either.
  if (!body.empty()) {
    req.body = body;
    req.headers.Set("Content-Type", "application/json");
  }
  auto res = client_.Do(base::Background(), req);
  EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
  AvatarReply out;
  // A failed transfer has been reported above; the caller gets an empty reply to compare against.
  if (!res.ok()) return out;
  out.status = res->status;
  out.body = res->body;
  out.content_type = std::string(res->headers.Get("Content-Type"));
  // Images and other bodies that are not JSON give a discarded value here and do not throw.
  out.json_body = json::parse(res->body, nullptr, /*allow_exceptions=*/false);
  return out;
}

std::int64_t AvatarAPITest::BuiltinThemeID(const std::string& name) {
  auto themes = repo_->GetAvatarThemes();
  EXPECT_TRUE(themes.ok());
  for (const auto& t : *themes) {
    if (t.Name == name) return t.ID;
  }
  // Marks the test failed but still returns, as the function must give a value.
  ADD_FAILURE() << "no theme " << name;
  return 0;
}

// Unlike BuiltinThemeID, this records no failure, so a test can use it to check that a theme is
// gone. A failed read looks the same as a missing theme.
std::optional<database::AvatarTheme> AvatarAPITest::ThemeNamed(const std::string& name) {
  auto themes = repo_->GetAvatarThemes();
  if (!themes.ok()) return std::nullopt;
  for (const auto& t : *themes) {
    if (t.Name == name) return t;
  }
  return std::nullopt;
}

std::vector<fs::path> AvatarAPITest::GeneratedFiles() const {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error code, a directory that does not exist yet gives an empty list and no exception.
  // The order of the files is unspecified.
  for (const auto& e : fs::directory_iterator(AvatarsDir() / "ai-generated", ec)) out.push_back(e.path());
  return out;
}

}  // namespace rezaza::server::handlers::testing_avatars

#include "knowledge_fixture.h"

namespace rezaza::server::handlers::testing_knowledge {

void KnowledgeServerTest::SetUp() {
  RZ_ASSERT_OK_AND_ASSIGN(auto s, testing_api::OpenSignedIn(ConfigDir(), kServerAPIKey, {{"ann", true}}));
  db_ = std::move(s.db), store_ = std::move(s.store), repo_ = std::move(s.repo), login_token_ = s.tokens["ann"];
  RZ_ASSERT_OK(repo_->Project.CreateProject({.ID = std::string(kProject), .Name = "one", .Path = "/tmp/one"}));
  // A second project beside the one CreateMemory writes to.
  RZ_ASSERT_OK(repo_->Project.CreateProject({.ID = "proj-2", .Name = "two", .Path = "/tmp/two"}));
  // Read when the first Start builds the registry; a change after that has no effect.
  settings_root_ = (home_.path() / "work").string();
}

void KnowledgeServerTest::TearDown() {
  servers_.clear();
  principal::SetEnforced(false);
  // The registry was built on the repository, so it goes before it.
  registry_.reset();
  repo_.reset();
  store_.reset();
  if (db_) RZ_EXPECT_OK(db_->Close());
}

// Can run several times in a test to switch callers. The handlers are rebuilt each time over the
// same database.
void KnowledgeServerTest::Start(KnowledgeCaller caller) {
  servers_.clear();
  caller_ = caller;
  principal::SetEnforced(caller != KnowledgeCaller::kAuthOff);
  // The registry outlives a restart, so what it holds carries over to the next caller.
  if (!registry_) {
    registry_ = packs::NewPackRegistry(*repo_, ClaudeDir(), packs_, {.settings_root = settings_root_});
  }
  memories_ = std::make_unique<MemoryHandler>(*repo_);
  review_ = std::make_unique<ReviewHandler>(*repo_);
  skills_ = std::make_unique<SkillsHandler>(*repo_);
  packs_handler_ = std::make_unique<PacksHandler>(*registry_, *repo_);
  session_mw_ = std::make_unique<SessionAuthMiddleware>(*store_, true, false);
  api_mw_ = std::make_unique<AuthMiddleware>(std::string(kServerAPIKey), true);
  auto server = std::make_unique<platform::testing::TestServer>();
  http::Router& r = server->router();
  // Both middlewares are built above, but one is installed: the API key check when sign-in is off,
  // the session check otherwise.
  r.Use(caller == KnowledgeCaller::kAuthOff ? api_mw_->Handler() : session_mw_->Handler());
  http::RouteGroup api = r.Group("/api");
  RegisterMemories(api, *memories_);
  RegisterReview(api, *review_);
  RegisterSkills(api, *skills_);
  RegisterPacks(api, *packs_handler_);
  // Optional routes of a test join the same group, behind the same middleware.
  if (extra_routes_) extra_routes_(api);
  server->Start();
  servers_.push_back(std::move(server));
}

// Goes through the HTTP route, so Start must have run and its caller must be allowed to write.
std::string KnowledgeServerTest::CreateMemory(json body) {
  Reply r = Do("POST", "/api/projects/" + std::string(kProject) + "/memories", body.dump());
  EXPECT_EQ(r.status, 201) << r.body;
  return r.json_body["memory"].value("id", "");
}

}  // namespace rezaza::server::handlers::testing_knowledge

#include "settings_api_fixture.h"

namespace rezaza::server::handlers::testing_settings {

// Gives null for an unknown name. The returned object refers to the store and so must not outlive
// it, but it keeps its own copy of the name because the view may end sooner.
std::unique_ptr<UserInterface> StoreAdapter::GetUser(std::string_view username) {
  if (!store_.UserExists(username)) return nullptr;
  struct Live final : UserInterface {
    Live(UserStore& s, std::string n) : store(s), name(std::move(n)) {}
    // The interface returns nothing, so the store's result is dropped on purpose.
    void SetAvatarID(std::optional<std::int64_t> id) override { (void)store.SetAvatarID(name, id); }
    UserStore& store;
    std::string name;
  };
  return std::make_unique<Live>(store_, std::string(username));
}

void SettingsAPITest::SetUp() {
  logging::ResetForTesting();
  ASSERT_TRUE(logging::Initialize(LogDir(), /*verbose=*/false).ok());
  RZ_ASSERT_OK_AND_ASSIGN(auto s, testing_api::OpenSignedIn(ConfigDir(), kServerAPIKey, {{"ann", true}, {"bob", false}}));
  db_ = std::move(s.db), store_ = std::move(s.store), repo_ = std::move(s.repo);
  ann_token_ = s.tokens["ann"], bob_token_ = s.tokens["bob"];
  hub_ = std::make_shared<websocket::Hub>();
  // The task captures its own shared pointer, so the hub stays alive for as long as Run uses it.
  hub_loop_ = base::Task([hub = hub_] { hub->Run(); });
}

// The browser and server go first, then the hub is shut down so that Run can end before its task
// is replaced. The stores that requests used are freed after that, and the database closes last.
void SettingsAPITest::TearDown() {
  if (browser_) browser_->Close();
  server_.reset();
  (void)hub_->Shutdown();
  hub_loop_ = base::Task();
  principal::SetEnforced(false);
  sessions_.reset();
  repo_.reset();
  store_.reset();
  if (db_) RZ_EXPECT_OK(db_->Close());
  logging::ResetForTesting();
}

// Adds the row alone. Without an owner the session belongs to no user.
std::string SettingsAPITest::AddSession(const std::string& working_dir, std::optional<std::string> owner, std::string status) {
  agents::SQLiteSessionStorage storage(db_->GetDB());
  agents::SessionMetadata m;
  m.ID = base::NewUUID();
  m.Status = status;
  m.CreatedAt = m.UpdatedAt = base::Time::Now();
  // An empty directory is stored as "{}" and not as an empty member; "/w" gives
  // {"working_directory":"/w"}.
  m.OptionsJSON = working_dir.empty() ? "{}" : json{{"working_directory", working_dir}}.dump();
  m.Provider = "claude";
  m.OwnerUserID = std::move(owner);
  EXPECT_TRUE(storage.SaveSession(m).ok());
  return m.ID;
}

// A restart closes the browser first because its connection belongs to the old server; call
// AttachBrowser again afterwards.
void SettingsAPITest::Start(SignIn sign_in) {
  if (browser_) browser_->Close();
  browser_.reset();
  server_.reset();
  principal::SetEnforced(sign_in == SignIn::kOn);
  // Made by the first Start and kept, so a second Start with another sign-in mode works on the
  // same manager.
  if (!sessions_) sessions_ = agents::NewSessionManager(agents::Config{}, db_->GetDB(), repo_.get());
  settings_ = std::make_unique<SettingsHandler>(*repo_, hub_.get());
  sandbox_ = std::make_unique<SandboxHandler>(repo_.get());
  agent_sessions_ = std::make_unique<AgentSessionHandler>(
      AgentSessionHandlerOptions{.sessions = sessions_.get(), .repo = repo_.get(), .db = db_.get()});
  // Comes before the profile handler, which takes a plain pointer to it.
  adapter_ = std::make_unique<StoreAdapter>(*store_);
  profile_ = std::make_unique<UserProfileHandler>(*repo_, adapter_.get());
  session_mw_ = std::make_unique<SessionAuthMiddleware>(*store_, true, false);
  server_ = std::make_unique<platform::testing::TestServer>();
  http::Router& r = server_->router();
  r.Use(session_mw_->Handler());
  routes::RegisterRoutes(r, {.settings = settings_.get(),
                             .sandbox = sandbox_.get(),
                             .agent_sessions = agent_sessions_.get(),
                             .auth_options = {.user_auth_enabled = sign_in == SignIn::kOn},
                             .user_profile = profile_.get(),
                             .hub = hub_.get()});
  server_->Start();
}

// Needs a started server, and returns only once the hub counts the new client, so events sent
// afterwards can reach it.
void SettingsAPITest::AttachBrowser() {
  platform::websocket::DialOptions o;
  o.headers.Set("Authorization", "Bearer " + std::string(kServerAPIKey));
  // Bounds the wait in NextEvent: a missing event fails the test and does not hang it.
  o.conn.read_timeout = std::chrono::seconds(10);
  // Taken before dialling, as the hub adds the client on its own time. With no clients before, the
  // wait at the end is for a count of 1.
  const int before = hub_->ClientCount();
  auto ws = platform::websocket::Dial(server_->ws_url("/ws"), o);
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  browser_ = *ws;
  // The greeting is read away here so that NextEvent starts with the first real event.
  auto greeting = browser_->Read();
  ASSERT_TRUE(greeting.ok());
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return hub_->ClientCount() == before + 1; }));
}

json SettingsAPITest::NextEvent() {
  auto msg = browser_->Read();
  EXPECT_TRUE(msg.ok()) << (msg.ok() ? "" : msg.error().message());
  if (!msg.ok()) return nullptr;
  json j = json::parse(msg->data);
  EXPECT_TRUE(j.contains("timestamp")) << j.dump();
  // The time differs between runs, so it is checked for presence and then removed, which lets
  // tests compare the rest exactly.
  j.erase("timestamp");
  return j;
}

Reply SettingsAPITest::Do(SettingsCaller who, const std::string& method, const std::string& path, const std::string& body) {
  testing_api::Credential cred;
  if (who == SettingsCaller::kAPIKey) {
    cred = {.via = testing_api::Credential::Via::kAPIKey, .api_key = std::string(kServerAPIKey)};
  } else {
    // Any caller other than the API key and Ann is sent with Bob's token.
    cred = {.via = testing_api::Credential::Via::kLoginCookie, .login_token = who == SettingsCaller::kAnn ? ann_token_ : bob_token_};
  }
  return testing_api::CallAPI(client_, server_->url(path), method, body, cred);
}

}  // namespace rezaza::server::handlers::testing_settings

#include "system_routes_fixture.h"

namespace rezaza::server::handlers::testing_system {

void SystemRoutesTest::SetUp() {
  RZ_ASSERT_OK_AND_ASSIGN(auto s, testing_api::OpenSignedIn(ConfigDir(), kServerAPIKey, {{"ann", true}, {"bob", false}}));
  db_ = std::move(s.db), store_ = std::move(s.store), repo_ = std::move(s.repo);
  ann_token_ = s.tokens["ann"], bob_token_ = s.tokens["bob"];
  fs::create_directories(ProjectDir());
  RZ_ASSERT_OK(repo_->Project.CreateProject({.ID = std::string(kProject), .Name = "one", .Path = ProjectDir()}));
  // One session per user, so tests can ask for their own and for another's. Both calls need the
  // database taken over above.
  ann_session_ = StoreSession("ann", base::Time::Now());
  bob_session_ = StoreSession("bob", base::Time::Now());
}

// Also serves derived fixtures that never call Start: resetting a null pointer does nothing, and
// the manager is checked before it is shut down.
void SystemRoutesTest::TearDown() {
  servers_.clear();
  principal::SetEnforced(false);
  terminals_.reset();
  rtk_.reset();
  health_.reset();
  if (manager_) (void)manager_->Shutdown();
  manager_.reset();
  sessions_.reset();
  repo_.reset();
  store_.reset();
  if (db_) RZ_EXPECT_OK(db_->Close());
}

// The given time fills both stamps, so a test can store a session that looks old.
std::string SystemRoutesTest::StoreSession(const std::string& owner, base::Time created) {
  agents::SQLiteSessionStorage storage(db_->GetDB());
  agents::SessionMetadata m;
  m.ID = base::NewUUID();
  m.Status = "idle";
  m.CreatedAt = m.UpdatedAt = created;
  m.OptionsJSON = json{{"working_directory", ProjectDir()}}.dump();
  m.Provider = "claude";
  m.OwnerUserID = owner;
  EXPECT_TRUE(storage.SaveSession(m).ok());
  return m.ID;
}

void SystemRoutesTest::Start() {
  servers_.clear();
  principal::SetEnforced(true);
  // Session and terminal managers are made only if setup_ asks for them, and stay across restarts
  // while the handlers are rebuilt.
  if (setup_.agent_layer && !sessions_) sessions_ = agents::NewSessionManager(agents::Config{}, db_->GetDB(), repo_.get());
  if (setup_.terminals && !manager_) {
    manager_ = std::make_unique<terminal::PTYManager>(terminal::Config{
        .Enabled = true,
        .DefaultShell = "/bin/sh",
        .MaxConcurrentTerminals = 8,
        .AllowedShells = {"/bin/bash", "/bin/zsh", "/bin/sh"},
    });
  }
  terminals_ = std::make_unique<TerminalHandler>(TerminalDeps{
      .manager = manager_.get(), .repo = repo_.get(), .sessions = sessions_ ? sessions_->Storage() : nullptr});
  // A copy, so that the default directory filled in next does not change setup_ for a later Start.
  HealthOptions health = setup_.health;
  if (health.claude_dir.empty()) health.claude_dir = (home_.path() / ".claude").string();
  health_ = std::make_unique<HealthHandler>(std::move(health));
  rtk_ = std::make_unique<RTKHandler>(
      RTKOptions{.sessions = sessions_.get(), .repo = repo_.get(), .gain_timeout = setup_.gain_timeout});
  session_mw_ = std::make_unique<SessionAuthMiddleware>(*store_, true, false);
  auto server = std::make_unique<platform::testing::TestServer>();
  server->router().Use(session_mw_->Handler());
  routes::RegisterRoutes(server->router(),
                         routes::RouteTable{.health = health_.get(), .rtk = rtk_.get(), .terminal = terminals_.get()});
  server->Start();
  servers_.push_back(std::move(server));
}

Reply SystemRoutesTest::Do(Who who, const std::string& method, const std::string& path, const std::string& body) {
  // An anonymous call has no credentials, and the body is not passed on either.
  if (who == Who::kNobody) return plain(method, path);
  // Key and token are both filled in, and via decides which one is used. For the API key caller
  // the token is Ann's.
  testing_api::Credential cred{.via = who == Who::kAPIKey ? testing_api::Credential::Via::kAPIKey
                                                          : testing_api::Credential::Via::kLoginCookie,
                               .login_token = who == Who::kBob ? bob_token_ : ann_token_,
                               .api_key = std::string(kServerAPIKey)};
  // The last started server is asked, so Start or a derived fixture's own start must have run.
  return testing_api::CallAPI(client_, servers_.back()->url(path), method, body, cred);
}

Reply SystemRoutesTest::plain(const std::string& method, const std::string& path) {
  platform::httpclient::Request req{.method = method, .url = servers_.back()->url(path)};
  req.timeout = std::chrono::seconds(30);
  auto res = client_.Do(base::Background(), req);
  EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
  Reply out;
  if (!res) return out;
  out.status = res->status;
  out.body = res->body;
  // With false as the last argument, a body that is not JSON gives a discarded value instead of an
  // exception.
  out.json_body = json::parse(res->body, nullptr, false);
  return out;
}

}  // namespace rezaza::server::handlers::testing_system
