// The process-list broadcaster over a real session manager and scripted terminal rows.
#include "agentsocket/process_manager.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "engine/session_test_support.h"

namespace rezaza::server::agents {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Every processes_update the broadcaster sends, as the JSON text a peer would read.
class SentLists {
 public:
  void Add(const std::string& type, const base::json::Value& data) {
    std::lock_guard lock(mu_);
    types_.push_back(type);
    lists_.push_back(json::parse(base::json::Dump(data)));
    cv_.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return lists_.size() >= n; });
  }
  json Last() {
    std::lock_guard lock(mu_);
    return lists_.empty() ? json() : lists_.back();
  }
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return lists_.size();
  }
  std::vector<std::string> Types() {
    std::lock_guard lock(mu_);
    return types_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> types_;
  std::vector<json> lists_;
};

class ProcessListTest : public ::testing::Test {
 protected:
  std::shared_ptr<AgentSession> AddSession(std::string status, std::optional<std::string> dir = std::nullopt) {
    Session record;
    record.ID = base::NewUUID();
    record.Status = std::move(status);
    record.ModelName = "claude-sonnet";
    record.Provider = "anthropic";
    record.Options.WorkingDirectory = std::move(dir);
    return SessionManagerTestAccess::AddLive(*sessions_, std::move(record));
  }
  std::unique_ptr<ProcessManager> Make(std::function<std::vector<terminal::TerminalSessionInfo>()> terminals = nullptr,
                                       std::chrono::milliseconds interval = 1h) {
    return std::make_unique<ProcessManager>(ProcessManagerOptions{
        .sessions = sessions_.get(),
        .terminals = std::move(terminals),
        .broadcast = [this](const std::string& type, const base::json::Value& data) { sent_.Add(type, data); },
        .interval = interval});
  }
  void SetStatus(AgentSession& s, std::string status) {
    SessionManagerTestAccess::WithWriteLock(*sessions_, [&] { s.Status = std::move(status); });
  }

  std::unique_ptr<SessionManager> sessions_ = NewSessionManagerForTesting(Config{}, nullptr);
  SentLists sent_;
};

TEST_F(ProcessListTest, AnEmptyListIsSentAtStartAndEveryInterval) {
  auto pm = Make(nullptr, 20ms);
  pm->Start();
  ASSERT_TRUE(sent_.WaitFor(1));
  const json first = sent_.Last();
  EXPECT_EQ(first["processes"], json::array());
  EXPECT_EQ(first["count"], 0);
  EXPECT_EQ(first["has_changes"], false);
  EXPECT_TRUE(first["timestamp"].is_string());
  ASSERT_TRUE(sent_.WaitFor(4));
  pm->Stop();
  const std::size_t stopped = sent_.Size();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(sent_.Size(), stopped);
  for (const std::string& type : sent_.Types()) EXPECT_EQ(type, "processes_update");
}

TEST_F(ProcessListTest, HasChangesMarksNewSessionsAndStatusChangesOnce) {
  auto pm = Make();
  auto s = AddSession("idle");
  struct Step {
    const char* what;
    std::function<void()> before;
    bool want;
  };
  const std::vector<Step> steps = {
      {"a new session", [] {}, true},
      {"nothing changed", [] {}, false},
      {"idle to processing", [&] { SetStatus(*s, "processing"); }, true},
      {"still processing", [] {}, false},
      {"a second session", [&] { AddSession("idle"); }, true},
  };
  for (const Step& step : steps) {
    step.before();
    pm->sendUpdate();
    EXPECT_EQ(sent_.Last()["has_changes"], step.want) << step.what;
  }
  EXPECT_EQ(sent_.Last()["count"], 2);
}

TEST_F(ProcessListTest, EntriesCarryEveryKeyWithNullsForWhatIsAbsent) {
  auto plain = AddSession("idle");
  auto placed = AddSession("processing", "/srv/app");
  const std::string owner = base::NewUUID();
  const base::Time created = base::Time::Now();
  std::vector<terminal::TerminalSessionInfo> rows = {
      {.SessionID = "t-live", .AgentSessionID = owner, .Shell = "/bin/bash", .WorkingDir = "/srv/app", .CreatedAt = created},
      {.SessionID = "t-bad", .AgentSessionID = "not-a-uuid", .Shell = "/bin/sh", .WorkingDir = "/x"},
      {.SessionID = "t-done", .AgentSessionID = owner, .Shell = "/bin/zsh", .WorkingDir = "/srv",
       .ExitCode = 3, .EndedAt = base::Time::Now()},
  };
  auto pm = Make([&] { return rows; });
  pm->sendUpdate();
  pm->sendUpdate();  // the bad row is left out again (and not logged twice)
  const json list = sent_.Last();
  ASSERT_EQ(list["count"], 4);
  const json& processes = list["processes"];
  ASSERT_EQ(processes.size(), 4u);
  for (const json& p : processes) EXPECT_EQ(p.size(), 21u) << p.dump();

  // Sessions first, in no particular order.
  std::map<std::string, json> by_id;
  for (int i = 0; i < 2; ++i) by_id[processes[i]["session_id"]] = processes[i];
  const json& a = by_id.at(plain->ID);
  EXPECT_EQ(a["process_type"], "agent_session");
  EXPECT_EQ(a["status"], "idle");
  EXPECT_EQ(a["model_name"], "claude-sonnet");
  EXPECT_EQ(a["working_directory"], nullptr);
  EXPECT_EQ(a["project_id"], nullptr);
  EXPECT_EQ(a["error_message"], nullptr);
  EXPECT_EQ(a["exit_code"], nullptr);
  EXPECT_EQ(a["is_websocket_connected"], false);
  EXPECT_EQ(a["terminal_session_id"], "");
  EXPECT_EQ(by_id.at(placed->ID)["working_directory"], "/srv/app");

  std::map<std::string, json> terminals;
  for (int i = 2; i < 4; ++i) terminals[processes[i]["terminal_session_id"]] = processes[i];
  const json& live = terminals.at("t-live");
  EXPECT_EQ(live["process_type"], "terminal_session");
  EXPECT_EQ(live["session_id"], owner);
  EXPECT_EQ(live["status"], "active");
  EXPECT_EQ(live["exit_code"], nullptr);
  EXPECT_EQ(live["working_directory"], "/srv/app");
  EXPECT_EQ(live["shell"], "/bin/bash");
  EXPECT_EQ(live["cost_usd"], nullptr);
  EXPECT_EQ(live["updated_at"], "0001-01-01T00:00:00Z");
  const json& done = terminals.at("t-done");
  EXPECT_EQ(done["status"], "ended");
  EXPECT_EQ(done["exit_code"], 3);
}

TEST_F(ProcessListTest, WithoutTerminalsOnlySessionsAreListed) {
  AddSession("idle");
  auto pm = Make();
  pm->sendUpdate();
  const json list = sent_.Last();
  ASSERT_EQ(list["count"], 1);
  EXPECT_EQ(list["processes"][0]["process_type"], "agent_session");
}

}  // namespace
}  // namespace rezaza::server::agents
