// The permission forwarder: questions reach the session's real WebSocket clients as
// permission_request, "AskUserQuestion" goes to the question flow, and what can no longer
// be asked is denied.
#include "agentsocket/permission_forwarder.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "stream_test_support.h"

namespace rezaza::server::agents {
namespace {

using namespace std::chrono_literals;
using platform::testing::WaitUntil;
using Json = nlohmann::ordered_json;
using testing::kStreamSession;

const std::string kSession(kStreamSession);

// A queued question with its answer slot, registered as pending as the permission
// callback does.
std::shared_ptr<PermissionRequest> Ask(AgentSession& s, std::string id, std::string tool, Json input) {
  auto req = std::make_shared<PermissionRequest>(
      PermissionRequest{.RequestID = std::move(id), .ToolName = std::move(tool), .Input = std::move(input),
                        .ResponseChan = std::make_shared<base::Channel<PermissionResponse>>(kPermissionAnswerSlots)});
  {
    std::lock_guard lock(s.perm_mu);
    s.pending_permissions[req->RequestID] = req->ResponseChan;
  }
  EXPECT_TRUE(s.permission_req_chan->Send(req));
  return req;
}

std::string Denial(const PermissionRequest& req) {
  auto got = req.ResponseChan->ReceiveFor(5s);
  if (!got.ok()) return "<no answer>";
  return got->Approved ? "<approved>" : got->DenyMessage;
}

class ForwarderTest : public testing::StreamSocketTest {
 protected:
  void StartForwarders(ForwarderHooks hooks) {
    hooks.tick = 100ms;
    hooks.ask_user_question = [this](const std::shared_ptr<AgentSession>&, const std::shared_ptr<PermissionRequest>& r) {
      asked_.push_back(r->RequestID);
    };
    forwarders_ = PermissionForwarders::InstallOn(*handler_, nullptr, std::move(hooks));
  }
  void TearDown() override {
    if (forwarders_) forwarders_->Close();
  }

  std::vector<std::string> asked_;  // written by the forwarder's task only
  std::unique_ptr<PermissionForwarders> forwarders_;
};

TEST_F(ForwarderTest, QuestionReachesTheConnectionAndAskUserQuestionGoesToTheQuestionFlow) {
  StartForwarders({});
  auto s = engine_.Add(kSession);
  auto ws = Attach();
  ASSERT_TRUE(WaitUntil([&] { return forwarders_->RunningForTesting() == 1; }));
  auto question = Ask(*s, "q-1", "AskUserQuestion", Json{{"questions", Json::array()}});
  auto bash = Ask(*s, "req-1", "Bash", Json{{"command", "make test"}});
  EXPECT_EQ(ReadMessage(*ws), (Json{{"type", "permission_request"}, {"session_id", kSession}, {"permission_id", "req-1"},
                                    {"tool", "Bash"}, {"action", "use_tool"}, {"details", {{"command", "make test"}}},
                                    {"description", "Execute command: make test"}}));
  ExpectNothingMore(*ws);  // the question went elsewhere
  EXPECT_EQ(asked_, std::vector<std::string>{"q-1"});
  EXPECT_EQ(bash->ResponseChan->Len(), 0u);  // the answer comes from the user
}

TEST_F(ForwarderTest, SocketGoneDeniesAtOnceAndTheNextTickEndsTheForwarder) {
  StartForwarders({});
  auto s = engine_.Add(kSession);
  auto ws = Attach();
  ASSERT_TRUE(WaitUntil([&] { return forwarders_->RunningForTesting() == 1; }));
  // Pending before the drop, and not answered.
  auto waiting = Ask(*s, "req-1", "Write", Json{{"file_path", "/a"}});
  EXPECT_EQ(ReadMessage(*ws)["permission_id"], "req-1");
  s->SetWebSocketConnected(false);  // as a dropped socket leaves it, before the next tick
  auto late = Ask(*s, "req-2", "Bash", Json{{"command", "ls"}});
  EXPECT_EQ(Denial(*late), "WebSocket connection lost");
  ASSERT_TRUE(WaitUntil([&] { return forwarders_->RunningForTesting() == 0; }, 2000ms));
  EXPECT_EQ(Denial(*waiting), "WebSocket connection lost");
  std::lock_guard lock(s->perm_mu);
  EXPECT_TRUE(s->pending_permissions.empty());
  // The mark is cleared, so the next registration starts a new forwarder.
  EXPECT_TRUE(s->StartPermissionForwarder());
}

TEST_F(ForwarderTest, AFailedWriteDeniesWithTheWebSocketErrorAndEnds) {
  StartForwarders({.write = [](const std::string&, const base::json::Value&) { return false; }});
  auto s = engine_.Add(kSession);
  auto ws = Attach();
  ASSERT_TRUE(WaitUntil([&] { return forwarders_->RunningForTesting() == 1; }));
  auto other = std::make_shared<base::Channel<PermissionResponse>>(kPermissionAnswerSlots);
  {
    std::lock_guard lock(s->perm_mu);
    s->pending_permissions["older"] = other;
  }
  auto req = Ask(*s, "req-1", "Bash", Json{{"command", "ls"}});
  EXPECT_EQ(Denial(*req), "Failed to send permission request to frontend (WebSocket error)");
  auto older = other->ReceiveFor(5s);
  ASSERT_TRUE(older.ok());
  EXPECT_EQ(older->DenyMessage, "WebSocket connection lost");
  EXPECT_FALSE(s->IsWebSocketConnected());
  ASSERT_TRUE(WaitUntil([&] { return forwarders_->RunningForTesting() == 0; }));
}

TEST_F(ForwarderTest, SessionEndDeniesButAnInterruptionsNewContextKeepsItRunning) {
  auto s = engine_.Add(kSession);
  std::mutex ctx_mu;
  base::ContextPtr current = s->ctx;
  StartForwarders({.session_context = [&](const AgentSession&) {
    std::lock_guard lock(ctx_mu);
    return current;
  }});
  auto ws = Attach();
  ASSERT_TRUE(WaitUntil([&] { return forwarders_->RunningForTesting() == 1; }));

  // An interruption: the old context ends, a new one takes its place.
  auto [renewed, cancel_renewed] = base::WithCancel(base::Background());
  {
    std::lock_guard lock(ctx_mu);
    current = renewed;
  }
  s->cancel();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(forwarders_->RunningForTesting(), 1u);
  Ask(*s, "req-1", "Bash", Json{{"command", "ls"}});
  EXPECT_EQ(ReadMessage(*ws)["permission_id"], "req-1");

  // The session ends: its pending questions are denied.
  cancel_renewed();
  ASSERT_TRUE(WaitUntil([&] { return forwarders_->RunningForTesting() == 0; }));
  std::lock_guard lock(s->perm_mu);
  EXPECT_TRUE(s->pending_permissions.empty());
}

TEST_F(ForwarderTest, ClosedQueueEndsWithoutDenying) {
  StartForwarders({});
  auto s = engine_.Add(kSession);
  auto ws = Attach();
  ASSERT_TRUE(WaitUntil([&] { return forwarders_->RunningForTesting() == 1; }));
  auto slot = std::make_shared<base::Channel<PermissionResponse>>(kPermissionAnswerSlots);
  {
    std::lock_guard lock(s->perm_mu);
    s->pending_permissions["kept"] = slot;
  }
  s->permission_req_chan->Close();
  ASSERT_TRUE(WaitUntil([&] { return forwarders_->RunningForTesting() == 0; }));
  EXPECT_EQ(slot->Len(), 0u);
}

}  // namespace
}  // namespace rezaza::server::agents
