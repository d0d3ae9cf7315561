// Repository writes and reads sharing the Database's reader-writer lock: each read under its
// shared lock, each write under its exclusive lock (as every repository does), through
// SettingsRepository on a real file opened the way the program opens it. Phases: a lone
// writer, 8 readers with 1 writer, 8 readers with 8 writers, 8 writers alone.
// Run: build/bench/database/rezaza_lock_contention_bench [seconds per phase, default 3]
// Prints per phase writes/s and reads/s, the p99 and longest of each, and the process's CPU
// time per operation.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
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

// The row labels in main spell out the number 8, so a change here or to kWriters needs the labels
// changed too.
constexpr int kReaders = 8;
constexpr int kWriters = 8;

// Stays all zero when a phase had no operation of this kind.
struct Side {
  double per_second = 0;
  double p99_ms = 0;
  double longest_ms = 0;
};

struct Phase {
  Side writes, reads;
  double cpu_us_per_op = 0;
};

// CPU time of all threads together, so it can grow faster than the wall clock; a thread asleep
// waiting for a lock adds nothing.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Durations of one kind of operation, gathered from every thread of a phase.
class Samples {
 public:
  // Each thread calls this once, after its loop, so this mutex adds no contention to the timed
  // operations.
  void Add(std::vector<long>&& ns) {
    std::lock_guard lock(mu_);
    all_.insert(all_.end(), ns.begin(), ns.end());
  }
  // Sorts in place without the mutex, so it may run only after the threads are joined. 3,000
  // samples in 3 s give 1,000 per second, with the p99 at index 2970.
  Side Summarize(double seconds) {
    Side out;
    if (all_.empty()) return out;
    std::sort(all_.begin(), all_.end());
    out.per_second = all_.size() / seconds;
    out.p99_ms = all_[std::min(all_.size() - 1, all_.size() * 99 / 100)] / 1e6;
    out.longest_ms = all_.back() / 1e6;
    return out;
  }
  std::size_t size() const { return all_.size(); }

 private:
  std::mutex mu_;
  std::vector<long> all_;
};

long Since(Clock::time_point before) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count();
}

// Runs one phase: the threads repeat their operation until the flag is set, keep their durations
// to themselves and hand them over at the end.
Phase Run(db::Database& database, int readers, int writers, std::chrono::seconds length) {
  std::atomic<bool> stop{false};
  Samples reads, writes;
  // Declared after the flag and the samples, so the threads are joined before what they refer to
  // is destroyed.
  std::vector<std::jthread> threads;
  const double cpu_before = CpuSeconds();
  const auto start = Clock::now();
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&] {
      db::SettingsRepository repo(database);
      std::vector<long> took;
      // Room for 1,048,576 durations, so the vector does not grow during the loop until that many
      // are taken.
      took.reserve(1 << 20);
      while (!stop.load(std::memory_order_relaxed)) {
        const auto before = Clock::now();
        // A failed operation stops the whole bench, since its duration would otherwise count as a
        // real read.
        if (!repo.GetAllUserSettings().ok()) std::abort();
        took.push_back(Since(before));
      }
      reads.Add(std::move(took));
    });
  }
  for (int w = 0; w < writers; ++w) {
    // w is copied because the loop changes it while the thread may still be starting.
    threads.emplace_back([&, w] {
      db::SettingsRepository repo(database);
      // A key of its own for each writer, so writer 3 keeps setting bench_key_3.
      db::UserSetting setting{.Key = fmt::format("bench_key_{}", w)};
      std::vector<long> took;
      took.reserve(1 << 20);
      for (long n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        // A new value each time, made before the clock is read so that the formatting is not
        // timed.
        setting.Value = std::to_string(n);
        const auto before = Clock::now();
        if (!repo.SetUserSetting(setting).ok()) std::abort();
        took.push_back(Since(before));
      }
      writes.Add(std::move(took));
    });
  }
  std::this_thread::sleep_for(length);
  stop = true;
  // Destroying a jthread joins it, so all durations have been handed over before they are counted
  // below.
  threads.clear();
  // Measured after the join, because operations finishing after the flag count too: a last write
  // of 0.2 s makes a 3 s phase 3.2 s.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_before;
  const std::size_t ops = reads.size() + writes.size();
  // The order follows Phase's members, writes first.
  Phase out{writes.Summarize(seconds), reads.Summarize(seconds)};
  out.cpu_us_per_op = ops > 0 ? cpu * 1e6 / ops : 0;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds length(argc > 1 ? std::atoi(argv[1]) : 3);
  std::string tmpl = (std::filesystem::temp_directory_path() / "rezaza-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real folder name from here on.
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  // The callbacks discard their text, leaving the output to the figures.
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
  // The phases run one after another on the same file. The lone writer's rate is what every
  // printed ratio divides by: 500 writes/s against its 1,000 prints 0.50.
  const Phase lone = Run(*database, 0, 1, length);
  const Phase one = Run(*database, kReaders, 1, length);
  const Phase mixed = Run(*database, kReaders, kWriters, length);
  const Phase writers_only = Run(*database, 0, kWriters, length);
  auto print = [&](const char* what, const Phase& p) {
    std::printf("%-22s %8.0f writes/s (%.2f of a lone writer) p99 %6.2f ms longest %7.1f ms | %8.0f reads/s "
                "p99 %6.2f ms longest %7.1f ms | CPU %.1f us/op\n",
                what, p.writes.per_second, p.writes.per_second / lone.writes.per_second, p.writes.p99_ms,
                p.writes.longest_ms, p.reads.per_second, p.reads.p99_ms, p.reads.longest_ms, p.cpu_us_per_op);
  };
  print("lone writer", lone);
  print("8 readers + 1 writer", one);
  print("8 readers + 8 writers", mixed);
  print("8 writers", writers_only);
  (void)database->Close();
  // With an error code, a failed removal does not throw and the bench still ends normally.
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
