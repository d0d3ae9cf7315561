// The agent socket over the real session engine: a session manager on a real database file
// in a temporary HOME, the front on a loopback server, and real WebSocket clients. The
// prompt road is a stand-in (PromptingEngine) that answers each prompt the way the engine's
// reader does: a fresh response channel with the turn's messages on it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/crypto.h"
#include "database/repository.h"
#include "platform/server_fixture.h"
#include "platform/websocket/conn.h"
#include "platform/websocket/websocket.h"
#include "sdk/claude/types/content_blocks.h"
#include "sdk/claude/types/messages.h"
#include "agentsocket/agent_handler.h"
#include "engine/agent_session.h"
#include "agentsocket/agent_ws_route.h"
#include "engine/session_engine.h"
#include "engine/session_test_support.h"
#include "server/principal/principal.h"

namespace rezaza::server::agents::testing {

namespace types = sdk::claude::types;

// The real engine with a stand-in prompt road: every prompt is recorded, and the turn
// answers with one assistant text and a result on a fresh response channel.
class PromptingEngine final : public SessionEngine {
 public:
  // The manager is kept by reference and must outlive this object. The real engine is built over
  // the same manager, so the sessions it finds are those that answer() sends responses through.
  PromptingEngine(SessionManager& manager) : manager_(manager), real_(EngineOver(manager)) {}

  // One record serves both kinds of prompt: a text prompt has null content, and a content prompt
  // has empty text.
  struct Prompt {
    std::string session_id, text;
    nlohmann::ordered_json content;
    std::optional<std::string> sender;
  };
  // Returns a copy made under the lock, so a test can inspect it while further prompts come in.
  std::vector<Prompt> prompts() {
    std::lock_guard lock(mu_);
    return prompts_;
  }

  // Only the two prompt methods are played here, and both end in answer(). The turn's messages are
  // already sent when the call returns.
  base::Status SendPrompt(std::string_view id, std::string_view prompt, std::optional<std::string> sender) override {
    return answer({std::string(id), std::string(prompt), nullptr, std::move(sender)});
  }
  // Leaves the text empty, which answer() takes as the sign of a content prompt.
  base::Status SendPromptWithContent(std::string_view id, const base::json::Value& content,
                                     std::optional<std::string> sender) override {
    return answer({std::string(id), "", content, std::move(sender)});
  }

  // From here on calls go to the real engine unchanged, so sessions, records and settings behave
  // as they do without this class. A method added to SessionEngine needs the same forwarding.
  base::Result<std::shared_ptr<AgentSession>> GetSession(std::string_view id) override { return real_->GetSession(id); }
  base::Result<std::shared_ptr<AgentSession>> CreateSession(std::string_view id, const SessionOptions& o) override {
    return real_->CreateSession(id, o);
  }
  base::Status InterruptSession(std::string_view id) override { return real_->InterruptSession(id); }
  base::Status StopLoop(std::string_view id) override { return real_->StopLoop(id); }
  base::Status EndSession(std::string_view id) override { return real_->EndSession(id); }
  base::Status DeleteSession(std::string_view id) override { return real_->DeleteSession(id); }
  base::Result<Session> GetSessionRecord(std::string_view id) override { return real_->GetSessionRecord(id); }
  SessionStorage* Storage() override { return real_->Storage(); }
  base::Status SetSessionOwner(std::string_view id, std::string owner) override {
    return real_->SetSessionOwner(id, std::move(owner));
  }
  base::Result<std::vector<Session>> ListAllSessions(std::string_view filter) override {
    return real_->ListAllSessions(filter);
  }
  std::vector<Session> ListLiveSessions() override { return real_->ListLiveSessions(); }
  std::int64_t EndAllSessions(const std::optional<std::string>& p, const OwnerFilter& f) override {
    return real_->EndAllSessions(p, f);
  }
  base::Result<std::int64_t> DeleteAllSessions(const std::optional<std::string>& p, const OwnerFilter& f) override {
    return real_->DeleteAllSessions(p, f);
  }
  std::optional<std::string> UserID(std::string_view name) override { return real_->UserID(name); }
  base::Result<std::optional<std::string>> ProjectPath(std::string_view id) override { return real_->ProjectPath(id); }
  base::Result<Avatar> GetAvatar(std::int64_t id) override { return real_->GetAvatar(id); }
  std::string SandboxOptOutAction(const SessionOptions& o) override { return real_->SandboxOptOutAction(o); }
  // The caller's callback is handed on as it is, so the real engine decides when the skill list is
  // changed.
  base::Result<SkillListChange> ChangeEnabledSkills(
      std::string_view id, const std::function<bool(std::vector<std::string>&)>& change) override {
    return real_->ChangeEnabledSkills(id, change);
  }
  std::vector<SkillInfo> LoadedSkills(const std::vector<std::string>& ids) override { return real_->LoadedSkills(ids); }
  base::Result<base::json::Value> ChangeSessionModel(std::string_view id, std::string provider, std::string model,
                                                     std::optional<std::string> base_url) override {
    return real_->ChangeSessionModel(id, std::move(provider), std::move(model), std::move(base_url));
  }

 private:
  base::Status answer(Prompt p) {
    // An unknown session returns its error from here, before anything is recorded, so prompts()
    // lists only prompts whose session was found.
    auto session = RZ_TRY(real_->GetSession(p.session_id));
    {
      std::lock_guard lock(mu_);
      // Stores a copy, because the text is needed again below. The lock covers only this step and
      // is not held while responses are sent.
      prompts_.push_back(p);
    }
    // As the engine does: a fresh channel per prompt, filled by the reader.
    SessionManagerTestAccess::SwapResponseChan(*session);
    auto text = std::make_shared<types::TextBlock>();
    text->Type = "text";
    // A prompt "hi" is answered with "answer to hi". An empty text gives "answer to content",
    // which lets a test tell from the reply which road was taken.
    text->Text = "answer to " + (p.text.empty() ? std::string("content") : p.text);
    auto assistant = std::make_shared<types::AssistantMessage>();
    assistant->Type = "assistant";
    assistant->Content = {text};
    auto result = std::make_shared<types::ResultMessage>();
    result->Type = "result";
    // The assistant message must go before the result, since the result closes the turn. Both are
    // cast to MessagePtr because the list needs one element type.
    for (const types::MessagePtr& m : {types::MessagePtr(assistant), types::MessagePtr(result)}) {
      (void)SessionManagerTestAccess::SendResponse(manager_, *session, m);
    }
    // Reports success even if a response could not be sent, as the outcome of SendResponse is
    // dropped.
    return base::OkStatus();
  }

  SessionManager& manager_;
  std::unique_ptr<SessionEngine> real_;
  // Guards prompts_ only; the real engine is called without it.
  std::mutex mu_;
  std::vector<Prompt> prompts_;
};

}  // namespace rezaza::server::agents::testing
