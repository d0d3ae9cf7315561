// Codex sessions on the pinned `codex app-server` (CODEX_PATH), offline against the Responses
// API stand-in, with a real database and session manager: one prompt from the start of the
// thread to its stored answer and usage, steering and joining of later prompts, the next
// run's resume, a switch to Codex that replays the history once, a thread the CLI can no
// longer resume, an interruption, and a sandboxed session's profile.
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/task.h"
#include "base/uuid.h"
#include "credproxy/server.h"
#include "credproxy/token.h"
#include "engine/codex_context_usage.h"
#include "engine/model_switch.h"
#include "engine/real_cli/real_cli_session_test.h"
#include "engine/session_manager.h"
#include "engine/session_test_support.h"
#include "logging/logger.h"
#include "policy/sandbox_settings.h"
#include "responses_api_standin.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::agents {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Access = SessionManagerTestAccess;
using Json = nlohmann::json;
namespace fs = std::filesystem;
namespace types = sdk::claude::types;

// The processes whose environment names `codex_home` as CODEX_HOME.
// Whether `pid` still runs: a killed process that its new parent has not reaped yet (a zombie,
// state "Z") exists but has ended.
bool Running(int pid) {
  std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t name_end = text.rfind(')');
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] != 'Z';
}

std::set<int> CodexProcesses(const fs::path& codex_home) {
  std::set<int> out;
  const std::string want = "CODEX_HOME=" + codex_home.string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream env(entry.path() / "environ", std::ios::binary);
    std::string var;
    while (std::getline(env, var, '\0')) {
      if (var == want) {
        out.insert(std::stoi(name));
        break;
      }
    }
  }
  return out;
}

// The texts of the user messages of a Responses API request, in order (each message's
// text parts joined).
std::vector<std::string> UserTexts(const std::string& body) {
  std::vector<std::string> out;
  const Json request = Json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("input")) return out;
  for (const Json& item : request["input"]) {
    if (!item.is_object() || item.value("role", "") != "user" || !item.contains("content")) continue;
    std::string text;
    for (const Json& part : item["content"]) {
      if (part.is_object() && part.value("type", "") == "input_text") text += part.value("text", "") + "|";
    }
    out.push_back(text);
  }
  return out;
}

int Count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

class CodexAppRealCliTest : public testing::RealCliSessionTest {
 protected:
  void SetUp() override {
    RealCliSessionTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists(REZAZA_REAL_CODEX)) << "the Codex CLI is not installed: run install-codex-cli";
    for (const std::string& entry : codex_.Env()) {
      const std::size_t eq = entry.find('=');
      const std::string name = entry.substr(0, eq);
      if (name == "PATH" || name == "HOME") continue;  // the CLI needs node on our PATH
      env_.push_back(std::make_unique<rezaza::testing::ScopedEnv>(name, entry.substr(eq + 1)));
    }
    env_.push_back(std::make_unique<rezaza::testing::ScopedEnv>("CODEX_PATH", REZAZA_REAL_CODEX));
    for (const char* name : {"OPENAI_API_KEY", "CODEX_API_KEY"}) {
      env_.push_back(std::make_unique<rezaza::testing::ScopedEnv>(name, std::nullopt));
    }
    manager_ = NewSessionManager(Config{.Model = "claude-sonnet-4-5"}, db_->GetDB(), nullptr);
    manager_->SetCLIPathForTesting(REZAZA_REAL_CLAUDE);
    manager_->SetPromptBackends(NewSessionPromptBackends(*manager_));
  }
  void TearDown() override {
    if (manager_) manager_->Close();
    life_.second();
    for (auto& reader : readers_) reader.Join();
    manager_.reset();
    RealCliSessionTest::TearDown();
  }

  // A new Codex session on the stand-in with a key of its own (so that the thread names the
  // provider entry of its own) and a system prompt (the preamble of a new thread).
  std::string NewCodexSession(bool sandboxed = false) {
    const std::string id = base::NewUUID();
    SessionOptions options;
    options.WorkingDirectory = codex_.work().string();
    options.Provider = "codex";
    options.Model = "gpt-5.5";
    options.BaseURL = api_codex_.base_url();
    options.APIKey = "dummy";
    options.SystemPrompt = "Be brief.";
    if (sandboxed) options.Sandboxed = true;
    EXPECT_TRUE(manager_->CreateSession(id, options).ok());
    return id;
  }

  // Sends a stored prompt; the test reads every message the prompt's channel carries.
  void Prompt(const std::string& id, const std::string& text) {
    RZ_EXPECT_OK(manager_->sendPromptInternal(id, text, true, std::nullopt,
                                             [&](const std::shared_ptr<AgentSession>& live, const ResponseChan& ch) {
                                               live->active_streamer_count.fetch_add(1);
                                               Read(ch);
                                             }));
  }
  void Read(const ResponseChan& ch) {
    std::lock_guard lock(mu_);
    readers_.emplace_back([this, ch] {
      for (;;) {
        auto m = ch->Receive(life_.first);
        if (!m.ok()) return;
        std::lock_guard got_lock(mu_);
        got_.push_back(*m);
      }
    });
  }
  Session Record(const std::string& id) {
    auto record = manager_->GetSessionRecord(id);
    EXPECT_TRUE(record.ok());
    return record.ok() ? *record : Session{};
  }
  // Waits until the session has left "processing".
  void WaitDone(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (Record(id).Status == "processing" && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(Record(id).Status, "processing");
  }
  // The result messages so far, as "result:<input>/<output>/<total>" or "error:<text>",
  // after waiting (at most 10 s) for at least `at_least`: an error is handed over after the
  // status has changed.
  std::vector<std::string> Results(std::size_t at_least = 0) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         ResultsNow().size() < at_least && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    return ResultsNow();
  }
  std::vector<std::string> ResultsNow() {
    std::vector<std::string> out;
    std::lock_guard lock(mu_);
    for (const auto& m : got_) {
      const auto* r = dynamic_cast<const types::ResultMessage*>(m.get());
      if (r == nullptr) continue;
      if (r->IsError) {
        out.push_back("error:" + r->Result.value_or(""));
        continue;
      }
      const types::Json usage = r->Usage.has_value() ? r->Usage.get() : types::Json::object();
      out.push_back("result:" + std::to_string(usage.value("input_tokens", -1)) + "/" +
                    std::to_string(usage.value("output_tokens", -1)) + "/" + std::to_string(usage.value("total_tokens", -1)));
    }
    return out;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    std::lock_guard lock(mu_);
    for (const auto& m : got_) {
      if (testing::DescribeBackendMessage(m).starts_with("text:")) out.push_back(testing::DescribeBackendMessage(m));
    }
    return out;
  }
  std::vector<std::string> StoredAssistantTexts(const std::string& id) {
    RZ_EXPECT_OK(Access::FlushMessages(*manager_));
    std::vector<std::string> out;
    auto page = manager_->Storage()->GetMessages(id, 1000, 0);
    if (!page.ok()) return out;
    for (const auto& row : page->first) {
      if (row.Role == "assistant") out.push_back(row.Content);
    }
    return out;
  }

  fixtures::ResponsesApiStandIn api_codex_;
  rezaza::testing::TempDir codex_dir_;
  fixtures::OfflineCodexHome codex_{api_codex_, codex_dir_.path(), "gpt-5.5"};
  std::vector<std::unique_ptr<rezaza::testing::ScopedEnv>> env_;
  std::unique_ptr<SessionManager> manager_;

  std::pair<base::ContextPtr, base::CancelFunc> life_ = base::WithCancel(base::Background());
  std::mutex mu_;  // Guards the two below.
  std::vector<types::MessagePtr> got_;
  std::vector<base::Task> readers_;
};

TEST_F(CodexAppRealCliTest, APromptRunsATurnAndTheNextRunResumesTheThread) {
  const std::string id = NewCodexSession();
  Prompt(id, "hello");
  ASSERT_NO_FATAL_FAILURE(WaitDone(id));
  const Session first = Record(id);
  EXPECT_EQ(first.Status, "idle") << first.ErrorMessage.value_or("");
  EXPECT_EQ(Results(1), (std::vector<std::string>{"result:12/5/17"}));
  EXPECT_EQ(StoredAssistantTexts(id), (std::vector<std::string>{fixtures::ResponsesApiStandIn::kAnswer}));
  const std::string thread = first.Options.CodexThreadID.value_or("");
  ASSERT_TRUE(base::IsValidUUID(thread)) << thread;

  auto requests = api_codex_.ResponseRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Json::parse(requests[0]).value("model", ""), "gpt-5.5");
  EXPECT_THAT(UserTexts(requests[0]).back(), StartsWith("Be brief.|hello|")) << "the preamble, then the prompt";

  // The live usage: the stand-in's count against the CLI's window for the model; the
  // rollout the CLI wrote answers the same once the run is over.
  RZ_ASSERT_OK_AND_ASSIGN(auto live, manager_->GetContextUsage(id));
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->Model, "gpt-5.5");
  EXPECT_EQ(live->TotalTokens, 17);
  EXPECT_GT(live->MaxTokens, 17);
  std::optional<sdk::claude::ContextUsageResponse> rolled;
  for (auto until = std::chrono::steady_clock::now() + 10s; !rolled && std::chrono::steady_clock::now() < until;) {
    for (const std::string& path : codexRolloutCandidates(codex_.codex_home().string(), thread)) {
      if ((rolled = readCodexContextUsage(path, "gpt-5.5"))) break;
    }
    if (!rolled) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(rolled.has_value()) << "no rollout of thread " << thread;
  EXPECT_EQ(rolled->TotalTokens, live->TotalTokens);
  EXPECT_EQ(rolled->MaxTokens, live->MaxTokens);

  // The next run resumes the thread: the history is the CLI's own, and no preamble is added.
  Prompt(id, "again");
  ASSERT_NO_FATAL_FAILURE(WaitDone(id));
  EXPECT_EQ(Record(id).Status, "idle");
  EXPECT_EQ(Record(id).Options.CodexThreadID.value_or(""), thread);
  requests = api_codex_.ResponseRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Count(requests[1], "Be brief."), 1) << "only the first turn's";
  EXPECT_THAT(UserTexts(requests[1]).back(), StartsWith("again|"));
  EXPECT_THAT(requests[1], HasSubstr(fixtures::ResponsesApiStandIn::kAnswer));
  EXPECT_EQ(Results(2).size(), 2u);
}

TEST_F(CodexAppRealCliTest, APromptDuringAHeldAnswerSteersTheRunningTurn) {
  const std::string id = NewCodexSession();
  api_codex_.HoldAnswersTo("hold-me");
  Prompt(id, "first hold-me");
  ASSERT_TRUE(api_codex_.WaitHeld(60s));
  Prompt(id, "steered words");
  std::this_thread::sleep_for(1500ms);  // the run hands the submission to the CLI at once
  api_codex_.Release();
  ASSERT_NO_FATAL_FAILURE(WaitDone(id));
  EXPECT_EQ(Record(id).Status, "idle") << Record(id).ErrorMessage.value_or("");
  EXPECT_EQ(Results(1), (std::vector<std::string>{"result:12/5/17"})) << "one turn, one result";
  const auto requests = api_codex_.ResponseRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(UserTexts(requests[1]).back(), StartsWith("steered words|"));
}

TEST_F(CodexAppRealCliTest, PromptsQueuedAsATurnCompletesStartOneTurn) {
  const std::string id = NewCodexSession();
  // The probes below own what they touch: the run may call them after the body returns.
  auto queued = std::make_shared<std::atomic<bool>>(false);
  manager_->SetCodexEventProbeForTesting([this, id, queued](std::string_view method, std::string_view) {
    if (method != "turn/completed" || queued->exchange(true)) return;
    Prompt(id, "joined one");
    Prompt(id, "joined two");
  });
  Prompt(id, "hello");
  ASSERT_NO_FATAL_FAILURE(WaitDone(id));
  EXPECT_EQ(Record(id).Status, "idle") << Record(id).ErrorMessage.value_or("");
  EXPECT_EQ(Results(1).size(), 1u);
  const auto requests = api_codex_.ResponseRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(UserTexts(requests[1]).back(), "joined one|joined two|");
}

TEST_F(CodexAppRealCliTest, ASteerTheCLIFindsNoTurnForStartsANewTurn) {
  const std::string id = NewCodexSession();
  auto late = std::make_shared<std::atomic<bool>>(false);
  manager_->SetCodexEventProbeForTesting([this, id, late](std::string_view method, std::string_view params) {
    if (method != "item/completed" || params.find("agentMessage") == std::string_view::npos || late->exchange(true)) {
      return;
    }
    // The prompt comes as the turn ends; by the time the run hands it over the CLI's turn
    // is over.
    Prompt(id, "late words");
    std::this_thread::sleep_for(2s);
  });
  Prompt(id, "hello");
  ASSERT_NO_FATAL_FAILURE(WaitDone(id));
  EXPECT_EQ(Record(id).Status, "idle") << Record(id).ErrorMessage.value_or("");
  EXPECT_EQ(Results(1).size(), 1u) << "the old turn's late completion is passed over";
  const auto requests = api_codex_.ResponseRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(UserTexts(requests[1]).back(), StartsWith("late words|"));
  EXPECT_THAT(requests[1], HasSubstr("hello")) << "on the same thread";
}

TEST_F(CodexAppRealCliTest, ASwitchToCodexCarriesTheHistoryOnce) {
  const std::string id = base::NewUUID();
  RZ_ASSERT_OK(manager_->CreateSession(id, SessionOptions{.WorkingDirectory = codex_.work().string()}));
  RZ_ASSERT_OK(manager_->SendPrompt(id, "hello"));
  for (auto until = std::chrono::steady_clock::now() + 120s;
       Record(id).ClaudeSessionID.empty() || Record(id).Status != "idle";) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the Claude turn did not end";
    std::this_thread::sleep_for(50ms);
  }
  RZ_ASSERT_OK_AND_ASSIGN(auto to_codex, manager_->ChangeSessionModel(id, "codex", "gpt-5.5", api_codex_.base_url()));
  EXPECT_TRUE(Record(id).Options.HistoryReplayPending.value_or(false));

  Prompt(id, "again");
  ASSERT_NO_FATAL_FAILURE(WaitDone(id));
  EXPECT_EQ(Record(id).Status, "idle") << Record(id).ErrorMessage.value_or("");
  const auto requests = api_codex_.ResponseRequests();
  ASSERT_EQ(requests.size(), 1u);
  const auto texts = UserTexts(requests[0]);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(Count(requests[0], "<conversation_history>"), 1);
  EXPECT_THAT(texts.back(), HasSubstr("[user] hello"));
  EXPECT_THAT(texts.back(), HasSubstr("|again|")) << "the replay, then the prompt";
  EXPECT_FALSE(Record(id).Options.HistoryReplayPending.value_or(false));
  EXPECT_FALSE(Record(id).Options.CodexThreadID.value_or("").empty());
  RZ_ASSERT_OK_AND_ASSIGN(auto sent, manager_->GetModelSwitchContext(id, to_codex.MessageID));
  EXPECT_EQ(sent.Status, "sent");
  EXPECT_THAT(sent.Context, StartsWith("<conversation_history>"));
}

TEST_F(CodexAppRealCliTest, AThreadTheCLICannotResumeIsForgotten) {
  const std::string id = NewCodexSession();
  Prompt(id, "hello");
  ASSERT_NO_FATAL_FAILURE(WaitDone(id));
  const std::string thread = Record(id).Options.CodexThreadID.value_or("");
  ASSERT_FALSE(thread.empty());
  fs::remove_all(codex_.codex_home() / "sessions");

  Prompt(id, "again");
  ASSERT_NO_FATAL_FAILURE(WaitDone(id));
  EXPECT_EQ(Record(id).Status, "error");
  auto results = Results(2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1], "error:codex app-server (-32600): no rollout found for thread id " + thread);
  EXPECT_EQ(Record(id).ErrorMessage.value_or(""), results[1].substr(6));
  EXPECT_FALSE(Record(id).Options.CodexThreadID.has_value());
  EXPECT_TRUE(Record(id).Options.HistoryReplayPending.value_or(false));

  Prompt(id, "third");
  ASSERT_NO_FATAL_FAILURE(WaitDone(id));
  EXPECT_EQ(Record(id).Status, "idle") << Record(id).ErrorMessage.value_or("");
  const std::string next = Record(id).Options.CodexThreadID.value_or("");
  EXPECT_FALSE(next.empty());
  EXPECT_NE(next, thread);
  const auto requests = api_codex_.ResponseRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Count(requests[1], "<conversation_history>"), 1);
  EXPECT_THAT(requests[1], HasSubstr("[user] hello"));
  EXPECT_FALSE(Record(id).Options.HistoryReplayPending.value_or(false));
}

TEST_F(CodexAppRealCliTest, AnInterruptEndsTheAppServerAndTheNextRunWaitsForIt) {
  const std::string id = NewCodexSession();
  // Armed once the first run is interrupted: that run reads no notification after its
  // context ended, so the probe sees only the next run's.
  struct Watch {
    std::set<int> first;  // written before `armed` is set
    std::atomic<bool> armed{false}, overlapped{false}, probed{false};
  };
  auto watch = std::make_shared<Watch>();
  manager_->SetCodexEventProbeForTesting([watch](std::string_view, std::string_view) {
    if (!watch->armed.load() || watch->probed.exchange(true)) return;
    for (int pid : watch->first) {
      if (Running(pid)) watch->overlapped = true;
    }
  });
  api_codex_.HoldAnswersTo("hold-me");
  Prompt(id, "wait hold-me");
  ASSERT_TRUE(api_codex_.WaitHeld(60s));
  watch->first = CodexProcesses(codex_.codex_home());
  ASSERT_FALSE(watch->first.empty());

  RZ_ASSERT_OK(manager_->InterruptSession(id));
  EXPECT_EQ(Record(id).Status, "idle");
  watch->armed = true;
  Prompt(id, "after");  // a new run, which waits for the interrupted one
  ASSERT_NO_FATAL_FAILURE(WaitDone(id));
  EXPECT_EQ(Record(id).Status, "idle") << Record(id).ErrorMessage.value_or("");
  EXPECT_TRUE(watch->probed.load());
  EXPECT_FALSE(watch->overlapped.load()) << "the runs of a session never overlap";
  EXPECT_EQ(Results(1), (std::vector<std::string>{"result:12/5/17"})) << "the interrupted run reports nothing";

  for (auto until = std::chrono::steady_clock::now() + 10s;
       !CodexProcesses(codex_.codex_home()).empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(CodexProcesses(codex_.codex_home()).empty()) << "no Codex process is left";
}

TEST_F(CodexAppRealCliTest, ASandboxedSessionsProfileIsAccepted) {
  // The profile keeps the user's agent settings files (~/.claude.json, ~/.claude/
  // settings*.json) read-only. This HOME lies under /tmp, which Codex's workspace sandbox
  // makes writable (a user's HOME is not), so Codex binds each file read-only inside it.
  // When a file is missing, an empty one appears during the run and, under load, one of
  // Codex's sandboxed helpers failed before it did ("bwrap: Can't find source path ...
  // .claude.json", and with three tests on two cores ".../.claude/settings.json"). This HOME
  // has the files, as one where the Claude CLI ran and was set up does.
  for (const std::string& path : sandboxWriteProtected(home_.path().string(), "", {})) {
    RZ_ASSERT_OK(base::WriteFileAtomic(path, "{}", 0600));
  }
  const std::string id = NewCodexSession(/*sandboxed=*/true);
  Prompt(id, "hello");
  ASSERT_NO_FATAL_FAILURE(WaitDone(id));
  EXPECT_EQ(Record(id).Status, "idle") << Record(id).ErrorMessage.value_or("");
  EXPECT_EQ(Results(1), (std::vector<std::string>{"result:12/5/17"}));
  EXPECT_EQ(Texts(), (std::vector<std::string>{std::string("text:") + fixtures::ResponsesApiStandIn::kAnswer}));
}

// The app-server's environment entries of `name` ("NAME=value" as listed, duplicates kept),
// of every Codex process of this test.
std::vector<std::string> CodexEnvEntries(const fs::path& codex_home, std::string_view name) {
  std::vector<std::string> out;
  const std::string prefix = std::string(name) + "=";
  for (int pid : CodexProcesses(codex_home)) {
    std::ifstream env(fs::path("/proc") / std::to_string(pid) / "environ", std::ios::binary);
    for (std::string var; std::getline(env, var, '\0');) {
      if (var.starts_with(prefix)) out.push_back(var);
    }
  }
  return out;
}

// The launch credentials of a Codex session with and without the credential proxy: through
// it the app-server holds the session's capability token and blanked inherited keys, and the
// proxy puts the real key on the request to the configured base path; with the proxy off the
// app-server holds the real key and reaches the configured base URL itself.
TEST_F(CodexAppRealCliTest, LaunchCredentialsWithAndWithoutTheProviderProxy) {
  constexpr std::string_view kRealKey = "sk-codex-real-key-0001";
  constexpr std::string_view kInherited = "sk-openai-inherited-key";
  rezaza::testing::ScopedEnv openai("OPENAI_API_KEY", std::string(kInherited));
  rezaza::testing::ScopedEnv codex_key("CODEX_API_KEY", std::string(kInherited));
  rezaza::testing::TempDir logs;
  RZ_ASSERT_OK(logging::Initialize(logs.str(), /*verbose=*/true));
  struct Case {
    bool proxied;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.proxied ? "through the proxy" : "proxy off");
    std::shared_ptr<credproxy::Server> proxy;
    if (c.proxied) {
      RZ_ASSERT_OK_AND_ASSIGN(
          auto started,
          credproxy::Start(
              [m = manager_.get()](const base::ContextPtr& ctx, std::string_view id, credproxy::Kind kind) {
                return m->ResolveProviderUpstream(ctx, id, kind);
              },
              0));
      proxy = std::shared_ptr<credproxy::Server>(std::move(started));
    }
    manager_->SetProviderProxy(proxy);
    const std::size_t before = api_codex_.Requests().size();
    const std::string id = base::NewUUID();
    SessionOptions options;
    options.WorkingDirectory = codex_.work().string();
    options.Provider = "codex";
    options.Model = "gpt-5.5";
    options.BaseURL = api_codex_.base_url();
    options.APIKey = std::string(kRealKey);
    ASSERT_TRUE(manager_->CreateSession(id, options).ok());
    api_codex_.HoldAnswersTo("show-env");
    Prompt(id, "show-env");
    ASSERT_TRUE(api_codex_.WaitHeld(60s));

    const std::string token = credproxy::MintToken(id, credproxy::Kind::kOpenAI);
    using ::testing::Each;
    using ::testing::IsEmpty;
    using ::testing::Not;
    const auto own = CodexEnvEntries(codex_.codex_home(), "REZAZA_CODEX_API_KEY");
    ASSERT_THAT(own, Not(IsEmpty()));
    EXPECT_THAT(own, Each("REZAZA_CODEX_API_KEY=" + (c.proxied ? token : std::string(kRealKey))));
    if (c.proxied) {
      EXPECT_THAT(CodexEnvEntries(codex_.codex_home(), "OPENAI_API_KEY"), Each(std::string("OPENAI_API_KEY=")));
      EXPECT_THAT(CodexEnvEntries(codex_.codex_home(), "CODEX_API_KEY"), Each(std::string("CODEX_API_KEY=")));
    }
    api_codex_.Release();
    ASSERT_NO_FATAL_FAILURE(WaitDone(id));
    EXPECT_EQ(Record(id).Status, "idle") << Record(id).ErrorMessage.value_or("");

    const auto requests = api_codex_.Requests();
    const auto headers = api_codex_.RequestHeaders();
    ASSERT_EQ(requests.size(), headers.size());
    int responses = 0;
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i] != "POST /v1/responses") continue;
      ++responses;
      auto auth = headers[i].find("authorization");
      ASSERT_NE(auth, headers[i].end());
      EXPECT_EQ(auth->second, "Bearer " + std::string(kRealKey));
    }
    EXPECT_GE(responses, 1) << "the stand-in was reached at the configured base path + \"/responses\"";
    if (proxy) RZ_EXPECT_OK(proxy->Close());
    manager_->SetProviderProxy(nullptr);

    const std::string log = base::ReadFile(logging::GetLogFilePath()).value_or("");
    EXPECT_THAT(log, Not(::testing::HasSubstr(kRealKey)));
    EXPECT_THAT(log, Not(::testing::HasSubstr(credproxy::kTokenPrefix)));
    EXPECT_THAT(log, Not(::testing::HasSubstr(credproxy::Mac(id, credproxy::Kind::kOpenAI))));
  }
  EXPECT_THAT(base::ReadFile(logging::GetLogFilePath()).value_or(""),
              ::testing::HasSubstr("Provider proxy unavailable - Codex session"))
      << "the log file is the one the run wrote";
  logging::ResetForTesting();
}

}  // namespace
}  // namespace rezaza::server::agents
