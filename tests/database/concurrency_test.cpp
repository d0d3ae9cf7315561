// Several processes share the file: the desktop process and its tool-server children each
// open it their own way and write at once. SQLite's locking with the 5 s busy wait must keep
// "database is locked" from ever reaching a caller.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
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
std::string writeLoad(sql::Pool& pool, const std::string& who) {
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
            st = pool.WithTransaction([&](sql::Tx& tx) -> base::Status {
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

// The second writer is this test program started again for the test below, so it is a
// process of its own from its first instruction, as a tool-server child is. (A fork of this
// process would copy its other threads' state: locks held at the fork, sanitizer records
// of their stacks.) The two meet through files in the shared folder: the child says it is
// ready, then both write at once.
constexpr const char* kChildDirVar = "REZAZA_TEST_SHARED_FILE_DIR";
constexpr auto kMeetingWait = std::chrono::seconds(30);
constexpr auto kMeetingPoll = std::chrono::milliseconds(5);

// Waits until `path` exists; false when it does not within kMeetingWait.
bool waitForFile(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + kMeetingWait;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kMeetingPoll);
  }
  return true;
}

// The child's part: runs only when the test below starts this program for it.
TEST(SharedFileTest, WriterChild) {
  const char* dir_text = std::getenv(kChildDirVar);
  if (dir_text == nullptr) GTEST_SKIP() << "the second process of TwoProcessesWriteAtOnceWithoutLockErrors";
  const std::filesystem::path dir = dir_text;
  OpenOptions quiet{.print = [](std::string_view) {}, .log = [](std::string_view) {}};
  auto db = Open(dir, quiet);
  std::string report = db ? "" : "child open: " + db.error().message();
  std::ofstream(dir / "child-ready").close();
  if (db) {
    report = waitForFile(dir / "go") ? writeLoad((*db)->GetDB(), "child") : "child: no go";
    (void)(*db)->Close();
  }
  std::ofstream(dir / "child-report") << report;
  EXPECT_EQ(report, "");
}

TEST(SharedFileTest, TwoProcessesWriteAtOnceWithoutLockErrors) {
  rezaza::testing::TempHome home;
  const auto dir = home.path() / ".claude" / "rezaza";
  std::filesystem::create_directories(dir);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildDirVar) + "=" + dir.string());
  RZ_ASSERT_OK_AND_ASSIGN(
      auto child, base::Spawn({.path = std::filesystem::read_symlink("/proc/self/exe").string(),
                               .args = {"--gtest_filter=SharedFileTest.WriterChild"},
                               .env = env}));
  ASSERT_TRUE(waitForFile(dir / "child-ready")) << "the child did not start";

  OpenOptions quiet{.print = [](std::string_view) {}, .log = [](std::string_view) {}};
  auto db = Open(dir, quiet);
  std::ofstream(dir / "go").close();
  std::string parent_error = db ? writeLoad((*db)->GetDB(), "parent") : "parent open: " + db.error().message();
  RZ_ASSERT_OK_AND_ASSIGN(auto status, child.Wait());
  std::stringstream child_error;
  child_error << std::ifstream(dir / "child-report").rdbuf();

  EXPECT_EQ(parent_error, "");
  EXPECT_TRUE(status.success()) << status.ToString() << ": " << child_error.str();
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
