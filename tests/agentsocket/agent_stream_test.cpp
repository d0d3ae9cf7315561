// Streaming a session to real WebSocket clients on loopback: the order of tool-use events
// and messages on each connection, the sender rule, buffering without connections, the
// streaming task's count, per-connection authors, and a stalled client dropped without
// holding up the others.
#include "agentsocket/agent_stream.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentsocket/replay_buffer.h"
#include "base/channel.h"
#include "stream_test_support.h"
#include "testing/status_matchers.h"

namespace rezaza::server::agents {
namespace {

using namespace std::chrono_literals;
using platform::testing::WaitUntil;
namespace types = sdk::claude::types;
using Json = nlohmann::ordered_json;
const std::string kAgentStreamSession(testing::kStreamSession);

types::MessagePtr AssistantWithTools(std::string text) {
  auto t = std::make_shared<types::TextBlock>();
  t->Type = "text";
  t->Text = std::move(text);
  auto read = std::make_shared<types::ToolUseBlock>();
  read->Type = "tool_use";
  read->ID = "toolu_1";
  read->Name = "Read";
  read->Input = Json{{"file_path", "/src/a.cpp"}};
  auto bash = std::make_shared<types::ToolUseBlock>();
  bash->Type = "tool_use";
  bash->ID = "toolu_2";
  bash->Name = "Bash";
  bash->Input = Json{{"command", "ls"}};
  auto m = std::make_shared<types::AssistantMessage>();
  m->Type = "assistant";
  m->Model = "claude-sonnet";
  m->Content = {t, read, bash};
  return m;
}

types::MessagePtr AssistantText(std::string text) {
  auto t = std::make_shared<types::TextBlock>();
  t->Type = "text";
  t->Text = std::move(text);
  auto m = std::make_shared<types::AssistantMessage>();
  m->Type = "assistant";
  m->Content = {t};
  return m;
}

types::MessagePtr UserText(std::string text) {
  auto t = std::make_shared<types::TextBlock>();
  t->Type = "text";
  t->Text = std::move(text);
  auto m = std::make_shared<types::UserMessage>();
  m->Type = "user";
  m->Content = types::ContentBlocks{t};
  return m;
}

types::MessagePtr ToolResultOnly(bool with_image) {
  auto r = std::make_shared<types::ToolResultBlock>();
  r->Type = "tool_result";
  r->ToolUseID = "toolu_1";
  r->Content = with_image ? Json::array({{{"type", "image"}, {"source", {{"data", "iVBOR"}}}}}) : Json("done");
  auto m = std::make_shared<types::UserMessage>();
  m->Type = "user";
  m->Content = types::ContentBlocks{r};
  return m;
}

types::MessagePtr Result(bool is_error, std::optional<std::string> text = std::nullopt) {
  auto r = std::make_shared<types::ResultMessage>();
  r->Type = "result";
  r->IsError = is_error;
  r->Result = std::move(text);
  r->NumTurns = 1;
  return r;
}

class AgentStreamTest : public testing::StreamSocketTest {};

TEST_F(AgentStreamTest, ToolUseEventsComeBeforeTheMessageOnEveryConnection) {
  engine_.Add(kAgentStreamSession);
  auto a = Attach();
  auto b = Attach();
  streamer_->broadcastToSession(AssistantWithTools("looking"), nullptr, {}, kAgentStreamSession);
  std::vector<Json> ids;
  for (auto* ws : {a.get(), b.get()}) {
    Json first = ReadMessage(*ws);
    Json second = ReadMessage(*ws);
    Json message = ReadMessage(*ws);
    EXPECT_EQ(first, (Json{{"type", "agent_tool_use"}, {"session_id", kAgentStreamSession}, {"tool", "Read"},
                           {"parameters", {{"file_path", "/src/a.cpp"}}}}));
    EXPECT_EQ(second["tool"], "Bash");
    EXPECT_EQ(message["type"], "agent_message");
    EXPECT_EQ(message["role"], "assistant");
    EXPECT_EQ(message["model_name"], "claude-sonnet");
    EXPECT_EQ(message["content"]["text"], Json::array({"looking"}));
    EXPECT_TRUE(message["content"]["thinking"].is_null());
    EXPECT_EQ(message["content"]["tools"].size(), 2u);
    ids.push_back(message["id"]);
  }
  EXPECT_EQ(ids[0], ids[1]) << "built once, the same bytes to both";
  // The hub has each event once, however many connections there are.
  const auto events = hub_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "agent_tool_use");
  EXPECT_EQ(events[1]["data"]["tool"], "Bash");
}

TEST_F(AgentStreamTest, SenderRule) {
  engine_.Add(kAgentStreamSession);
  auto sender_ws = Attach();
  auto other_ws = Attach();
  const auto conns = handler_->SessionConnections(kAgentStreamSession);
  ASSERT_EQ(conns.size(), 2u);
  const AgentConnPtr sender = conns[0];

  // The user's own text reaches the other connection only.
  streamer_->broadcastToSession(UserText("hello"), sender, {"u-1", "alice"}, kAgentStreamSession);
  Json got = ReadMessage(*other_ws);
  EXPECT_EQ(got["role"], "user");
  EXPECT_EQ(got["content"]["content"], "hello");
  EXPECT_EQ(got["user_id"], "u-1");
  EXPECT_EQ(got["username"], "alice");
  // A tool result without an image is shown to nobody; one with an image to all,
  // the sender too.
  streamer_->broadcastToSession(ToolResultOnly(false), sender, {}, kAgentStreamSession);
  streamer_->broadcastToSession(ToolResultOnly(true), sender, {}, kAgentStreamSession);
  for (auto* ws : {sender_ws.get(), other_ws.get()}) {
    Json image = ReadMessage(*ws);
    EXPECT_EQ(image["content"]["tool_results"][0]["image_preview"]["type"], "image") << image;
  }
  ExpectNothingMore(*sender_ws);
  ExpectNothingMore(*other_ws);

  // With only the sender attached nothing is sent, and nothing is buffered either.
  other_ws->Close();
  ASSERT_TRUE(WaitUntil([&] { return handler_->SessionConnections(kAgentStreamSession).size() == 1; }));
  streamer_->broadcastToSession(UserText("alone"), sender, {}, kAgentStreamSession);
  ExpectNothingMore(*sender_ws);
  EXPECT_EQ(handler_->getOrCreateBuffer(kAgentStreamSession)->Size(), 0u);
}

TEST_F(AgentStreamTest, ErrorResultGoesAsAgentError) {
  engine_.Add(kAgentStreamSession);
  auto ws = Attach();
  streamer_->broadcastToSession(Result(true), nullptr, {}, kAgentStreamSession);
  Json got = ReadMessage(*ws);
  EXPECT_EQ(got["type"], "agent_error");
  EXPECT_EQ(got["role"], "result");
  EXPECT_EQ(got["content"]["error"], "An error occurred during agent execution");
}

TEST_F(AgentStreamTest, WithoutConnectionsMessagesAreBufferedAndBuiltAtReplay) {
  auto s = engine_.Add(kAgentStreamSession);
  s->GitBranch = "feature-x";
  streamer_->broadcastToSession(AssistantText("while away"), nullptr, {}, kAgentStreamSession);
  streamer_->broadcastToAllConnections(Json{{"type", "loop_iteration"}, {"iteration", 2}}, kAgentStreamSession);
  auto stream_event = std::make_shared<types::StreamEvent>();  // never shown: buffered, dropped at replay
  stream_event->Type = "stream_event";
  streamer_->broadcastToSession(stream_event, nullptr, {}, kAgentStreamSession);
  streamer_->broadcastSessionStateUpdate(s);
  ASSERT_TRUE(WaitUntil([&] { return handler_->getOrCreateBuffer(kAgentStreamSession)->Size() == 4; }));

  std::vector<Json> replayed;
  auto ws = Attach(kAgentStreamSession, "", &replayed);
  ASSERT_EQ(replayed.size(), 3u);
  EXPECT_EQ(replayed[0]["type"], "agent_message");
  EXPECT_EQ(replayed[0]["content"]["text"], Json::array({"while away"}));
  EXPECT_EQ(replayed[0]["metadata"]["git_branch"], "feature-x");
  EXPECT_EQ(replayed[0]["model_name"], "claude-configured");
  EXPECT_EQ(replayed[1], (Json{{"type", "loop_iteration"}, {"iteration", 2}}));
  EXPECT_EQ(replayed[2]["type"], "session_updated");
  EXPECT_EQ(handler_->getOrCreateBuffer(kAgentStreamSession)->Size(), 0u);
  ExpectNothingMore(*ws);
}

TEST_F(AgentStreamTest, StreamingTaskCountsItselfAndBroadcastsStateAroundTheTurn) {
  auto s = engine_.Add(kAgentStreamSession);
  auto ws = Attach();
  auto responses = std::make_shared<base::Channel<types::MessagePtr>>(kSessionQueueCapacity);
  std::atomic<bool> ended{false};
  std::thread task([&] {
    streamer_->streamFiberResponses(nullptr, responses, kAgentStreamSession);
    ended = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return s->active_streamer_count.load() == 1; }));
  ASSERT_TRUE(responses->Send(AssistantText("one")));
  ASSERT_TRUE(responses->Send(Result(false)));
  std::vector<Json> frames;
  while (frames.size() < 4) frames.push_back(Read(*ws));
  task.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(s->active_streamer_count.load(), 0);
  std::vector<std::string> messages;
  int updates = 0;
  for (const Json& f : frames) {
    if (f["type"] == "session_updated") {
      ++updates;
      EXPECT_EQ(f["session"]["id"], kAgentStreamSession);
    } else {
      messages.push_back(f["role"].get<std::string>());
    }
  }
  EXPECT_EQ(updates, 2);
  EXPECT_EQ(messages, (std::vector<std::string>{"assistant", "result"}));

  // A new prompt reset the count meanwhile: the old task leaves it at 0 when it ends.
  auto second = std::make_shared<base::Channel<types::MessagePtr>>(kSessionQueueCapacity);
  std::thread old_task([&] { streamer_->streamFiberResponses(nullptr, second, kAgentStreamSession); });
  ASSERT_TRUE(WaitUntil([&] { return s->active_streamer_count.load() == 1; }));
  s->active_streamer_count.store(0);
  second->Close();
  old_task.join();
  EXPECT_EQ(s->active_streamer_count.load(), 0);
}

// The streaming step reads the session's connections once for a batch of messages, but a
// connection that attaches while the batch is built gets the batch's messages after it, and
// one that detaches gets none of them.
TEST_F(AgentStreamTest, ConnectionsThatAttachOrDetachDuringABatchAreSeenAtTheNextMessage) {
  engine_.Add(kAgentStreamSession);
  engine_.Add("elsewhere");
  const struct {
    const char* what;
    bool attaches;  // else the moving connection detaches
  } cases[] = {{"attaches", true}, {"detaches", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stays = Attach();
    auto mover = Attach(c.attaches ? "elsewhere" : kAgentStreamSession);
    const AgentConnPtr mover_conn = handler_->SessionConnections(c.attaches ? "elsewhere" : kAgentStreamSession).back();
    // The first message's AgentOutputTool call moves the connection while the step builds
    // the batch.
    StreamHooks hooks{.analytics_hub = nullptr,
                      .agent_output_tool =
                          [&](const std::string& session_id, const auto&) {
                            if (c.attaches) {
                              handler_->trackSessionConnection(mover_conn, session_id);
                            } else {
                              handler_->untrackSessionConnection(*mover_conn, session_id);
                            }
                          },
                      .outbox = {}};
    SessionStreamer streamer(*handler_, sessions_, hooks);
    auto tool = std::make_shared<types::ToolUseBlock>();
    tool->Type = "tool_use";
    tool->ID = "toolu_1";
    tool->Name = "AgentOutputTool";
    auto first = std::make_shared<types::AssistantMessage>();
    first->Type = "assistant";
    first->Content = {tool};
    auto responses = std::make_shared<base::Channel<types::MessagePtr>>(kSessionQueueCapacity);
    // Queued before the task starts, so that its first step takes all three at once.
    ASSERT_TRUE(responses->Send(first));
    ASSERT_TRUE(responses->Send(AssistantText("second")));
    ASSERT_TRUE(responses->Send(Result(false)));
    std::thread task([&] { streamer.streamFiberResponses(nullptr, responses, kAgentStreamSession); });
    task.join();

    // Before the move the mover is on the session only when it detaches.
    for (auto* ws : {stays.get(), mover.get()}) {
      if (ws == stays.get() || !c.attaches) {
        EXPECT_EQ(ReadMessage(*ws)["type"], "agent_tool_use");
        EXPECT_TRUE(ReadMessage(*ws)["content"]["text"].is_null());
      }
      if (ws == stays.get() || c.attaches) {
        Json second = ReadMessage(*ws);
        EXPECT_EQ(second["session_id"], kAgentStreamSession);
        EXPECT_EQ(second["content"]["text"], Json::array({"second"}));
        EXPECT_EQ(ReadMessage(*ws)["role"], "result");
      }
      ExpectNothingMore(*ws);
    }
    // Off the session before the next case.
    for (const AgentConnPtr& conn : handler_->SessionConnections(kAgentStreamSession)) {
      handler_->untrackSessionConnection(*conn, kAgentStreamSession);
    }
  }
}

TEST_F(AgentStreamTest, AuthorlessUserMessageTakesEachConnectionsUser) {
  engine_.Add(kAgentStreamSession);
  auto alice = Attach(kAgentStreamSession, "alice");
  auto bob = Attach(kAgentStreamSession, "bob");
  auto keyed = Attach();  // signed in with the API key: no user name
  streamer_->broadcastToSession(UserText("from the reader"), nullptr, {}, kAgentStreamSession);
  EXPECT_EQ(ReadMessage(*alice)["username"], "alice");
  Json b = ReadMessage(*bob);
  EXPECT_EQ(b["user_id"], "bob");
  EXPECT_EQ(b["username"], "bob");
  EXPECT_FALSE(ReadMessage(*keyed).contains("username"));
}

// A connection that keeps what it is sent; or whose writes never return until it is closed
// (`stuck`); or whose socket takes only the first frame of a write at once and keeps the
// rest for the next write (`partly`); or whose socket takes every write at once (`at_once`).
class RecordingConn final : public AgentConn {
 public:
  explicit RecordingConn(bool stuck, bool partly = false, bool at_once = false)
      : stuck_(stuck), partly_(partly), at_once_(at_once) {}
  base::Status WriteText(std::string_view frame) override {
    std::unique_lock lock(mu_);
    if (stuck_) {
      cv_.wait(lock, [&] { return released_; });
      return base::Error("use of closed network connection");
    }
    // What a partial write at once left goes out first.
    for (std::string& rest : kept_) written_.push_back(std::move(rest));
    kept_.clear();
    written_.emplace_back(frame);
    cv_.notify_all();
    return base::OkStatus();
  }
  base::Status WriteTexts(std::span<const std::string_view> frames) override {
    if (frames.empty()) {  // sends the rest of a partial write, as a socket does
      std::lock_guard lock(mu_);
      for (std::string& rest : kept_) written_.push_back(std::move(rest));
      kept_.clear();
      cv_.notify_all();
      return base::OkStatus();
    }
    return AgentConn::WriteTexts(frames);
  }
  base::Result<WriteNow> TryWriteTexts(std::span<const std::string_view> frames) override {
    if (at_once_) {
      std::lock_guard lock(mu_);
      written_.insert(written_.end(), frames.begin(), frames.end());
      cv_.notify_all();
      return WriteNow::kWritten;
    }
    if (!partly_ || frames.empty()) return WriteNow::kNotNow;
    std::lock_guard lock(mu_);
    written_.emplace_back(frames[0]);
    for (std::size_t i = 1; i < frames.size(); ++i) kept_.emplace_back(frames[i]);
    return WriteNow::kPartly;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  const std::string& RemoteAddr() const override { return addr_; }
  const void* id() const override { return this; }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return written_.size() >= n; });
  }
  std::vector<std::string> written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  const bool stuck_;
  const bool partly_;
  const bool at_once_;
  std::string addr_ = "127.0.0.1:1";
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> written_;
  std::vector<std::string> kept_;  // the rest of a partial write at once
};

TEST(ConnOutboxTest, FullOutboxFailsOnceAndRefusesMore) {
  auto conn = std::make_shared<RecordingConn>(/*stuck=*/true);
  std::atomic<int> failures{0};
  auto outbox = ConnOutbox::Make(conn, [&](const base::Error& e) {
    ++failures;
    EXPECT_EQ(e.message(), "connection outbox full (4 frames, 1024 bytes)");
    conn->Close();
  }, OutboxLimits{.frames = 4, .bytes = 1024});
  auto frame = std::make_shared<const std::string>("x");
  int accepted = 0;
  for (int i = 0; i < 10 && outbox->Push(frame); ++i) ++accepted;
  // One frame is with the stuck writer, four wait: the sixth overflows.
  EXPECT_GE(accepted, 4);
  EXPECT_LE(accepted, 5);
  EXPECT_TRUE(outbox->failed());
  EXPECT_FALSE(outbox->Push(frame));
  EXPECT_EQ(failures.load(), 1);
  // Too many bytes in one push overflow the same way.
  auto second = ConnOutbox::Make(conn, nullptr, OutboxLimits{.frames = 4, .bytes = 1024});
  EXPECT_FALSE(second->Push(std::make_shared<const std::string>(2000, 'x')));
}

// Frames pushed to a connection whose peer has stopped reading: the first go out at once on
// the pushing thread until the socket is full (the last of them only in part), the rest
// wait for the pool's writer. No Push waits for the peer, and once it reads again it gets
// every frame whole and in order: many frames, or one larger than the socket takes, whose
// rest the pool's writer sends with nothing queued behind it. The frames come one a push, or
// as shared runs (as a batch of messages to many connections does), which the writes take
// apart at their own sizes.
TEST(ConnOutboxTest, PushesPastAFullSocketNeitherWaitNorReorder) {
  struct Case {
    int frames;
    std::size_t size;
    int per_run;  // 0: one frame a push; else frames of one shared run, two runs a push
  };
  // 12.5 MiB of 64 KiB frames; one frame of 14 MiB (under the reader's 16 MiB limit). Both
  // are more than the socket takes and within the outbox's bounds. Runs of 150 frames are
  // longer than one write takes; two runs of 2 are a push the pushing thread writes itself.
  for (const Case c : {Case{200, 64 << 10, 0}, Case{1, 14 << 20, 0}, Case{600, 16 << 10, 150},
                       Case{200, 64 << 10, 2}}) {
    SCOPED_TRACE(::testing::Message() << c.frames << " frames, runs of " << c.per_run);
    const std::string pad(c.size, 'p');
    platform::testing::Notification pushed;
    std::atomic<int> accepted{0};
    std::atomic<int> failures{0};
    platform::testing::TestServer ts;
    ts.router().Get("/ws", platform::websocket::Upgrade([&](platform::http::Ctx&,
                                                            const std::shared_ptr<platform::websocket::Conn>& ws) {
      AgentConnPtr conn = WrapWebSocket(ws);  // the outbox holds it weakly
      auto outbox = ConnOutbox::Make(conn, [&](const base::Error&) { ++failures; });
      std::vector<SharedFrames> runs;
      std::vector<SharedFrame> run;
      for (int i = 0; i < c.frames; ++i) {
        auto frame = std::make_shared<const std::string>(std::to_string(i) + ":" + pad);
        if (c.per_run == 0) {
          if (outbox->Push(frame)) ++accepted;
          continue;
        }
        run.push_back(std::move(frame));
        if (static_cast<int>(run.size()) == c.per_run || i + 1 == c.frames) {
          runs.push_back(std::make_shared<const std::vector<SharedFrame>>(std::move(run)));
          run.clear();
        }
        if (runs.size() == 2 || (i + 1 == c.frames && !runs.empty())) {
          int n = 0;
          for (const SharedFrames& r : runs) n += static_cast<int>(r->size());
          if (outbox->Push(std::span<const SharedFrames>(runs))) accepted += n;
          runs.clear();
        }
      }
      pushed.Notify();
      (void)ws->Read();  // until the client leaves
    }));
    ts.Start();
    RZ_ASSERT_OK_AND_ASSIGN(auto client, platform::websocket::Dial(ts.ws_url("/ws")));
    ASSERT_TRUE(pushed.WaitFor()) << "a Push waited for the peer";
    EXPECT_EQ(accepted.load(), c.frames);
    client->SetReadDeadline(base::DeadlineAfter(std::chrono::seconds(30)));
    for (int i = 0; i < c.frames; ++i) {
      RZ_ASSERT_OK_AND_ASSIGN(auto m, client->Read());
      const std::string head = std::to_string(i) + ":";
      ASSERT_EQ(m.data.substr(0, head.size()), head) << "frame " << i;
      ASSERT_EQ(m.data.size(), head.size() + pad.size()) << "frame " << i;
    }
    EXPECT_EQ(failures.load(), 0);
  }
}

// A batch for many connections starts their writers through one pool task, which starts
// the others before it writes its own: every connection gets the batch whole and in order,
// and one whose writes never return (the first, the middle or the last to be started)
// holds up none of the others. So do connections whose socket took part of a small push at
// once and keeps the rest for the writer.
TEST(ConnOutboxTest, ABatchForManyConnectionsReachesEachAndAStuckOneHoldsUpNone) {
  constexpr int kConnections = 10;
  constexpr int kFrames = 100;  // more than a push the pushing thread writes itself
  std::vector<SharedFrame> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(std::make_shared<const std::string>(std::to_string(i)));
  const SharedFrames run = std::make_shared<const std::vector<SharedFrame>>(frames);
  // Every frame reached connection `c`, in order.
  const auto ExpectEveryFrame = [&](RecordingConn& conn, int c) {
    ASSERT_TRUE(conn.WaitFor(kFrames)) << "connection " << c << " got " << conn.written().size();
    const std::vector<std::string> got = conn.written();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames)) << "connection " << c;
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(got[i], std::to_string(i)) << "connection " << c;
  };
  for (const int stuck : {0, kConnections / 2, kConnections - 1}) {
    SCOPED_TRACE(::testing::Message() << "stuck connection " << stuck);
    std::vector<std::shared_ptr<RecordingConn>> conns;
    std::vector<std::shared_ptr<ConnOutbox>> outboxes;
    ConnOutbox::DrainStarts starts;
    for (int c = 0; c < kConnections; ++c) {
      conns.push_back(std::make_shared<RecordingConn>(c == stuck));
      outboxes.push_back(ConnOutbox::Make(conns.back(), nullptr));
      ASSERT_TRUE(outboxes.back()->Push(std::span<const SharedFrames>(&run, 1), starts));
    }
    ConnOutbox::StartDrains(std::move(starts));
    for (int c = 0; c < kConnections; ++c) {
      if (c != stuck) ExpectEveryFrame(*conns[c], c);
    }
    conns[stuck]->Close();
  }

  // A small push (written at once, in part) and then the batch, both through the starts.
  std::vector<std::shared_ptr<RecordingConn>> conns;
  std::vector<std::shared_ptr<ConnOutbox>> outboxes;
  const SharedFrames small = std::make_shared<const std::vector<SharedFrame>>(frames.begin(), frames.begin() + 3);
  const SharedFrames rest = std::make_shared<const std::vector<SharedFrame>>(frames.begin() + 3, frames.end());
  for (const SharedFrames& push : {small, rest}) {
    ConnOutbox::DrainStarts starts;
    for (int c = 0; c < kConnections; ++c) {
      if (push == small) {
        conns.push_back(std::make_shared<RecordingConn>(false, /*partly=*/true));
        outboxes.push_back(ConnOutbox::Make(conns.back(), nullptr));
      }
      ASSERT_TRUE(outboxes[c]->Push(std::span<const SharedFrames>(&push, 1), starts));
    }
    ConnOutbox::StartDrains(std::move(starts));
  }
  for (int c = 0; c < kConnections; ++c) ExpectEveryFrame(*conns[c], c);
}

class StalledClientTest : public testing::StreamSocketTest {
 protected:
  void SetUp() override { Start(OutboxLimits{.frames = 1024, .bytes = 256 << 10}); }
};

// One batch of more bytes than a connection's outbox holds reaches a connection whose
// socket keeps pace whole: it is pushed in parts, each of which fits (one push of it all
// would overflow the outbox at once). The connection takes every write at once and the
// streaming thread is its only writer (no live session, so no state update is pushed from
// the pool meanwhile), so no part waits for another writer's turn: with a real socket, or a
// second writer, whether that writer keeps pace with the parts is the machine's to decide.
TEST_F(StalledClientTest, ABatchLargerThanAnOutboxGoesOutInParts) {
  auto conn = std::make_shared<RecordingConn>(/*stuck=*/false, /*partly=*/false, /*at_once=*/true);
  handler_->trackSessionConnection(conn, std::string(kAgentStreamSession));
  constexpr int kMessages = 13;  // 13 texts of 20 KiB: more than the outbox's 256 KiB
  auto responses = std::make_shared<base::Channel<types::MessagePtr>>(kMessages + 1);
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(responses->Send(AssistantText(std::string(20 << 10, static_cast<char>('a' + i)))));
  }
  ASSERT_TRUE(responses->Send(Result(false)));
  streamer_->streamFiberResponses(nullptr, responses, kAgentStreamSession);
  std::vector<Json> messages;
  for (const std::string& frame : conn->written()) {
    Json f = Json::parse(frame);
    if (f["type"] == "agent_message") messages.push_back(std::move(f));
  }
  ASSERT_EQ(messages.size(), kMessages + 1u);
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(messages[i]["role"], "assistant") << i;
    EXPECT_EQ(messages[i]["content"]["text"][0].get<std::string>(), std::string(20 << 10, static_cast<char>('a' + i)));
  }
  EXPECT_EQ(messages.back()["role"], "result");
  EXPECT_EQ(handler_->SessionConnections(std::string(kAgentStreamSession)).size(), 1u) << "the connection was dropped";
}

TEST_F(StalledClientTest, StalledClientIsDroppedWithoutHoldingUpTheOthers) {
  engine_.Add(kAgentStreamSession);
  auto stalled = Attach();  // never reads again
  auto reader = Attach();
  constexpr int kMessages = 1000;
  std::atomic<int> received{0};
  std::thread read_all([&] {
    while (received.load() < kMessages) {
      auto msg = reader->Read();
      if (!msg.ok()) return;
      if (Json::parse(msg->data)["type"] == "agent_message") ++received;
    }
  });
  const std::string big(32 << 10, 'y');
  // 32 MiB in all: far more than the stalled client's socket buffers and its 256 KiB
  // outbox hold. The reading client keeps pace, a few messages behind at most, so the
  // stalled one is the only one whose outbox fills.
  for (int i = 0; i < kMessages; ++i) {
    streamer_->broadcastToSession(AssistantText(big), nullptr, {}, kAgentStreamSession);
    ASSERT_TRUE(WaitUntil([&] { return received.load() >= i - 4; })) << "the reading client was held up at " << i;
  }
  read_all.join();
  EXPECT_EQ(received.load(), kMessages) << "the reading client missed messages";
  ASSERT_TRUE(WaitUntil([&] { return handler_->SessionConnections(kAgentStreamSession).size() == 1; }))
      << "the stalled connection is still attached";
  // Its connection was closed: what it can still read ends in an error.
  bool closed = false;
  for (int i = 0; i < kMessages && !closed; ++i) closed = !stalled->Read().ok();
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace rezaza::server::agents
