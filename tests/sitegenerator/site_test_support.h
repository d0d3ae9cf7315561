// The fixture of the site generator tests: a temporary HOME with the program's database, a
// real hub whose every message a WebSocket reader on 127.0.0.1 collects, a generator over
// both, and phases the test scripts.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/task.h"
#include "connectors/crypto.h"
#include "database/database.h"
#include "database/repository.h"
#include "logging/logger.h"
#include "platform/server_fixture.h"
#include "platform/websocket/conn.h"
#include "platform/websocket/websocket.h"
#include "sitegenerator/site_generator.h"
#include "testing/eventually.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"
#include "websocket/hub.h"

namespace rezaza::sitegenerator::testing {

using namespace std::chrono_literals;

// The process logger, in a folder that lives as long as the test program.
inline logging::Logger* ProcessLogger() {
  static logging::Logger* logger = [] {
    char dir[] = "/tmp/rezaza-site-logs-XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    auto made = logging::Initialize(dir, true);
    return made.ok() ? *made : nullptr;
  }();
  return logger;
}

// Phases whose bodies the test gives.
struct ScriptedOrchestration : OrchestrationPhase {
  std::function<base::Result<ExecutionPlan>(const base::ContextPtr&, const std::string&)> body;
  base::Result<ExecutionPlan> StartOrchestration(const base::ContextPtr& ctx, const std::string& project_id,
                                                 const std::string&) override {
    return body(ctx, project_id);
  }
};
struct ScriptedSequence : SpecialistSequence {
  std::function<base::Status(const base::ContextPtr&, const std::string&)> body;
  base::Status ExecuteSpecialistSequence(const base::ContextPtr& ctx, const std::string& project_id) override {
    return body(ctx, project_id);
  }
};

// Phases running `orchestrate` and `execute`.
inline GenerationPhases ScriptedPhases(
    std::function<base::Result<ExecutionPlan>(const base::ContextPtr&, const std::string&)> orchestrate,
    std::function<base::Status(const base::ContextPtr&, const std::string&)> execute) {
  return GenerationPhases{
      .orchestration = [orchestrate](SiteGenerator&, SessionCreator&) {
        auto p = std::make_unique<ScriptedOrchestration>();
        p->body = orchestrate;
        return std::unique_ptr<OrchestrationPhase>(std::move(p));
      },
      .sequence = [execute](SiteGenerator&, SessionCreator&, std::chrono::seconds) {
        auto p = std::make_unique<ScriptedSequence>();
        p->body = execute;
        return std::unique_ptr<SpecialistSequence>(std::move(p));
      }};
}

using rezaza::testing::Eventually;

class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database::OpenOptions quiet{.print = [](std::string_view) {}, .log = [](std::string_view) {}};
    auto opened = database::Open(ConfigDir(), quiet);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(opened).value();
    repo_ = database::NewRepository(*db_, connectors::ConnectorKey(std::string(32, 'k')));

    websocket::RegisterWebSocket(server_.router(), hub_, {});
    server_.Start();
    hub_loop_ = base::Task([this] { hub_.Run(); });
    platform::websocket::DialOptions o;
    o.conn.read_timeout = 60s;
    auto ws = platform::websocket::Dial(server_.ws_url("/ws"), o);
    ASSERT_TRUE(ws.ok()) << ws.error().message();
    ws_ = *ws;
    auto greeting = ws_->Read();
    ASSERT_TRUE(greeting.ok());
    ASSERT_TRUE(Eventually([&] { return hub_.ClientCount() == 1; }));
    reader_ = base::Task([this] {
      for (;;) {
        auto m = ws_->Read();
        if (!m.ok()) return;
        std::lock_guard lock(mu_);
        events_.push_back(nlohmann::json::parse(m->data, nullptr, false));
      }
    });
    gen_ = NewGenerator(&hub_);
  }
  void TearDown() override {
    if (gen_) gen_->Shutdown();
    gen_.reset();
    (void)hub_.Shutdown();
    if (ws_) ws_->Close();
    reader_.Join();
    repo_.reset();
    if (db_) RZ_EXPECT_OK(db_->Close());
  }

  std::filesystem::path ConfigDir() const { return home_.path() / ".claude" / "rezaza"; }
  std::filesystem::path ArtifactDir() const { return ConfigDir() / "site-artifacts"; }
  std::filesystem::path SitesDir() const { return ConfigDir() / "sites"; }

  std::unique_ptr<SiteGenerator> NewGenerator(websocket::Hub* hub, server::agents::SessionManager* sessions = nullptr,
                                              server::agents::Handovers* handovers = nullptr) {
    return NewSiteGenerator(SiteGeneratorOptions{.db = db_.get(),
                                                 .repo = repo_.get(),
                                                 .sessions = sessions,
                                                 .handovers = handovers,
                                                 .hub = hub,
                                                 .artifact_store_path = ArtifactDir().string(),
                                                 .log_dir = (ConfigDir() / "logs").string()});
  }

  // Phases running `orchestrate` and `execute`.
  static GenerationPhases Phases(
      std::function<base::Result<ExecutionPlan>(const base::ContextPtr&, const std::string&)> orchestrate,
      std::function<base::Status(const base::ContextPtr&, const std::string&)> execute) {
    return ScriptedPhases(std::move(orchestrate), std::move(execute));
  }
  // An orchestration that plans nothing.
  static base::Result<ExecutionPlan> EmptyPlan(const base::ContextPtr&, const std::string& id) {
    ExecutionPlan plan;
    plan.ProjectID = id;
    plan.CreatedAt = base::Time::Now();
    return plan;
  }

  database::SiteProject NewProject(std::vector<std::string> styles = {}) {
    auto p = gen_->CreateProjectWithOptions("a bakery site", "", "sonnet", "business", std::move(styles), "");
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : database::SiteProject{};
  }

  // A completed step of `type` with `output`.
  database::SiteStep CompletedStep(const std::string& id, const std::string& type, std::int64_t number,
                                   std::string output, std::string status = "completed") {
    auto step = gen_->CreateStep(id, type, number);
    EXPECT_TRUE(step.ok());
    step->Status = std::move(status);
    step->OutputData = std::move(output);
    step->AgentSessionID = "session-" + type;
    step->CompletedAt = step->CreatedAt.Add(std::chrono::seconds(number * 10));
    EXPECT_TRUE(gen_->UpdateStep(*step).ok());
    return *step;
  }

  // The hub messages so far whose "type" (or, for the wrapped form, whose event's "type") is
  // `type`.
  std::vector<nlohmann::json> Events(std::string_view type) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_) {
      if (!e.is_object()) continue;
      if (e.value("type", "") == type) out.push_back(e);
      if (e.value("type", "") == "site_event" && e["event"].value("type", "") == type) out.push_back(e);
    }
    return out;
  }
  bool WaitForEvent(std::string_view type, std::size_t count = 1) {
    return Eventually([&] { return Events(type).size() >= count; });
  }

  rezaza::testing::TempHome home_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<database::Repository> repo_;
  websocket::Hub hub_;  // outlives the server, whose handlers call into it
  platform::testing::TestServer server_;
  base::Task hub_loop_;
  std::shared_ptr<platform::websocket::Conn> ws_;
  std::mutex mu_;  // Guards events_.
  std::vector<nlohmann::json> events_;
  base::Task reader_;
  std::unique_ptr<SiteGenerator> gen_;
};

}  // namespace rezaza::sitegenerator::testing
