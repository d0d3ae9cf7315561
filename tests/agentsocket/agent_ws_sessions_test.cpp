// The agent socket's session messages over real WebSocket clients on loopback, against the
// real session manager on a real database file: the lifecycle with its ownership rule and
// double error frames, listing, history paging, subscription, the bulk actions, session
// skills and the per-connection process list.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_codec.h"
#include "base/run_capture.h"
#include "base/uuid.h"
#include "agentsocket/project_watcher.h"
#include "engine/agent_session.h"
#include "automation/loop_mode.h"
#include "engine/sandbox_preferences.h"
#include "engine/stored_options.h"
#include "session_socket_support.h"
#include "testing/status_matchers.h"

namespace rezaza::server::agents {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testing::WaitUntil;
namespace pws = platform::websocket;

constexpr std::string_view kSessionsKey = "api-key-1";
constexpr std::string_view kAliceID = "6a1c0f0e-3a55-4c1e-9d5e-2f6b1f0c9a01";

// Tests compare whole frames for equality, so a key added to an error, such as a session id or a
// code, fails the comparison even when the text is right.
json ErrorFrame(std::string_view text) { return json{{"type", "error"}, {"message", text}}; }
// The json parameter makes a braced list at the call site one object. One({{"type",
// "session_ended"}}) is therefore a list holding a single frame, not a list of two values.
std::vector<json> One(json frame) { return {std::move(frame)}; }
// The frame the socket endpoint writes when a handler returns an error. Many handlers first write
// an ErrorFrame of their own, so a failed request gives two frames. The two texts can differ: the
// first may name the action ("failed to interrupt session: ..."), while this one repeats only the
// returned error.
json Wrapped(std::string_view text) { return ErrorFrame("message handling failed: " + std::string(text)); }

// Each test talks to a running server through Connect, Send and Exchange, and checks the effect
// underneath through manager_ (live sessions), store_ (rows) and handler_ (which connection is
// attached to which session). SetUp builds from the bottom up, repository, manager, engine,
// handler, routes, and each object is handed the one below it.
class SessionSocketTest : public testing::SessionDbTest {
 protected:
  void SetUp() override {
    SessionDbTest::SetUp();
    repo_ = database::NewRepository(*db_, connectors::ConnectorKey(std::string(32, 'k')));
    database::DBUser alice;
    alice.ID = std::string(kAliceID);
    alice.Username = "alice";
    alice.AuthMethod = "password";
    RZ_ASSERT_OK(repo_->User.CreateUser(alice));
    database::DBUser bob;
    bob.Username = "bob";
    bob.AuthMethod = "password";
    RZ_ASSERT_OK(repo_->User.CreateUser(bob));
    manager_ = NewSessionManager(Config{.Model = "sonnet"}, pool(), repo_.get());
    engine_ = std::make_unique<testing::PromptingEngine>(*manager_);
    handler_ = std::make_unique<AgentHandler>(Config{.MaxConcurrentSessions = 20}, *engine_);
    handler_->SetAPIKey(std::string(kSessionsKey));
    // Stand-ins for the session broadcast and the answer's streaming task of the front.
    handler_->SetSessionBroadcaster([this](const std::string& id, const testing::types::MessagePtr& m,
                                           const AgentConnPtr& sender, const std::vector<std::string>& ids) {
      // The frame carries the role but not the message text, so an echo compares equal to an
      // object of just type, session_id and role.
      json frame = {{"type", "agent_message"}, {"session_id", id}, {"role", m->GetMessageType()}};
      // An API-key sender has no user id, so its echo has no user_id key at all. The exact
      // comparison in the first test depends on that.
      if (!ids.empty()) frame["user_id"] = ids[0];
      for (const auto& c : handler_->SessionConnections(id)) {
        // The sender is skipped by comparing pointers. If it got its own echo, the first
        // agent_message it reads after a prompt would be the user message and not the answer. A
        // failed write is ignored, because another tab may already have closed.
        if (c != sender) (void)handler_->safeWriteJSON(*c, frame);
      }
    });
    handler_->SetResponseStreamer([this](const base::ContextPtr& ctx, const AgentConnPtr& conn,
                                         const AgentHandler::ResponseChannel& ch, const std::string& id) {
      while (true) {
        auto m = ch->Receive(ctx);
        // The channel or the context ended before a result arrived: the task stops without writing
        // a frame.
        if (!m.ok()) return;
        json frame = {{"type", "agent_message"}, {"session_id", id}, {"role", (*m)->GetMessageType()}};
        // Only assistant messages get a content key; a result has none. The first block is taken
        // to be text, which holds for the answers the engine gives here, and at(0) throws if there
        // is no block.
        if (auto* a = dynamic_cast<const testing::types::AssistantMessage*>(m->get())) {
          frame["content"] = static_cast<const testing::types::TextBlock&>(*a->Content.at(0)).Text;
        }
        (void)handler_->safeWriteJSON(*conn, frame);
        // Returning at the result lets the task finish without waiting for the channel to close.
        // The result frame is written before this, so a client can read it while the task still
        // counts as running.
        if ((*m)->GetMessageType() == "result") return;
      }
    });
    // The header plays the part of a sign-in. It is registered ahead of the socket's route so that
    // the username is already set when the connection is opened. Without the header no user is
    // set, and the connection has to authenticate with the API key.
    server_->router().Use([](platform::http::Ctx& c) {
      if (auto user = c.Get("X-Test-User"); !user.empty()) c.SetLocal(principal::kUsernameKey, std::string(user));
      return c.Next();
    });
    RegisterAgentWebSocket(server_->router(), *handler_, {});
    server_->Start();
    workdir_ = (home_.path() / "work").string();
    std::filesystem::create_directories(workdir_);
  }
  // Undoes SetUp from the top down. The handler uses the engine, the engine the manager, and the
  // manager the repository, while the repository works on the base class's database, so the base
  // TearDown comes last.
  void TearDown() override {
    server_.reset();  // connections first: they run the handler
    handler_.reset();
    engine_.reset();
    manager_.reset();
    repo_.reset();
    SessionDbTest::TearDown();
  }

  // A connection signed in with the API key, or as `user`.
  std::shared_ptr<pws::Conn> Connect(const std::string& user = "") {
    pws::DialOptions o;
    if (!user.empty()) o.headers.Set("X-Test-User", user);
    // Bounds every read, so a frame that never comes ends in a failed read and not in a hanging
    // test.
    o.conn.read_timeout = 10s;
    auto ws = pws::Dial(server_->ws_url("/agent/ws"), o);
    EXPECT_TRUE(ws.ok()) << ws.error().message();
    if (!ws.ok()) return nullptr;
    // Only a connection without a user sends the auth frame. With the user header the server
    // answers auth_success unasked.
    if (user.empty()) Send(**ws, {{"type", "auth"}, {"token", kSessionsKey}});
    // Both kinds of connection consume auth_success here, so the first frame a test reads belongs
    // to its own request.
    EXPECT_EQ(Read(**ws)["type"], "auth_success");
    return *ws;
  }
  // A fatal assertion needs a function returning void. It leaves only Send, so the calling test
  // goes on to its next read after a failed write.
  static void Send(pws::Conn& ws, const json& message) { ASSERT_TRUE(ws.WriteText(message.dump()).ok()); }
  // A failed read is recorded as a test failure and returned as null, which ReadUntil takes as its
  // signal to stop.
  static json Read(pws::Conn& ws) {
    auto msg = ws.Read();
    EXPECT_TRUE(msg.ok()) << msg.error().message();
    return msg.ok() ? json::parse(msg->data) : json();
  }
  // Frames up to and including the first of `type`.
  static std::vector<json> ReadUntil(pws::Conn& ws, std::string_view type) {
    std::vector<json> got;
    // Caps the loop in case the wanted type never comes while other frames keep arriving. After 50
    // frames the list is returned without a match at its end.
    for (int i = 0; i < 50; ++i) {
      got.push_back(Read(ws));
      // Null is tested first because indexing a null json by key would turn it into an object and
      // hide the failed read.
      if (got.back().is_null() || got.back()["type"] == type) break;
    }
    return got;
  }
  // Ends a request with a pong, so that every frame the request caused has been read.
  static std::vector<json> Exchange(pws::Conn& ws, const json& request) {
    // This relies on the server answering one connection's messages in order: a pong after the
    // request means the request has been handled. Work that goes on in the background, such as a
    // streamed answer, can still arrive after the pong, so prompts that succeed are read with
    // ReadUntil instead.
    Send(ws, request);
    Send(ws, {{"type", "ping"}});
    auto got = ReadUntil(ws, "pong");
    // Drops the last frame, normally the pong. An empty result thus means that the request caused
    // no frame, and unrelated frames that arrive before the pong are included.
    if (!got.empty()) got.pop_back();
    return got;
  }

  // A live session made through the manager, owned by `owner` when given.
  std::string LiveSession(std::optional<std::string> owner = std::nullopt, std::optional<std::string> project = {}) {
    const std::string id = base::NewUUID();
    SessionOptions o;
    o.WorkingDirectory = workdir_;
    o.ProjectID = project;
    auto made = manager_->CreateSession(id, o);
    EXPECT_TRUE(made.ok()) << made.error().message();
    // Owners in these tests are usernames. Without this step the session stays unowned, which lets
    // any signed-in user reach it.
    if (owner) RZ_EXPECT_OK(manager_->SetSessionOwner(id, *owner));
    return id;
  }
  // A stored session that is not live.
  std::string StoredSession(std::string status, std::optional<std::string> owner = std::nullopt) {
    // The row is added without going through the manager, so the manager does not know the session
    // and Live stays false for it.
    const std::string id = AddSession(std::move(status));
    if (owner) {
      // The whole row is read, changed and written back, so the status and the other columns keep
      // their values.
      auto row = store_->GetSession(id);
      row->OwnerUserID = owner;
      RZ_EXPECT_OK(store_->UpdateSession(*row));
    }
    return id;
  }
  // Live asks the manager and Stored asks the database. A session made by the manager is both, an
  // ended one is only stored, and a deleted one is neither.
  bool Live(const std::string& id) { return manager_->GetSession(id).ok(); }
  bool Stored(const std::string& id) { return store_->GetSession(id).ok(); }

  // Declared in the order they are built, so that later members may refer to earlier ones.
  // TearDown still resets them explicitly, because the base TearDown has to run after they are
  // gone.
  std::unique_ptr<database::Repository> repo_;
  std::unique_ptr<SessionManager> manager_;
  std::unique_ptr<testing::PromptingEngine> engine_;
  std::unique_ptr<AgentHandler> handler_;
  std::string workdir_;
  // Created with the fixture and not in SetUp, so that the router exists before the middleware and
  // the route are added; it starts listening only at Start().
  std::unique_ptr<platform::testing::TestServer> server_ = std::make_unique<platform::testing::TestServer>();
};

TEST_F(SessionSocketTest, CreatePromptStreamInterruptEndDelete) {
  auto ws = Connect();
  // A second connection of the same kind, used to see what reaches a client that did not send the
  // prompt.
  auto tab = Connect();
  const std::string id = base::NewUUID();
  auto created = Exchange(*ws, {{"type", "create_session"},
                                {"session_id", id},
                                {"options", {{"working_directory", workdir_}, {"api_key", "sk-secret"}}}});
  // Exactly one frame: the creation is confirmed to the creator and nothing else is pushed.
  ASSERT_EQ(created.size(), 1u) << json(created).dump();
  EXPECT_EQ(created[0]["type"], "session_created");
  EXPECT_EQ(created[0]["session_id"], id);
  EXPECT_EQ(created[0]["status"], "created");
  EXPECT_EQ(created[0]["session"]["id"], id);
  EXPECT_EQ(created[0]["session"]["options"]["working_directory"], workdir_);
  EXPECT_EQ(created[0].dump().find("sk-secret"), std::string::npos) << "the provider key never reaches a client";
  ASSERT_TRUE(Live(id));
  // The broadcaster writes only to connections attached to the session. Exchange also drains the
  // replies to the subscription, so the next frame this tab reads is the echo.
  Exchange(*tab, {{"type", "subscribe_session"}, {"session_id", id}});

  // The prompt returns at once; the answer streams to the sender, the echo to the other tab.
  Send(*ws, {{"type", "send_prompt"}, {"session_id", id}, {"prompt", "hello"}});
  // Frames that come before the answer are skipped here, for example a status update. A ping would
  // not help, since its pong can overtake the streamed answer.
  auto streamed = ReadUntil(*ws, "agent_message");
  EXPECT_EQ(streamed.back(), (json{{"type", "agent_message"}, {"session_id", id}, {"role", "assistant"},
                                   {"content", "answer to hello"}}));
  // A plain Read, so the result must follow the answer directly with no frame between them.
  EXPECT_EQ(Read(*ws)["role"], "result");
  EXPECT_EQ(Read(*tab), (json{{"type", "agent_message"}, {"session_id", id}, {"role", "user"}}));
  ASSERT_EQ(engine_->prompts().size(), 1u);
  EXPECT_EQ(engine_->prompts()[0].text, "hello");
  EXPECT_FALSE(engine_->prompts()[0].sender) << "an API-key connection has no user";
  // The result is read before the streaming task has returned, so the test waits for the count to
  // reach zero before it interrupts the session.
  EXPECT_TRUE(WaitUntil([&] { return handler_->StreamingTasks() == 0; }));

  // The sender is attached to the session by now, so besides the confirmation it also gets the
  // update that reports the session as idle.
  auto interrupted = Exchange(*ws, {{"type", "interrupt_session"}, {"session_id", id}});
  ASSERT_EQ(interrupted.size(), 2u) << json(interrupted).dump();
  EXPECT_EQ(interrupted[0], (json{{"type", "session_interrupted"}, {"session_id", id}, {"status", "interrupted"}}));
  EXPECT_EQ(interrupted[1]["type"], "session_updated");
  EXPECT_EQ(interrupted[1]["status"], "idle");
  EXPECT_EQ(interrupted[1]["session"]["id"], id);

  // The confirmation is compared in full: it carries no session id and no status.
  EXPECT_EQ(Exchange(*ws, {{"type", "end_session"}, {"session_id", id}}), One({{"type", "session_ended"}}));
  EXPECT_FALSE(Live(id));
  // Ending removes the session from the manager but keeps its row, which is why the deletion
  // further down can still succeed.
  EXPECT_EQ(store_->GetSession(id)->Status, "ended");
  // A stored session must be brought back with create_session before it takes a prompt.
  EXPECT_EQ(Exchange(*ws, {{"type", "send_prompt"}, {"session_id", id}, {"prompt", "again"}}),
            One(Wrapped("session not found: " + id)));
  // The connection has no user, so the request gets past the ownership check and fails in the live
  // lookup. The first frame names the action and the second does not; for the failed delete below
  // both carry the same text.
  EXPECT_EQ(Exchange(*ws, {{"type", "interrupt_session"}, {"session_id", id}}),
            (std::vector<json>{ErrorFrame("failed to interrupt session: session not found: " + id),
                               Wrapped("session not found: " + id)}));
  EXPECT_EQ(Exchange(*ws, {{"type", "delete_session"}, {"session_id", id}}),
            One({{"type", "session_deleted"}, {"session_id", id}, {"status", "deleted"}}));
  EXPECT_FALSE(Stored(id));
  // The row is gone after the first delete, so the second one fails in storage. Deleting is not
  // silently repeatable.
  EXPECT_EQ(Exchange(*ws, {{"type", "delete_session"}, {"session_id", id}}),
            (std::vector<json>{ErrorFrame("failed to delete session: failed to delete session from storage: "
                                          "session not found: " + id),
                               Wrapped("failed to delete session: failed to delete session from storage: "
                                       "session not found: " + id)}));
}

TEST_F(SessionSocketTest, PromptValidationAndContentBlocks) {
  auto ws = Connect();
  const std::string id = LiveSession();
  EXPECT_EQ(Exchange(*ws, {{"type", "send_prompt"}, {"session_id", id}, {"prompt", ""}}),
            One(Wrapped("either prompt or content must be provided")));
  // An empty prompt is refused before the connection is attached to the session, so a bad request
  // does not subscribe its sender.
  EXPECT_TRUE(handler_->SessionConnections(id).empty()) << "nothing is registered for an empty prompt";
  EXPECT_TRUE(engine_->prompts().empty());

  // With both, only the blocks are sent.
  const json content = json::array({{{"type", "text"}, {"text", "look"}},
                                    {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"},
                                                                    {"data", "AAAA"}}}}});
  Send(*ws, {{"type", "send_prompt"}, {"session_id", id}, {"prompt", "ignored"}, {"content", content}});
  EXPECT_EQ(ReadUntil(*ws, "agent_message").back()["content"], "answer to content");
  ASSERT_EQ(engine_->prompts().size(), 1u);
  // The prompt text is dropped and not joined to the blocks: the engine sees an empty text and the
  // content exactly as it was sent.
  EXPECT_EQ(engine_->prompts()[0].text, "");
  EXPECT_EQ(engine_->prompts()[0].content, content);
  // An accepted prompt attaches its sender without a subscribe_session message.
  EXPECT_EQ(handler_->SessionConnections(id).size(), 1u);
}

TEST_F(SessionSocketTest, OwnershipRule) {
  const std::string unowned = LiveSession();
  const std::string by_name = LiveSession("alice");
  // The owner is bob, which matches neither alice's name nor her user id, so each request on this
  // session has to be refused.
  const std::string bobs = LiveSession("bob");
  auto alice = Connect("alice");
  for (const auto& id : {unowned, by_name}) {
    auto got = Exchange(*alice, {{"type", "interrupt_session"}, {"session_id", id}});
    ASSERT_FALSE(got.empty());
    // Only the first frame is checked, because the confirmation may be followed by a status
    // update.
    EXPECT_EQ(got[0]["type"], "session_interrupted") << id;
  }
  // Every session-scoped message for another user's session: two error frames, nothing done.
  for (const json& request : {json{{"type", "interrupt_session"}, {"session_id", bobs}},
                              json{{"type", "stop_loop"}, {"session_id", bobs}},
                              json{{"type", "end_session"}, {"session_id", bobs}},
                              json{{"type", "delete_session"}, {"session_id", bobs}},
                              json{{"type", "send_prompt"}, {"session_id", bobs}, {"prompt", "x"}},
                              json{{"type", "load_messages"}, {"session_id", bobs}},
                              json{{"type", "subscribe_session"}, {"session_id", bobs}},
                              json{{"type", "list_session_skills"}, {"session_id", bobs}}}) {
    EXPECT_EQ(Exchange(*alice, request), (std::vector<json>{ErrorFrame("access denied: you do not own this session"),
                                                            Wrapped("access denied: you do not own this session")}))
        << request.dump();
  }
  // Checked once after the whole loop: none of the refused requests ended, deleted, prompted or
  // subscribed to the session.
  EXPECT_TRUE(Live(bobs) && Stored(bobs));
  EXPECT_TRUE(engine_->prompts().empty());
  EXPECT_TRUE(handler_->SessionConnections(bobs).empty());
  // An id that is not stored fails the check before any live lookup.
  const std::string unknown = base::NewUUID();
  // For a signed-in user the owner is looked up in the database first, so both frames carry the
  // bare "session not found" text. An API-key connection that interrupts a missing session gets
  // the action's prefix in the first frame instead.
  EXPECT_EQ(Exchange(*alice, {{"type", "end_session"}, {"session_id", unknown}}),
            (std::vector<json>{ErrorFrame("session not found: " + unknown), Wrapped("session not found: " + unknown)}));
  // A connection without a user passes, also for somebody's session.
  auto api = Connect();
  EXPECT_EQ(Exchange(*api, {{"type", "end_session"}, {"session_id", bobs}}), One({{"type", "session_ended"}}));
}

TEST_F(SessionSocketTest, StopLoopStopsWithoutAReply) {
  // The loop lives on this test's stack while the manager keeps its hooks, so they are taken out
  // again at the end of the test.
  LoopMode loop(*manager_);
  manager_->SetAutomationHooks(loop.Hooks());
  std::vector<json> sent;
  // The stop is reported through this callback and not through the socket. The value is dumped and
  // parsed so that it can be compared with the test's own json type.
  manager_->SetBroadcastToSessionCallback([&](const std::string&, const base::json::Value& v) {
    sent.push_back(json::parse(v.dump()));
  });
  auto ws = Connect();
  const std::string id = LiveSession();
  RZ_ASSERT_OK_AND_ASSIGN(auto session, manager_->GetSession(id));
  {
    // No loop is run: its state is set by hand under the session's loop mutex. The maximum of 10
    // in the expected report is not set here; it is the session's default.
    std::lock_guard lock(session->loop_mu);
    session->loop_active = true;
    session->loop_iteration = 2;
  }
  // The reply list is empty because success is announced only by the loop_stopped broadcast, which
  // the callback above collects.
  EXPECT_TRUE(Exchange(*ws, {{"type", "stop_loop"}, {"session_id", id}}).empty()) << "the loop reports the stop";
  EXPECT_TRUE(session->loop_stopped);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (json{{"type", "loop_stopped"}, {"session_id", id}, {"iteration", 2}, {"max_iterations", 10},
                           {"reason", "stopped by user"}}));
  // A malformed id gives a single frame here, unlike load_messages, which answers a malformed id
  // with two.
  EXPECT_EQ(Exchange(*ws, {{"type", "stop_loop"}, {"session_id", "not-a-uuid"}}).size(), 1u);
  // Ended directly through the manager, so the row remains and the stop fails only because the
  // session is no longer live.
  RZ_ASSERT_OK(manager_->EndSession(id));
  EXPECT_EQ(Exchange(*ws, {{"type", "stop_loop"}, {"session_id", id}}),
            (std::vector<json>{ErrorFrame("failed to stop loop: session not found: " + id),
                               Wrapped("session not found: " + id)}));
  // The manager outlives this test body, so it must not keep hooks into a loop that is about to be
  // destroyed.
  manager_->SetAutomationHooks({});
}

// The rule on its own, without a server. A missing or empty owner admits anyone; otherwise the
// owner must equal the username, here always "alice", or a user id that is present and not empty.
// The comparison is case-sensitive, so "Alice" is somebody else.
TEST(SessionOwnerTest, OwnerAllows) {
  struct Case {
    std::optional<std::string> owner;
    std::optional<std::string> user_id;
    bool allowed;
  };
  for (const auto& [owner, user_id, allowed] : {
           Case{std::nullopt, std::nullopt, true},
           Case{"", std::nullopt, true},
           Case{"alice", std::nullopt, true},
           Case{"u-1", "u-1", true},
           Case{"u-1", std::nullopt, false},
           Case{"u-1", "", false},
           Case{"bob", "u-1", false},
           Case{"Alice", "u-1", false},
       }) {
    EXPECT_EQ(AgentHandler::OwnerAllows(owner, "alice", user_id), allowed) << owner.value_or("<none>");
  }
}

TEST_F(SessionSocketTest, CreateSessionOwnership) {
  auto alice = Connect("alice");
  // A new session is owned by its creator; creating it again answers the live session.
  const std::string id = base::NewUUID();
  const json create = {{"type", "create_session"}, {"session_id", id}, {"options", {{"working_directory", workdir_}}}};
  EXPECT_EQ(Exchange(*alice, create).at(0)["type"], "session_created");
  // The creator is recorded by username and not by user id.
  EXPECT_EQ(store_->GetSession(id)->OwnerUserID, "alice");
  // The second create does not fail on an id already in use: it answers with the same session.
  EXPECT_EQ(Exchange(*alice, create).at(0)["session_id"], id);
  // Creating attaches the connection, and doing it twice leaves one entry, so broadcasts do not
  // reach it twice.
  EXPECT_EQ(handler_->SessionConnections(id).size(), 1u);

  // Somebody else's stored session is neither restored nor taken over.
  const std::string bobs = StoredSession("ended", "bob");
  EXPECT_EQ(Exchange(*alice, {{"type", "create_session"}, {"session_id", bobs}}),
            (std::vector<json>{ErrorFrame("access denied: you do not own this session"),
                               Wrapped("access denied: you do not own this session")}));
  // The refusal comes before any restoring, so the session is not live afterwards and its owner is
  // unchanged.
  EXPECT_FALSE(Live(bobs));
  EXPECT_EQ(store_->GetSession(bobs)->OwnerUserID, "bob");
}

TEST_F(SessionSocketTest, OptingOutOfADefaultSandboxNeedsASignedInUser) {
  // Makes sandboxed sessions the default, so that "sandboxed": false in the request is a real
  // opt-out.
  ASSERT_TRUE(SaveSandboxPreferences(repo_.get(), true, {}).ok());
  // The switch belongs to the process and not to the fixture, so it would carry over into later
  // tests if it were left on.
  principal::SetEnforced(true);
  auto api = Connect();
  const std::string id = base::NewUUID();
  auto got = Exchange(*api, {{"type", "create_session"},
                             {"session_id", id},
                             {"options", {{"working_directory", workdir_}, {"sandboxed", false}}}});
  // Switched back before the first assertion that can leave the test, so a failure cannot keep
  // enforcement on for others.
  principal::SetEnforced(false);
  ASSERT_EQ(got.size(), 1u) << json(got).dump();
  // This refusal is a single frame with a machine-readable code; the endpoint adds no second,
  // wrapped error.
  EXPECT_EQ(got[0]["code"], "user_required");
  EXPECT_EQ(got[0]["message"], "Starting an unsandboxed session requires a signed-in user");
  // The check runs before the session is created, so there is no live session and no row to clean
  // up.
  EXPECT_FALSE(Live(id) || Stored(id));
}

TEST_F(SessionSocketTest, ChangeSessionModel) {
  const std::string id = LiveSession();
  // Both requests are sent while enforcement is on. It is switched off before their replies are
  // asserted, because a fatal assertion in between would leave it on.
  principal::SetEnforced(true);
  auto api = Connect();
  // A blank base URL is no custom one; a real one needs a signed-in user.
  auto blank = Exchange(*api, {{"type", "change_session_model"}, {"session_id", id}, {"provider", "claude"},
                               {"model", "opus"}, {"base_url", "  "}});
  auto custom = Exchange(*api, {{"type", "change_session_model"}, {"session_id", id}, {"provider", "claude"},
                                {"model", "opus"}, {"base_url", "https://proxy.example"}});
  principal::SetEnforced(false);
  // Searched for by type, because the switch may cause other frames besides the reply.
  auto reply = std::find_if(blank.begin(), blank.end(), [](const json& f) { return f["type"] == "session_model_changed"; });
  ASSERT_NE(reply, blank.end()) << json(blank).dump();
  EXPECT_EQ((*reply)["session_id"], id);
  EXPECT_EQ((*reply)["provider"], "claude");
  EXPECT_EQ((*reply)["model"], "opus");
  EXPECT_EQ((*reply)["history_mode"], "none");
  EXPECT_EQ((*reply)["message"], "Switched to claude/opus");
  // The same pair again is refused with the manager's reason.
  auto again = Exchange(*api, {{"type", "change_session_model"}, {"session_id", id}, {"provider", "claude"},
                               {"model", "opus"}});
  // The manager compares provider and model. Since claude/opus is what the first request set, this
  // also shows that the refused request in between did not change the pair.
  EXPECT_EQ(again, (std::vector<json>{ErrorFrame("Failed to switch model: session already uses claude/opus"),
                                      Wrapped("session already uses claude/opus")}));
  // One frame with a code and no wrapped error, like the sandbox refusal.
  ASSERT_EQ(custom.size(), 1u) << json(custom).dump();
  EXPECT_EQ(custom[0]["code"], "user_required");
  EXPECT_EQ(custom[0]["message"], "Setting a custom base URL requires a signed-in user");
}

TEST_F(SessionSocketTest, ListSessionsFiltersAndReattaches) {
  const std::string mine = LiveSession("alice");
  const std::string open = LiveSession();
  const std::string bobs = LiveSession("bob");
  // Only stored, to show that listing and attaching follow different rules.
  const std::string ended = StoredSession("ended");
  auto alice = Connect("alice");
  auto got = Exchange(*alice, {{"type", "list_sessions"}});
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0]["type"], "sessions_list");
  std::vector<std::string> ids;
  for (const auto& s : got[0]["sessions"]) ids.push_back(s["id"]);
  // Both lists are sorted, so the test checks which sessions are listed and not their order.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want = {mine, open, ended};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want) << "another user's session is neither listed nor attached";
  // Listing has a side effect: the connection is attached to each listed session that is live. A
  // client that reconnects gets its updates back this way without subscribing to each one.
  EXPECT_EQ(handler_->SessionConnections(mine).size(), 1u);
  EXPECT_EQ(handler_->SessionConnections(open).size(), 1u);
  EXPECT_TRUE(handler_->SessionConnections(bobs).empty());
  // The ended session is listed but not attached, as it is not live.
  EXPECT_TRUE(handler_->SessionConnections(ended).empty());
  // The slim record, keys in order, without the fields it leaves out.
  Send(*alice, {{"type", "list_sessions"}});
  auto raw = alice->Read();
  ASSERT_TRUE(raw.ok());
  // Plain nlohmann::json sorts object keys, so the raw text is parsed as ordered_json to see the
  // order in which the keys were sent.
  const auto first = nlohmann::ordered_json::parse(raw->data)["sessions"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys.back(), "options");
  for (const char* absent : {"owner_user_id", "num_turns", "duration_ms", "error_message"}) {
    EXPECT_FALSE(first.contains(absent)) << absent;
  }
  auto api = Connect();
  // Without a user there is no ownership filter: alice's, bob's, the unowned and the ended session
  // make four.
  EXPECT_EQ(Exchange(*api, {{"type", "list_sessions"}}).at(0)["sessions"].size(), 4u);
}

TEST_F(SessionSocketTest, LoadMessagesPaging) {
  const std::string id = AddSession("ended");
  // Sequences run from 1 to 120 without gaps, so each expected page can be worked out by
  // subtraction.
  for (int seq = 1; seq <= 120; ++seq) RZ_ASSERT_OK(store_->SaveMessage(Message(id, seq, "user", "m")));
  auto ws = Connect();
  // The key extra is merged into the request; first and last are the sequence numbers at the two
  // ends of the expected page.
  struct Case {
    json extra;
    std::int64_t want_limit, first, last;
    bool has_more;
  };
  // A page is the newest messages below before_sequence. With no bound and the default limit of 50
  // it is 71 to 120. A limit that is missing, zero, negative, above 1000 or text falls back to 50,
  // while 20.7 is cut to 20. The bound is exclusive: before 37 with limit 10 gives 27 to 36,
  // before 5 gives just 1 to 4 with nothing older left, and a bound of 0 counts as none.
  for (const auto& [extra, want_limit, first, last, has_more] : {
           Case{json::object(), 50, 71, 120, true},
           Case{{{"limit", 0}}, 50, 71, 120, true},
           Case{{{"limit", -3}}, 50, 71, 120, true},
           Case{{{"limit", 1001}}, 50, 71, 120, true},
           Case{{{"limit", 5000}}, 50, 71, 120, true},
           Case{{{"limit", "20"}}, 50, 71, 120, true},
           Case{{{"limit", 20.7}}, 20, 101, 120, true},
           Case{{{"limit", 1000}}, 1000, 1, 120, false},
           Case{{{"limit", 10}, {"before_sequence", 37}}, 10, 27, 36, true},
           Case{{{"limit", 10}, {"before_sequence", 5}}, 10, 1, 4, false},
           Case{{{"limit", 10}, {"before_sequence", 0}}, 10, 111, 120, true},
       }) {
    json request = {{"type", "load_messages"}, {"session_id", id}};
    request.update(extra);
    auto got = Exchange(*ws, request);
    ASSERT_EQ(got.size(), 1u) << request.dump();
    const json& page = got[0];
    ASSERT_EQ(page["type"], "messages_loaded") << page.dump();
    EXPECT_EQ(page["limit"], want_limit) << request.dump();
    // The total covers the whole session, whatever the page.
    EXPECT_EQ(page["total_count"], 120);
    EXPECT_EQ(page["has_more"], has_more) << request.dump();
    // The count is what the page holds and not the limit: for limit 1000 it is 120 - 1 + 1 = 120.
    EXPECT_EQ(page["count"], last - first + 1) << request.dump();
    // The offset field returns the before_sequence that was asked for, or 0 when there was none.
    EXPECT_EQ(page["offset"], request.value("before_sequence", 0));
    // Fatal, because front() and back() must not be called on an empty array.
    ASSERT_FALSE(page["messages"].empty());
    // Within a page the messages run from oldest to newest, although the page is chosen from the
    // newest end.
    EXPECT_EQ(page["messages"].front()["sequence"], first) << request.dump();
    EXPECT_EQ(page["messages"].back()["sequence"], last) << request.dump();
  }
  // The session id: missing or not text, then not a UUID; both written and returned.
  EXPECT_EQ(Exchange(*ws, {{"type", "load_messages"}, {"session_id", 4}}),
            (std::vector<json>{ErrorFrame("missing or invalid session_id"), Wrapped("missing or invalid session_id")}));
  EXPECT_EQ(Exchange(*ws, {{"type", "load_messages"}, {"session_id", "nope"}}),
            (std::vector<json>{ErrorFrame("invalid session ID format"), Wrapped("invalid session ID format")}));
}

TEST_F(SessionSocketTest, SubscribeToStoredAndUnknownSessions) {
  auto ws = Connect();
  // The row claims to be working, but no live session stands behind it.
  const std::string stale = StoredSession("processing");
  const std::string errored = StoredSession("error");
  const std::string unknown = base::NewUUID();
  struct Case {
    std::string id, status;
  };
  // The reported status is corrected for what is not live: a stored "processing" becomes "idle",
  // while "error" is kept. An unknown id is accepted and reported as idle, because this connection
  // has no user and so no ownership check looks for the row.
  for (const auto& [id, status] : {Case{stale, "idle"}, Case{errored, "error"}, Case{unknown, "idle"}}) {
    auto got = Exchange(*ws, {{"type", "subscribe_session"}, {"session_id", id}});
    ASSERT_EQ(got.size(), 3u) << json(got).dump();
    EXPECT_EQ(got[0]["status"], "subscribed_database");
    EXPECT_EQ(got[0]["message"], "Successfully subscribed to session " + id +
                                     ". This session is not currently active, but you will receive updates if it "
                                     "becomes active.");
    // The empty list is sent on purpose: it tells a client that any question it still shows is no
    // longer open.
    EXPECT_EQ(got[1], (json{{"type", "user_questions_sync"}, {"session_id", id}, {"question_ids", json::array()}}));
    EXPECT_EQ(got[2], (json{{"type", "session_updated"}, {"session_id", id}, {"status", status}}));
  }
  // The two texts differ: only the returned error includes the parser's reason.
  EXPECT_EQ(Exchange(*ws, {{"type", "subscribe_session"}, {"session_id", "x"}}),
            (std::vector<json>{ErrorFrame("invalid session ID format"),
                               Wrapped("invalid session ID format: invalid UUID length: 1")}));
}

TEST_F(SessionSocketTest, SubscribeToALiveSessionResyncsQuestionsAndAgents) {
  const std::string id = LiveSession();
  const std::string quiet = LiveSession();
  // Only one of the two sessions has an open question and a running agent, so the same connection
  // can show both outcomes.
  handler_->SetPendingQuestionsSource([&](const std::shared_ptr<AgentSession>& s) {
    std::vector<base::json::Value> out;
    if (s->GetID() == id) {
      out.push_back({{"type", "user_question"}, {"session_id", id}, {"question_id", "q1"}, {"question", "Which?"}});
    }
    return out;
  });
  handler_->SetSubagentLister([&](const std::string& sid) {
    return sid == id ? base::json::Value::array({{{"agent_id", "a1"}}}) : base::json::Value::array();
  });
  auto ws = Connect();
  auto got = Exchange(*ws, {{"type", "subscribe_session"}, {"session_id", id}});
  // The order matters to a client: confirmation, session state, the ids of the open questions, the
  // questions themselves, then the agents.
  ASSERT_EQ(got.size(), 5u) << json(got).dump();
  EXPECT_EQ(got[0]["status"], "subscribed");
  EXPECT_EQ(got[1]["type"], "session_updated");
  EXPECT_EQ(got[1]["session"]["id"], id);
  EXPECT_EQ(got[2], (json{{"type", "user_questions_sync"}, {"session_id", id}, {"question_ids", {"q1"}}}));
  EXPECT_EQ(got[3]["question_id"], "q1");
  EXPECT_EQ(got[4], (json{{"type", "background_agents_list"}, {"session_id", id}, {"agents", {{{"agent_id", "a1"}}}}}));
  EXPECT_EQ(handler_->SessionConnections(id).size(), 1u);
  // No agents: nothing on subscribe, null on request.
  auto other = Exchange(*ws, {{"type", "subscribe_session"}, {"session_id", quiet}});
  // The sync is the last frame, so neither a question nor an agent list follows it for the quiet
  // session.
  EXPECT_EQ(other.back()["type"], "user_questions_sync");
  // An explicit request is always answered, and the lister's empty array goes out as null.
  EXPECT_EQ(Exchange(*ws, {{"type", "list_background_agents"}, {"session_id", quiet}}),
            One({{"type", "background_agents_list"}, {"session_id", quiet}, {"agents", nullptr}}));
}

TEST_F(SessionSocketTest, BulkActionsRespectOwnership) {
  const std::string mine = LiveSession("alice", "p1");
  const std::string open = LiveSession(std::nullopt, "p2");
  // In the same project as alice's session, so the project filter alone would not spare it.
  const std::string bobs = LiveSession("bob", "p1");
  const std::string bobs_stored = StoredSession("ended", "bob");
  auto alice = Connect("alice");
  // The count is 1 although p1 has two live sessions, because bob's is passed over silently and
  // not reported as an error.
  EXPECT_EQ(Exchange(*alice, {{"type", "kill_all_agents"}, {"project_id", "p1"}}),
            One({{"type", "kill_all_agents_response"}, {"count", 1},
                               {"message", "Killed 1 agent sessions for project p1"}}));
  EXPECT_FALSE(Live(mine));
  EXPECT_TRUE(Live(bobs) && Live(open));
  EXPECT_TRUE(Stored(mine)) << "killed sessions stay stored";

  // An empty project id means no project filter. The 2 are alice's session, by now only stored,
  // and the unowned one, which is still live and is removed from both places.
  EXPECT_EQ(Exchange(*alice, {{"type", "delete_all_sessions"}, {"project_id", ""}}),
            One({{"type", "all_sessions_deleted"}, {"count", 2}}));
  EXPECT_FALSE(Stored(mine) || Stored(open) || Live(open));
  EXPECT_TRUE(Live(bobs) && Stored(bobs) && Stored(bobs_stored)) << "another user's sessions stay";

  // A project id of the wrong type fails the whole message instead of being read as "no filter",
  // which would have reached every project. Only the endpoint's error is written.
  EXPECT_EQ(Exchange(*alice, {{"type", "kill_all_agents"}, {"project_id", 5}}),
            One(Wrapped("failed to parse kill_all_agents message: json: cannot unmarshal number into "
                                      "Go struct field KillAllAgentsMessage.project_id of type string")));
  // Without a user every session is reached.
  auto api = Connect();
  // Bob's session is the only live one left, hence 1. Without a project the message leaves out the
  // "for project" part.
  EXPECT_EQ(Exchange(*api, {{"type", "kill_all_agents"}}),
            One({{"type", "kill_all_agents_response"}, {"count", 1}, {"message", "Killed 1 agent sessions"}}));
  // The two are bob's killed session, whose row was kept, and his stored one.
  EXPECT_EQ(Exchange(*api, {{"type", "delete_all_sessions"}}),
            One({{"type", "all_sessions_deleted"}, {"count", 2}}));
  EXPECT_FALSE(Stored(bobs) || Stored(bobs_stored));
}

TEST_F(SessionSocketTest, SessionSkills) {
  database::Skill approved;
  approved.Name = "review";
  approved.Description = "Reviews code";
  approved.Scope = "personal";
  approved.Status = "approved";
  // The skill's ID is not set above; the test uses the one it has after saving.
  RZ_ASSERT_OK(repo_->Skill.SaveSkill(approved));
  database::Skill pending;
  pending.Name = "pending-one";
  pending.Scope = "personal";
  pending.Status = "pending";
  RZ_ASSERT_OK(repo_->Skill.SaveSkill(pending));

  const std::string id = LiveSession();
  auto ws = Connect();
  // Builds the expected reply. Without ids the skill_ids key is absent, as for a request that
  // changed nothing; an empty array is a different answer and means that the last skill was
  // removed.
  auto updated = [&](std::string_view action, const std::string& skill, std::optional<json> ids) {
    json v = {{"type", "session_skills_updated"}, {"session_id", id}, {"action", action}, {"skill_id", skill}};
    if (ids) v["skill_ids"] = *ids;
    return One(v);
  };
  auto call = [&](std::string_view type, const std::string& skill) {
    return Exchange(*ws, {{"type", type}, {"session_id", id}, {"skill_id", skill}});
  };
  // Reads the skills from the database row and not from the live session, so it shows that a
  // change was saved.
  auto stored_skills = [&] {
    auto row = store_->GetSession(id);
    auto options = UnmarshalStoredOptions(row->OptionsJSON, nullptr);
    return options->EnabledSkillIDs.value_or(std::vector<std::string>{});
  };

  // Adding does not check approval: the id is stored as given, and approval counts only when the
  // skills are listed. The braces in json{"pending-one"} make an array of one, not a string.
  EXPECT_EQ(call("add_session_skill", "pending-one"), updated("added", "pending-one", json{"pending-one"}));
  EXPECT_EQ(Exchange(*ws, {{"type", "list_session_skills"}, {"session_id", id}}),
            One({{"type", "session_skills_list"}, {"session_id", id}, {"skills", nullptr}}))
      << "an unapproved skill is not listed";
  EXPECT_EQ(call("add_session_skill", approved.ID), updated("added", approved.ID, json{"pending-one", approved.ID}));
  // Adding an id that is already there changes nothing, so the reply carries no list.
  EXPECT_EQ(call("add_session_skill", approved.ID), updated("already_enabled", approved.ID, std::nullopt));
  // Duplicates are judged by the text sent. The name "review" means the same skill as approved.ID
  // but is a different string, so it is added as a third entry.
  EXPECT_EQ(call("add_session_skill", "review"), updated("added", "review", json{"pending-one", approved.ID, "review"}));
  EXPECT_EQ(stored_skills(), (std::vector<std::string>{"pending-one", approved.ID, "review"}));
  auto listed = Exchange(*ws, {{"type", "list_session_skills"}, {"session_id", id}});
  // Two enabled entries lead to the same skill, and it is listed once for each. The unapproved
  // first entry is left out.
  EXPECT_EQ(listed.at(0)["skills"],
            (json{{{"id", approved.ID}, {"name", "review"}, {"description", "Reviews code"}},
                  {{"id", approved.ID}, {"name", "review"}, {"description", "Reviews code"}}}))
      << "found by id and by name, in the list's order";

  EXPECT_EQ(call("remove_session_skill", "nope"), updated("not_found", "nope", std::nullopt));
  EXPECT_EQ(call("remove_session_skill", "pending-one"), updated("removed", "pending-one", json{approved.ID, "review"}));
  EXPECT_EQ(call("remove_session_skill", approved.ID), updated("removed", approved.ID, json{"review"}));
  // Removing the last entry answers with an empty array and not with null, unlike the listing of
  // no skills.
  EXPECT_EQ(call("remove_session_skill", "review"), updated("removed", "review", json::array()));
  EXPECT_TRUE(stored_skills().empty());

  // The keys are checked by the handler: only the endpoint's error follows.
  EXPECT_EQ(Exchange(*ws, {{"type", "add_session_skill"}, {"session_id", 12}, {"skill_id", "x"}}),
            One(Wrapped("missing session_id")));
  EXPECT_EQ(Exchange(*ws, {{"type", "add_session_skill"}, {"session_id", id}}),
            One(Wrapped("missing skill_id")));
  const std::string gone = StoredSession("ended");
  // The row exists, yet the skills of a session that is not live cannot be listed.
  EXPECT_EQ(Exchange(*ws, {{"type", "list_session_skills"}, {"session_id", gone}}),
            One(Wrapped("session not found: " + gone)));
}

// Each add reads the list, checks it and writes it back. If two adds overlapped in those steps,
// both could find "s" missing and append it.
TEST_F(SessionSocketTest, ConcurrentAddsListASkillOnce) {
  const std::string id = LiveSession();
  std::vector<std::shared_ptr<pws::Conn>> conns = {Connect(), Connect(), Connect()};
  std::vector<std::thread> threads;
  for (auto& c : conns) {
    // The connection is captured by value so that each thread holds its own reference. Exchange
    // waits for the pong, so once the threads are joined all three adds have been handled.
    threads.emplace_back([&, c] { Exchange(*c, {{"type", "add_session_skill"}, {"session_id", id}, {"skill_id", "s"}}); });
  }
  for (auto& t : threads) t.join();
  auto record = manager_->GetSessionRecord(id);
  EXPECT_EQ(record->Options.EnabledSkillIDs, std::vector<std::string>{"s"});
}

TEST_F(SessionSocketTest, ProcessListShowsOnlyAccessibleSessions) {
  const std::string mine = LiveSession("alice");
  const std::string bobs = LiveSession("bob");
  auto alice = Connect("alice");
  auto api = Connect();
  // Each connection is attached to one session before the broadcast, and Exchange takes the
  // replies to that out of the way.
  Exchange(*alice, {{"type", "subscribe_session"}, {"session_id", mine}});
  Exchange(*api, {{"type", "subscribe_session"}, {"session_id", bobs}});
  // Two of the three processes belong to bob's session, one of them a terminal, so the filter has
  // to go by session and not by process type.
  const json data = {{"processes", {{{"session_id", mine}, {"process_type", "agent_session"}},
                                    {{"session_id", bobs}, {"process_type", "agent_session"}},
                                    {{"session_id", bobs}, {"process_type", "terminal_session"}}}},
                     {"timestamp", "t"},
                     {"count", 3},
                     {"has_changes", true}};
  handler_->BroadcastProcessesUpdate(data);
  json to_alice = ReadUntil(*alice, "processes_update").back();
  // The count is recomputed for the filtered list, from 3 down to 1, and not copied from the
  // broadcast.
  EXPECT_EQ(to_alice["data"]["count"], 1);
  ASSERT_EQ(to_alice["data"]["processes"].size(), 1u);
  EXPECT_EQ(to_alice["data"]["processes"][0]["session_id"], mine);
  // A connection without a user gets the data unchanged, including the processes of bob's session.
  EXPECT_EQ(ReadUntil(*api, "processes_update").back()["data"], data);
}

TEST_F(SessionSocketTest, FilteredBroadcastReachesOnlyAdmittedUsersOnce) {
  const std::string mine = LiveSession("alice");
  const std::string other = LiveSession("alice");
  const std::string bobs = LiveSession("bob");
  auto alice = Connect("alice");
  auto bob = Connect("bob");
  auto api = Connect();
  // Alice's connection is attached to two sessions and still gets one copy.
  Exchange(*alice, {{"type", "subscribe_session"}, {"session_id", mine}});
  Exchange(*alice, {{"type", "subscribe_session"}, {"session_id", other}});
  Exchange(*bob, {{"type", "subscribe_session"}, {"session_id", bobs}});
  Exchange(*api, {{"type", "subscribe_session"}, {"session_id", bobs}});

  std::vector<std::optional<std::string>> asked;
  // The callback decides for each connection by its username; an API-key connection is passed as
  // an empty optional, which does not equal "alice".
  handler_->BroadcastToConnectionsWhere(json{{"type", "secret"}}, [&](const std::optional<std::string>& user) {
    asked.push_back(user);
    return user == std::optional<std::string>("alice");
  });
  // There are four subscriptions but three connections, since alice's is attached twice. The
  // decisions are made before the broadcast returns, so they can be counted at once.
  EXPECT_EQ(asked.size(), 3u) << "one decision per distinct connection";
  EXPECT_EQ(ReadUntil(*alice, "secret").back()["type"], "secret");
  // A frame that must not come cannot be waited for, so a second broadcast admitted for everyone
  // marks the point up to which each client reads.
  handler_->BroadcastToConnectionsWhere(json{{"type", "marker"}}, [](const std::optional<std::string>&) { return true; });
  EXPECT_EQ(ReadUntil(*alice, "marker").size(), 1u) << "no second copy before the marker";
  // Any copy sent to bob or to the API-key connection would have arrived before the marker.
  for (pws::Conn* c : {bob.get(), api.get()}) {
    for (const json& m : ReadUntil(*c, "marker")) EXPECT_NE(m["type"], "secret");
  }
}

TEST_F(SessionSocketTest, ProjectSubscriptionsCheckOwnershipAndWatchTheStoredPath) {
  const std::string bobs = LiveSession("bob");
  auto alice = Connect("alice");
  // Both directions are checked: a user may not remove a watch through somebody else's session
  // either.
  for (const char* type : {"subscribe_project", "unsubscribe_project"}) {
    auto got = Exchange(*alice, {{"type", type}, {"session_id", bobs}, {"project_id", "p"}, {"working_dir", workdir_}});
    ASSERT_FALSE(got.empty()) << type;
    EXPECT_EQ(got.front(), (json{{"type", "error"}, {"message", "access denied: you do not own this session"}})) << type;
    for (const json& frame : got) EXPECT_NE(frame["type"], "project_subscribed") << type;
  }
  // No value, and not zero, means that the project has no watcher at all, so the refused requests
  // did not start one.
  EXPECT_FALSE(handler_->ProjectWatcherMgr().SubscriberCount("p").has_value());

  // A stored project is watched at its own path, whatever folder the message names.
  const std::filesystem::path project = home_.path() / "project";
  std::filesystem::create_directories(project);
  // The repository needs a commit so that its branch exists; an empty one will do. The init has to
  // run before the commit.
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q", "-b", "main"},
                                        std::vector<std::string>{"commit", "-q", "--allow-empty", "-m", "init"}}) {
    // Options for git itself go before the subcommand. The identity is given on the command line,
    // so the commit does not depend on the machine's git configuration.
    std::vector<std::string> all = {"-C", project.string(), "-c", "user.name=t", "-c", "user.email=t@t"};
    all.insert(all.end(), args.begin(), args.end());
    auto run = base::RunCapture(base::Background(), {.path = "git", .args = all});
    // The first check covers starting git, the second its exit status.
    ASSERT_TRUE(run.ok() && run->Check().ok());
  }
  database::Project stored;
  stored.ID = "p";
  stored.Name = "p";
  // Differs from workdir_, which the message below names, so the test can tell which of the two
  // folders is watched.
  stored.Path = project.string();
  stored.IsActive = true;
  RZ_ASSERT_OK(repo_->Project.CreateProject(stored));
  const std::string mine = LiveSession("alice");
  auto got = Exchange(*alice, {{"type", "subscribe_project"}, {"session_id", mine}, {"project_id", "p"},
                               {"working_dir", workdir_}});
  // The confirmation is followed by a first status, so a client does not have to wait for a change
  // in the folder.
  ASSERT_EQ(got.size(), 2u) << json(got).dump();
  EXPECT_EQ(got[0]["type"], "project_subscribed");
  // The reported folder has its symbolic links resolved, whereas the watcher keeps the path as
  // stored. On a system whose temporary folder is a link the two differ.
  EXPECT_EQ(got[1]["status"]["working_directory"], std::filesystem::canonical(project).string());
  EXPECT_EQ(handler_->ProjectWatcherMgr().WatchedFolder("p"), project.string());
  Exchange(*alice, {{"type", "unsubscribe_project"}, {"session_id", mine}, {"project_id", "p"}});
  // Alice was the only subscriber, so leaving removes the project's entry instead of keeping it
  // with a count of zero.
  EXPECT_FALSE(handler_->ProjectWatcherMgr().SubscriberCount("p").has_value());
}

}  // namespace
}  // namespace rezaza::server::agents
