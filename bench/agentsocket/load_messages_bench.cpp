// How long the agent socket takes to answer load_messages for a session of 100,000 stored
// messages: the handler's whole path (payload checks, the ownership check of a signed-in
// connection, the message count, the page query, encoding and the frame write) over a real
// database file opened the way the program opens it.
//
// Run: build/bench/agentsocket/rezaza_load_messages_bench [messages] [requests per case]
// Prints, per page asked for, the median, 99th percentile and largest time of one request.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time_value.h"
#include "base/uuid.h"
#include "database/database.h"
#include "agentsocket/agent_conn.h"
#include "agentsocket/agent_handler.h"
#include "engine/agent_session.h"
#include "engine/session_engine.h"
#include "engine/sqlite_session_storage.h"

namespace {

namespace agents = rezaza::server::agents;
namespace db = rezaza::database;
namespace base = rezaza::base;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "load_messages bench: %s\n", what.c_str());
  std::exit(1);
}

// An engine that offers only the store: load_messages needs nothing else.
class StoreEngine final : public agents::SessionEngine {
 public:
  explicit StoreEngine(agents::SQLiteSessionStorage& store) : store_(store) {}
  base::Result<std::shared_ptr<agents::AgentSession>> GetSession(std::string_view id) override {
    return base::Error("session not found: " + std::string(id));
  }
  base::Result<std::shared_ptr<agents::AgentSession>> CreateSession(std::string_view,
                                                                    const agents::SessionOptions&) override {
    return base::Error("not here");
  }
  base::Status SendPrompt(std::string_view, std::string_view, std::optional<std::string>) override {
    return base::Error("not here");
  }
  base::Status InterruptSession(std::string_view) override { return base::Error("not here"); }
  base::Status EndSession(std::string_view) override { return base::Error("not here"); }
  base::Status DeleteSession(std::string_view) override { return base::Error("not here"); }
  agents::SessionStorage* Storage() override { return &store_; }

 private:
  agents::SQLiteSessionStorage& store_;
};

// Counts the bytes written and keeps nothing.
class NullConn final : public agents::AgentConn {
 public:
  base::Status WriteText(std::string_view frame) override {
    bytes += frame.size();
    last.assign(frame.substr(0, 200));
    return base::Status();
  }
  void Close() override {}
  const std::string& RemoteAddr() const override { return addr_; }
  const void* id() const override { return this; }
  std::size_t bytes = 0;
  std::string last;

 private:
  const std::string addr_ = "127.0.0.1:1";
};

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 200;

  std::string tmpl = (std::filesystem::temp_directory_path() / "rezaza-load-messages-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  const std::filesystem::path dir = tmpl;
  {
    db::OpenOptions quiet{.print = [](std::string_view) {}, .log = [](std::string_view) {}};
    auto opened = db::Open(dir, quiet);
    if (!opened.ok()) die(opened.error().message());
    auto database = std::move(opened).value();
    agents::SQLiteSessionStorage store(database->GetDB());

    // Two sessions: one recorded as the session engine records (every assistant row names
    // its model), one of older rows without it, whose pages read the session's model-switch
    // notes to attribute them.
    const std::string text(200, 'x');
    auto fill = [&](bool attributed) {
      agents::SessionMetadata row;
      row.ID = base::NewUUID();
      row.Status = "ended";
      row.Provider = "claude";
      row.ModelName = "sonnet";
      row.CreatedAt = row.UpdatedAt = base::Time::Now();
      if (auto st = store.SaveSession(row); !st.ok()) die(st.error().message());
      std::vector<agents::MessageRecord> batch;
      for (int seq = 1; seq <= messages; ++seq) {
        agents::MessageRecord r;
        r.ID = base::NewUUID();
        r.SessionID = row.ID;
        r.Sequence = seq;
        r.Role = seq % 2 == 0 ? "assistant" : "user";
        r.Content = text;
        r.Timestamp = base::Time::Now();
        if (attributed && r.Role == "assistant") {
          r.Provider = "claude";
          r.ModelName = "sonnet";
        }
        batch.push_back(std::move(r));
        if (batch.size() == 1000 || seq == messages) {
          if (auto st = store.SaveMessages(batch); !st.ok()) die(st.error().message());
          batch.clear();
        }
      }
      return row.ID;
    };
    const std::string recorded = fill(true);
    const std::string legacy = fill(false);

    StoreEngine engine(store);
    agents::AgentHandler handler(agents::Config{}, engine);
    auto conn = std::make_shared<NullConn>();
    const agents::RegisterFn no_register = [](const std::string&) {};

    struct Case {
      const char* name;
      nlohmann::ordered_json extra;
    };
    const Case cases[] = {
        {"newest 50", nlohmann::ordered_json::object()},
        {"50 before the middle", {{"before_sequence", messages / 2}}},
        {"50 at the start", {{"before_sequence", 60}}},
        {"newest 1000", {{"limit", 1000}}},
    };
    std::printf("sessions of %d messages, %d requests per case\n", messages, requests);
    for (const auto& [label, id] : {std::pair{"recorded", recorded}, std::pair{"older rows", legacy}}) {
      std::printf("%s:\n", label);
      // Where one request's time goes: the two store reads on their own.
      auto timed = [&](const char* what, auto&& fn) {
        std::vector<double> ms;
        for (int i = 0; i < requests; ++i) {
          const auto start = std::chrono::steady_clock::now();
          fn();
          ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(ms.begin(), ms.end());
        std::printf("  store %-26s median %.3f ms\n", what, ms[ms.size() / 2]);
      };
      timed("GetMessageCount", [&, id = id] { (void)store.GetMessageCount(id); });
      timed("GetLatestMessages(50)", [&, id = id] { (void)store.GetLatestMessages(id, 50, 0); });
      for (const auto& c : cases) {
        nlohmann::ordered_json request = {{"type", "load_messages"}, {"session_id", id}};
        request.update(c.extra);
        std::vector<double> ms;
        for (int i = 0; i < requests; ++i) {
          const auto start = std::chrono::steady_clock::now();
          auto st = handler.routeFiberMessage(conn, "load_messages", request, no_register);
          const auto took = std::chrono::steady_clock::now() - start;
          if (!st.ok()) die(st.error().message());
          ms.push_back(std::chrono::duration<double, std::milli>(took).count());
        }
        std::sort(ms.begin(), ms.end());
        std::printf("  %-24s median %.3f ms  p99 %.3f ms  max %.3f ms  (%zu bytes per answer)\n", c.name,
                    ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), conn->bytes / requests);
        conn->bytes = 0;
      }
    }
    (void)database->Close();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
