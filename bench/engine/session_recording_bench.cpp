// The rate at which the session manager records the agent CLI's assistant messages
// (persistSDKMessage) into a real database file opened the way the program opens it, as the
// session reader does: for each message the sequence is taken under the manager's write lock,
// the message is recorded, and each turn of kTurnMessages ends with a result message, which
// returns only once the turn's rows are stored. Measured for one session and for 10 sessions
// side by side on one manager, each on its own thread.
//
// The store alone, in the same run and on the same migrated file: the rows persistSDKMessage
// makes, handed to the write-behind queue as the engine hands them (its group writer on a
// connection of its own), and the same rows as a raw batched insert (one prepared INSERT
// bound with the stored texts, one transaction per group of the sizes the queue formed), each
// on a fresh file, the two alternating which goes first. Beside each rate the CPU time per
// row: of the whole process and of the writing thread alone.
//
// Run: build/bench/engine/rezaza_engine_bench [messages per session] [runs] [store|record]
// Prints messages per second of wall-clock time (all sessions together), median of the runs;
// "store" runs only the store comparison, "record" only the recording.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../support/figures.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "database/database.h"
#include "engine/agent_session.h"
#include "engine/message_write_queue.h"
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

std::filesystem::path freshDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "rezaza-rec-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  return tmpl;
}

// The program's database in `dir`, migrated.
std::unique_ptr<db::Database> openQuiet(const std::filesystem::path& dir) {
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
  return std::move(opened).value();
}

struct RecordFigure {
  double rate = 0;    // messages per second
  double cpu_us = 0;  // CPU of the process per message
};

// One run: `sessions` sessions, each recording `messages` assistant messages on its own
// thread.
RecordFigure run(int sessions, int messages) {
  const std::filesystem::path dir = freshDir();
  RecordFigure figure;
  {
    auto database = openQuiet(dir);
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
    const double cpu0 = rezaza::bench::CpuSeconds();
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
    figure.rate = sessions * messages / seconds;
    figure.cpu_us = (rezaza::bench::CpuSeconds() - cpu0) * 1e6 / (sessions * messages);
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
  return figure;
}


double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct StoreFigure {
  double rate = 0;       // rows per second of wall-clock time
  double cpu_us = 0;     // CPU of the process per row
  double writer_us = 0;  // CPU of the writing thread per row
};

// A fresh file with one session whose provider and model the assistant rows may take.
struct StoreFile {
  StoreFile() : dir(freshDir()), database(openQuiet(dir)), store(database->GetDB()) {
    agents::SessionMetadata m;
    m.ID = rezaza::base::NewUUID();
    m.Status = "processing";
    m.Provider = "anthropic";
    m.ModelName = "claude-sonnet";
    m.CreatedAt = m.UpdatedAt = rezaza::base::Time::Now();
    if (auto st = store.SaveSession(m); !st) die("save session: " + st.error().message());
    session = m.ID;
  }
  ~StoreFile() {
    (void)database->Close();
    database.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void checkCount(std::size_t rows) {
    auto count = store.GetMessageCount(session);
    if (!count || *count != static_cast<std::int64_t>(rows)) die("stored count mismatch");
  }

  std::filesystem::path dir;
  std::unique_ptr<db::Database> database;
  agents::SQLiteSessionStorage store;
  std::string session;
};

// The rows persistSDKMessage makes of the bench's assistant message, numbered 1..n.
std::vector<agents::MessageRecord> storeRows(const std::string& session, int n) {
  std::vector<agents::MessageRecord> rows(n);
  for (int i = 0; i < n; ++i) {
    auto& r = rows[i];
    r.ID = rezaza::base::NewUUIDv7();
    r.SessionID = session;
    r.Sequence = i + 1;
    r.Role = "assistant";
    r.Content = std::string(200, 'x');
    r.ToolUses = R"([{"id":"toolu_01","input":{"file_path":"/src/main.cpp"},"name":"Read"}])";
    r.Timestamp = rezaza::base::Time::Now();
    r.ModelName = "claude-sonnet";
  }
  return rows;
}

// The write-behind: every row handed to the queue on this thread, then a flush. Records the
// sizes of the groups it wrote.
StoreFigure storeByQueue(int n, std::vector<std::size_t>& groups) {
  StoreFile file;
  std::vector<agents::MessageRecord> rows = storeRows(file.session, n);
  auto opened = agents::MessageGroupWriter::Open(file.store.pool());
  if (!opened) die("writer: " + opened.error().message());
  std::unique_ptr<agents::MessageGroupWriter> writer = std::move(*opened);
  double writer_cpu = 0;
  groups.clear();
  agents::MessageWriteQueue queue(
      [&](const std::vector<agents::MessageRecord>& rs) {
        const double t0 = threadCpuSeconds();
        auto st = writer->Write(rs);
        writer_cpu += threadCpuSeconds() - t0;
        groups.push_back(rs.size());
        return st;
      },
      [&](const agents::MessageRecord& r) { return file.store.SaveMessage(r); });
  const double cpu0 = rezaza::bench::CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (auto& r : rows) queue.Enqueue(std::move(r));
  if (auto st = queue.Flush(); !st) die("flush: " + st.error().message());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = rezaza::bench::CpuSeconds() - cpu0;
  queue.Close();
  file.checkCount(n);
  return {n / seconds, cpu * 1e6 / n, writer_cpu * 1e6 / n};
}

// The same rows as a raw batched insert: one prepared INSERT of the same columns bound with
// the texts the rows are stored as, one transaction per group, on a connection set up as the
// writer's.
StoreFigure storeRaw(int n, const std::vector<std::size_t>& groups) {
  StoreFile file;
  std::vector<agents::MessageRecord> rows = storeRows(file.session, n);
  std::vector<std::string> times;
  times.reserve(n);
  for (const auto& r : rows) times.push_back(rezaza::base::FormatStoredTime(r.Timestamp));
  const std::string provider = "anthropic";
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(file.store.pool().path().c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    die("raw open");
  }
  auto exec = [&](const std::string& sql) {
    if (sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      die(std::string("raw: ") + sqlite3_errmsg(conn));
    }
  };
  exec("PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; "
       "PRAGMA synchronous = NORMAL; PRAGMA temp_store = MEMORY");
  exec(fmt::format("PRAGMA wal_autocheckpoint = {}; PRAGMA cache_size = -{}", agents::kGroupWriterCheckpointPages,
                   agents::kGroupWriterCacheKiB));
  sqlite3_stmt* insert = nullptr;
  constexpr const char* kInsert =
      "INSERT INTO agent_messages (id, session_id, sequence, role, content, thinking_content, tool_uses, "
      "timestamp, tokens_used, user_id, provider, model_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  if (sqlite3_prepare_v2(conn, kInsert, -1, &insert, nullptr) != SQLITE_OK) die("raw prepare");
  auto text = [&](int i, const std::string& v) {
    sqlite3_bind_text(insert, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  };
  const double cpu0 = rezaza::bench::CpuSeconds();
  const double thread0 = threadCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::size_t at = 0;
  for (std::size_t g = 0; at < rows.size(); ++g) {
    const std::size_t size = g < groups.size() ? groups[g] : agents::kMaxMessageGroup;
    const std::size_t end = std::min(rows.size(), at + size);
    exec("BEGIN IMMEDIATE");
    for (; at < end; ++at) {
      const auto& r = rows[at];
      text(1, r.ID);
      text(2, r.SessionID);
      sqlite3_bind_int64(insert, 3, r.Sequence);
      text(4, r.Role);
      text(5, r.Content);
      text(6, r.ThinkingContent);
      text(7, r.ToolUses);
      text(8, times[at]);
      sqlite3_bind_int64(insert, 9, r.TokensUsed);
      sqlite3_bind_null(insert, 10);
      text(11, provider);
      text(12, r.ModelName);
      if (sqlite3_step(insert) != SQLITE_DONE) die(std::string("raw insert: ") + sqlite3_errmsg(conn));
      sqlite3_reset(insert);
    }
    exec("COMMIT");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double writer = threadCpuSeconds() - thread0;
  const double cpu = rezaza::bench::CpuSeconds() - cpu0;
  sqlite3_finalize(insert);
  sqlite3_close(conn);
  file.checkCount(n);
  return {n / seconds, cpu * 1e6 / n, writer * 1e6 / n};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void compareStore(int rows, int runs) {
  std::vector<double> queue_rates, raw_rates, ratios, queue_writer, raw_writer;
  std::vector<std::size_t> groups;
  for (int r = 0; r < runs; ++r) {
    StoreFigure q, w;
    if (r % 2 == 0) {
      q = storeByQueue(rows, groups);
      w = storeRaw(rows, groups);
    } else {
      // The raw insert first, in the groups of the previous run's queue.
      std::vector<std::size_t> before = groups;
      w = storeRaw(rows, before);
      q = storeByQueue(rows, groups);
    }
    std::printf("store %d rows in %zu groups: write-behind %.0f rows/s (cpu %.2f us/row, writer thread %.2f) | "
                "raw insert %.0f rows/s (cpu %.2f us/row) | ratio %.2f\n",
                rows, groups.size(), q.rate, q.cpu_us, q.writer_us, w.rate, w.cpu_us, q.rate / w.rate);
    queue_rates.push_back(q.rate);
    raw_rates.push_back(w.rate);
    ratios.push_back(q.rate / w.rate);
    queue_writer.push_back(q.writer_us);
    raw_writer.push_back(w.writer_us);
  }
  std::printf("store median of %d: write-behind %.0f rows/s (writer thread %.2f us/row), raw insert %.0f rows/s "
              "(%.2f us/row), ratio %.2f\n",
              runs, median(queue_rates), median(queue_writer), median(raw_rates), median(raw_writer), median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string only = argc > 3 ? argv[3] : "";
  if (only != "record") compareStore(messages, runs);
  if (only == "store") return 0;
  for (int sessions : {1, 10}) {
    const int per_session = sessions == 1 ? messages : messages / sessions;
    std::vector<double> rates, cpus;
    for (int r = 0; r < runs; ++r) {
      const RecordFigure f = run(sessions, per_session);
      rates.push_back(f.rate);
      cpus.push_back(f.cpu_us);
    }
    const auto [low, high] = std::minmax_element(rates.begin(), rates.end());
    std::printf("sessions=%d messages=%d: %.0f messages/s median of %d (%.0f .. %.0f), cpu %.2f us/message\n",
                sessions, per_session * sessions, median(rates), runs, *low, *high, median(cpus));
  }
  return 0;
}
