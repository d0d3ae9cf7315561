// The rate at which the session manager records the agent CLI's assistant messages
// (persistSDKMessage) into a real database file opened the way the program opens it, as the
// session reader does: for each message the sequence is taken under the manager's write lock,
// the message is recorded, and each turn of kTurnMessages ends with a result message, which
// returns only once the turn's rows are stored. Measured for one session and for 10 sessions
// side by side on one manager, each on its own thread.
//
// Run: build/bench/engine/rezaza_engine_bench [messages per session] [runs]
// Prints messages per second of wall-clock time (all sessions together), median of the runs.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "database/database.h"
#include "engine/agent_session.h"
#include "engine/session_manager.h"
#include "engine/sqlite_session_storage.h"

namespace rezaza::server::agents {

// The manager's own recording operations, as the session reader calls them.
struct SessionManagerTestAccess {
  static void TakeSequence(SessionManager& m, AgentSession& s, std::int64_t& seq) {
    std::unique_lock lock(m.mu_);
    seq = ++s.MessageCount;
  }
  static void GiveBack(SessionManager& m, AgentSession& s) {
    std::unique_lock lock(m.mu_);
    --s.MessageCount;
  }
  static bool Persist(SessionManager& m, const std::string& id, std::int64_t seq,
                      const sdk::claude::types::MessagePtr& msg) {
    auto stored = m.persistSDKMessage(id, seq, msg);
    return stored.ok() && *stored;
  }
};

}  // namespace rezaza::server::agents

namespace {

namespace agents = rezaza::server::agents;
namespace types = rezaza::sdk::claude::types;
namespace db = rezaza::database;
using Access = agents::SessionManagerTestAccess;

constexpr int kTurnMessages = 1000;

types::MessagePtr assistantMessage() {
  auto text = std::make_shared<types::TextBlock>();
  text->Type = "text";
  text->Text = std::string(200, 'x');
  auto use = std::make_shared<types::ToolUseBlock>();
  use->Type = "tool_use";
  use->ID = "toolu_01";
  use->Name = "Read";
  use->Input = types::Json{{"file_path", "/src/main.cpp"}};
  auto m = std::make_shared<types::AssistantMessage>();
  m->Type = "assistant";
  m->Model = "claude-sonnet";
  m->Content = {text, use};
  return m;
}

types::MessagePtr resultMessage() {
  auto r = std::make_shared<types::ResultMessage>();
  r->Type = "result";
  r->SessionID = "cli-session";
  return r;
}

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// One run: `sessions` sessions, each recording `messages` assistant messages on its own
// thread. Returns messages per second.
double run(int sessions, int messages) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "rezaza-rec-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  const std::filesystem::path dir = tmpl;
  double rate = 0;
  {
    db::OpenOptions quiet{.print = [](std::string_view) {}, .log = [](std::string_view) {}};
    // The migrations print their progress on standard output; the figures go there too.
    std::fflush(stdout);
    const int saved = dup(1);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    auto opened = db::Open(dir, quiet);
    std::fflush(stdout);
    dup2(saved, 1);
    close(null_fd);
    close(saved);
    if (!opened) die("open: " + opened.error().message());
    auto database = std::move(opened).value();
    agents::SQLiteSessionStorage store(database->GetDB());
    std::vector<std::string> ids;
    for (int i = 0; i < sessions; ++i) {
      agents::SessionMetadata m;
      m.ID = rezaza::base::NewUUID();
      m.Status = "processing";
      m.CreatedAt = m.UpdatedAt = rezaza::base::Time::Now();
      if (auto st = store.SaveSession(m); !st) die("save session: " + st.error().message());
      ids.push_back(m.ID);
    }
    auto manager = agents::NewSessionManager(agents::Config{}, database->GetDB(), nullptr);
    const types::MessagePtr msg = assistantMessage();
    const types::MessagePtr end = resultMessage();
    const auto start = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> threads;
      for (const auto& id : ids) {
        threads.emplace_back([&, id] {
          auto session = manager->GetSession(id);
          if (!session) die("get session");
          for (int i = 1; i <= messages; ++i) {
            std::int64_t seq = 0;
            Access::TakeSequence(*manager, **session, seq);
            if (!Access::Persist(*manager, id, seq, msg)) Access::GiveBack(*manager, **session);
            if (i % kTurnMessages == 0 || i == messages) (void)Access::Persist(*manager, id, 0, end);
          }
        });
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rate = sessions * messages / seconds;
    // Every message is stored once the last turn has ended.
    for (const auto& id : ids) {
      auto count = store.GetMessageCount(id);
      if (!count || *count != messages) die("stored count mismatch for " + id);
    }
    manager.reset();
    (void)database->Close();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  for (int sessions : {1, 10}) {
    const int per_session = sessions == 1 ? messages : messages / sessions;
    std::vector<double> rates;
    for (int r = 0; r < runs; ++r) rates.push_back(run(sessions, per_session));
    std::sort(rates.begin(), rates.end());
    std::printf("sessions=%d messages=%d: %.0f messages/s median of %d (%.0f .. %.0f)\n", sessions,
                per_session * sessions, rates[rates.size() / 2], runs, rates.front(), rates.back());
  }
  return 0;
}
