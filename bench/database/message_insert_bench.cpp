// Inserting chat messages into `agent_messages` of a real file opened the way the program
// opens it (WAL, synchronous NORMAL), in a fresh temporary folder:
//   - one statement per message, each its own transaction, as the session engine writes;
//   - the same from four threads at once (sessions running side by side);
//   - the same inserts batched in one transaction per 1000 messages: the physical limit.
// Run: build-*/bench/database/rezaza_database_bench   (items_per_second: rows per second of
// wall-clock time)
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "database/database.h"

namespace {

namespace db = rezaza::database;

constexpr int kBatchSize = 1000;
constexpr const char* kInsert =
    "INSERT INTO agent_messages (id, session_id, sequence, role, content, thinking_content, tool_uses,"
    " timestamp, tokens_used) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// One file per benchmark run, with one session to write to, removed afterwards.
class MessageFile {
 public:
  MessageFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rezaza-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    db::OpenOptions quiet{.print = [](std::string_view) {}, .log = [](std::string_view) {}};
    auto opened = db::Open(dir_, quiet);
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
      std::abort();
    }
    db_ = std::move(opened).value();
    // The unique index that every file has once its migrations ran: part of each insert's cost.
    check(pool().ExecScript(
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_messages_unique_seq ON agent_messages(session_id, sequence, role);"
        "INSERT INTO agent_sessions (id, status) VALUES ('2f6c1c36-0a43-4c59-9a53-4b1e2f1f9d11', 'active')"));
  }
  ~MessageFile() {
    (void)db_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  db::sql::Pool& pool() { return db_->GetDB(); }

  // Inserts message number `seq` on `q` (the pool or a transaction).
  static void Insert(db::sql::Querier& q, std::int64_t seq) {
    static const std::string content(480, 'x');
    std::string id = fmt::format("00000000-0000-4000-8000-{:012d}", seq);
    auto res = q.Exec(kInsert, id, "2f6c1c36-0a43-4c59-9a53-4b1e2f1f9d11", seq, seq % 2 == 0 ? "user" : "assistant",
                      content, std::nullopt, R"([{"name":"Read","input":{"file_path":"/src/main.cpp"}}])",
                      "2025-03-04 10:11:12.123456789+01:00", 42);
    if (!res) {
      std::fprintf(stderr, "insert: %s\n", res.error().message().c_str());
      std::abort();
    }
  }

  static void check(const rezaza::base::Status& st) {
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      std::abort();
    }
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<db::Database> db_;
};

void BM_InsertMessagePerStatement(benchmark::State& state) {
  MessageFile file;
  std::int64_t seq = 0;
  for (auto _ : state) MessageFile::Insert(file.pool(), ++seq);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertMessagePerStatement)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Four threads share one file and pool, each with its own messages.
std::unique_ptr<MessageFile> g_shared;
std::atomic<std::int64_t> g_seq{0};

void BM_InsertMessagePerStatementFourThreads(benchmark::State& state) {
  if (state.thread_index() == 0) g_shared = std::make_unique<MessageFile>();
  // Google Benchmark starts the timed loop of all threads together, after the set-up above.
  for (auto _ : state) MessageFile::Insert(g_shared->pool(), ++g_seq);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertMessagePerStatementFourThreads)->Threads(4)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_InsertMessageBatched(benchmark::State& state) {
  MessageFile file;
  std::int64_t seq = 0;
  for (auto _ : state) {
    auto tx = file.pool().Begin();
    if (!tx) std::abort();
    for (int i = 0; i < kBatchSize; ++i) MessageFile::Insert(*tx, ++seq);
    MessageFile::check(tx->Commit());
  }
  state.SetItemsProcessed(state.iterations() * kBatchSize);
}
BENCHMARK(BM_InsertMessageBatched)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
