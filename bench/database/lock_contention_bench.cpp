// Repository writes while other threads read: a lone writer's rate against that of 8
// writers sharing the file with 8 reading threads, through SettingsRepository (each read
// under the Database's shared lock, each write under its exclusive lock, as every
// repository does), on a real file opened the way the program opens it.
// Run: build/bench/database/rezaza_lock_contention_bench [seconds per phase, default 3]
// Prints writes/s of each phase, their ratio, and the longest single write.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "database/database.h"
#include "database/migrations/migration_list.h"
#include "database/settings_repository.h"

namespace {

namespace db = rezaza::database;
using Clock = std::chrono::steady_clock;

constexpr int kReaders = 8;
constexpr int kWriters = 8;

struct Phase {
  double writes_per_second = 0;
  double longest_write_ms = 0;
};

Phase Run(db::Database& database, int readers, int writers, std::chrono::seconds length) {
  std::atomic<bool> stop{false};
  std::atomic<long> writes{0};
  std::atomic<long> longest_ns{0};
  std::vector<std::jthread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&] {
      db::SettingsRepository repo(database);
      while (!stop.load(std::memory_order_relaxed)) {
        if (!repo.GetAllUserSettings().ok()) std::abort();
      }
    });
  }
  const auto start = Clock::now();
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      db::SettingsRepository repo(database);
      db::UserSetting setting{.Key = fmt::format("bench_key_{}", w)};
      for (long n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        setting.Value = std::to_string(n);
        const auto before = Clock::now();
        if (!repo.SetUserSetting(setting).ok()) std::abort();
        const long took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count();
        long seen = longest_ns.load();
        while (took > seen && !longest_ns.compare_exchange_weak(seen, took)) {
        }
        writes.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(length);
  stop = true;
  threads.clear();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return Phase{writes.load() / seconds, longest_ns.load() / 1e6};
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds length(argc > 1 ? std::atoi(argv[1]) : 3);
  std::string tmpl = (std::filesystem::temp_directory_path() / "rezaza-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  db::OpenOptions quiet{
      .migrate = [](db::sql::Pool& pool) {
        return db::migrations::RunMigrationList(pool, db::migrations::MigrationList(), [](std::string_view) {});
      },
      .print = [](std::string_view) {},
      .log = [](std::string_view) {}};
  auto opened = db::Open(tmpl, quiet);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  std::unique_ptr<db::Database> database = std::move(opened).value();
  const Phase lone = Run(*database, 0, 1, length);
  const Phase one = Run(*database, kReaders, 1, length);
  const Phase mixed = Run(*database, kReaders, kWriters, length);
  const Phase writers_only = Run(*database, 0, kWriters, length);
  auto print = [&](const char* what, const Phase& p) {
    std::printf("%-24s %8.0f writes/s (%.2f of a lone writer), longest write %7.1f ms\n", what,
                p.writes_per_second, p.writes_per_second / lone.writes_per_second, p.longest_write_ms);
  };
  print("lone writer", lone);
  print("8 readers + 1 writer", one);
  print("8 readers + 8 writers", mixed);
  print("8 writers", writers_only);
  (void)database->Close();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
