// Several processes share the file: the desktop process and its tool-server children each
// open it their own way and write at once. SQLite's locking with the 5 s busy wait must keep
// "database is locked" from ever reaching a caller.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/try.h"
#include "database/database.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::database {
namespace {

constexpr int kThreads = 4;
constexpr int kStatementsPerThread = 150;
constexpr int kRowsPerTransaction = 3;
constexpr int kTransactionEvery = 10;

// Rows written by one process under writeLoad.
constexpr int kRowsPerProcess =
    kThreads * (kStatementsPerThread - kStatementsPerThread / kTransactionEvery +
                (kStatementsPerThread / kTransactionEvery) * kRowsPerTransaction);

// Writes from kThreads threads: single inserts, a transaction now and then, and reads in
// between. Returns the first error's text, or empty.
std::string writeLoad(Pool& pool, const std::string& who) {
  std::mutex mu;
  std::string first_error;
  auto note = [&](const base::Error& err) {
    std::lock_guard lock(mu);
    if (first_error.empty()) first_error = who + ": " + err.message();
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kStatementsPerThread; ++i) {
          base::Status st = base::OkStatus();
          if (i % kTransactionEvery == 0) {
            st = pool.WithTransaction([&](Tx& tx) -> base::Status {
              for (int k = 0; k < kRowsPerTransaction; ++k) {
                RZ_TRY(tx.Exec("INSERT INTO shell_commands (conversation_id, command) VALUES (?, ?)", who, "tx"));
              }
              return base::OkStatus();
            });
          } else {
            auto r = pool.Exec("INSERT INTO shell_commands (conversation_id, command, exit_code) VALUES (?, ?, ?)",
                               who, "single", t);
            if (!r) st = r.error();
            auto c = pool.QueryRow("SELECT COUNT(*) FROM shell_commands WHERE conversation_id = ?", who);
            if (!c) st = c.error();
          }
          if (!st) note(st.error());
        }
      });
    }
  }
  return first_error;
}

TEST(SharedFileTest, TwoProcessesWriteAtOnceWithoutLockErrors) {
  rezaza::testing::TempHome home;
  const auto dir = home.path() / ".claude" / "rezaza";
  const auto child_report = home.path() / "child-report";

  // No connection is open in this process yet, so the child starts with a clean SQLite.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string report;
    OpenOptions quiet{.print = [](std::string_view) {}, .log = [](std::string_view) {}};
    auto db = Open(dir, quiet);
    report = db ? writeLoad((*db)->GetDB(), "child") : "child open: " + db.error().message();
    if (db) (void)(*db)->Close();
    std::ofstream(child_report) << report;
    ::_exit(report.empty() ? 0 : 1);
  }

  OpenOptions quiet{.print = [](std::string_view) {}, .log = [](std::string_view) {}};
  auto db = Open(dir, quiet);
  std::string parent_error = db ? writeLoad((*db)->GetDB(), "parent") : "parent open: " + db.error().message();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::stringstream child_error;
  child_error << std::ifstream(child_report).rdbuf();

  EXPECT_EQ(parent_error, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child_error.str();
  ASSERT_TRUE(db.ok());
  for (const char* who : {"parent", "child"}) {
    RZ_ASSERT_OK_AND_ASSIGN(auto row, (*db)->GetDB().QueryRow(
                                          "SELECT COUNT(*) FROM shell_commands WHERE conversation_id = ?", who));
    EXPECT_EQ(row.Get<std::int64_t>(0).value(), kRowsPerProcess) << who;
  }
  RZ_EXPECT_OK((*db)->Close());
}

}  // namespace
}  // namespace rezaza::database
