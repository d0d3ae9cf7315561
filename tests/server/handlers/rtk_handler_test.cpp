// The rtk savings routes: status, the tool's gain report through a stand-in `rtk` on the PATH,
// and a session's savings from a tracking database made here, also while another process
// writes it.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/agent_session.h"
#include "system_routes_fixture.h"

#include "base/json.h"
#include "base/process.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "server/handlers/rtk_tracking_db.h"

namespace rezaza::server::handlers::testing_system {
namespace {

using namespace std::chrono_literals;

// Drives the rtk routes over HTTP with a shell script on the PATH in place of the tool and a
// SQLite file under a temporary XDG_DATA_HOME as its tracking database. Environment variables
// carry the control: PATH decides whether the tool is found, FAKE_RTK_MODE how it behaves, and
// FAKE_RTK_ARGS where it leaves its arguments for the test to read back. Tests write rows through
// TrackingFile and compare the JSON replies with sums worked out from those rows. For the
// concurrent test the program runs itself again as a writer, which gets the database path through
// the variable below.
constexpr const char* kWriterDBVar = "REZAZA_TEST_RTK_WRITER_DB";
constexpr int kWriterTransactions = 200;
// The reading test relies on both counts: it stops at 200 * 5 = 1000 rows, and takes a total that
// is no multiple of 5 as a half-seen transaction.
constexpr int kRowsPerTransaction = 5;

// The stand-in tool: records its arguments, then answers as $FAKE_RTK_MODE says.
constexpr std::string_view kFakeRTK = R"(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_RTK_ARGS"
case "$FAKE_RTK_MODE" in
  fail) echo "tracking db locked" >&2; exit 3 ;;
  slow) exec sleep 30 ;;
esac
cat <<'JSON'
{"summary":{"total_commands":3,"total_input":100,"total_output":40,"total_saved":60,"avg_savings_pct":60,"total_time_ms":12,"avg_time_ms":4},
 "daily":[{"date":"2026-01-01","commands":3,"input_tokens":100,"output_tokens":40,"saved_tokens":60,"savings_pct":60,"total_time_ms":12,"avg_time_ms":4}]}
JSON
)";

// A tracking database with the tool's `commands` table.
class TrackingFile {
 public:
  // SQLite creates a missing file but not its folders, so those come first. IF NOT EXISTS lets the
  // writer child open a database that the parent process has already set up.
  explicit TrackingFile(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    // Waits up to five seconds for a lock held by another connection instead of failing at once
    // with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
    Exec(
        "CREATE TABLE IF NOT EXISTS commands (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, "
        "original_cmd TEXT NOT NULL, rtk_cmd TEXT NOT NULL DEFAULT '', project_path TEXT NOT NULL DEFAULT '', "
        "input_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL, saved_tokens INTEGER NOT NULL, "
        "savings_pct REAL NOT NULL, exec_time_ms INTEGER)");
  }
  ~TrackingFile() { sqlite3_close(db_); }

  void Exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << " " << sql;
    // SQLite allocates the message, so it must be freed here; after a success the pointer is still
    // null, which sqlite3_free accepts.
    sqlite3_free(err);
  }
  void Add(const std::string& ts, const std::string& cmd, const std::string& project, int in, int out, int saved,
           double pct, std::optional<int> exec_ms) {
    sqlite3_stmt* stmt = nullptr;
    // A failed prepare leaves no statement to bind, so the fatal check returns; it leaves only
    // Add, and the calling test goes on.
    ASSERT_EQ(sqlite3_prepare_v2(db_,
                                 "INSERT INTO commands (timestamp, original_cmd, project_path, input_tokens, "
                                 "output_tokens, saved_tokens, savings_pct, exec_time_ms) VALUES (?,?,?,?,?,?,?,?)",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    // Indexes start at 1 and follow the column list above. The id is left out, so SQLite numbers
    // the rows in the order they are added.
    sqlite3_bind_text(stmt, 1, ts.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, cmd.c_str(), static_cast<int>(cmd.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, project.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 4, in);
    sqlite3_bind_int(stmt, 5, out);
    sqlite3_bind_int(stmt, 6, saved);
    sqlite3_bind_double(stmt, 7, pct);
    // Without a duration the column holds NULL, the one value here that the schema allows to be
    // absent.
    if (exec_ms) sqlite3_bind_int(stmt, 8, *exec_ms); else sqlite3_bind_null(stmt, 8);
    // An INSERT yields no rows, so success is SQLITE_DONE, not SQLITE_OK. The check is not fatal,
    // so the statement is finalized either way.
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
  }

 private:
  sqlite3* db_ = nullptr;
};

// The writer of the cross-process test, started as a second run of this program.
TEST(RTKTrackingWriter, Child) {
  const char* path = std::getenv(kWriterDBVar);
  // In an ordinary run of the whole suite the variable is unset and this test does nothing.
  if (path == nullptr) GTEST_SKIP() << "runs only as the writer child";
  TrackingFile db(path);
  // Commits without waiting for the disk, so that the reads meet many of them.
  db.Exec("PRAGMA synchronous = OFF");
  for (int t = 0; t < kWriterTransactions; ++t) {
    // Takes the write lock at once, so any wait for another writer falls here and not at the first
    // insert. The five rows become visible together at COMMIT.
    db.Exec("BEGIN IMMEDIATE");
    for (int i = 0; i < kRowsPerTransaction; ++i) db.Add("2099-01-01T00:00:00Z", "cargo test", "", 10, 4, 6, 60, 2);
    db.Exec("COMMIT");
    // Stretches the writing over at least 200 ms in total, which gives the parent's reads time to
    // fall between commits.
    std::this_thread::sleep_for(1ms);
  }
}

class RTKRoutesTest : public SystemRoutesTest {
 protected:
  void SetUp() override {
    SystemRoutesTest::SetUp();
    fs::create_directories(bin_.path() / "empty");
    args_file_ = (bin_.path() / "args").string();
  }

  // Must match the path that the server derives from XDG_DATA_HOME, which xdg_ points at data_.
  std::string DBPath() const { return (data_.path() / "rtk" / "history.db").string(); }

  // Puts the stand-in tool on the PATH (or a PATH without it).
  void InstallTool(bool installed = true) {
    if (installed) {
      fs::path tool = bin_.Write("tools/rtk", std::string(kFakeRTK));
      fs::permissions(tool, fs::perms::owner_all);
    }
    // emplace destroys the earlier override before making the new one, so a test can switch from
    // no tool to an installed one. The system folders stay on the PATH because the script needs
    // cat and sleep.
    path_.emplace("PATH", (bin_.path() / (installed ? "tools" : "empty")).string() + ":/usr/bin:/bin");
  }
  // The arguments of the tool's last run, one per line; "" when it did not run.
  std::string ToolArgs() const {
    // A missing file gives a stream that is at its end at once, hence the empty string. The script
    // truncates the file on each run, so arguments never pile up.
    std::ifstream in(args_file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The id goes into the URL as it is, so callers must pass it already percent-encoded.
  Reply Stats(const std::string& session, Who who = Who::kAnn) {
    return Get("/api/rtk/session-stats?session_id=" + session, who);
  }

  // The folders must stay declared ahead of the environment overrides, whose initializers use
  // their paths.
  rezaza::testing::TempDir bin_, data_;
  rezaza::testing::ScopedEnv xdg_{"XDG_DATA_HOME", data_.str()};
  std::string args_file_;
  std::optional<rezaza::testing::ScopedEnv> path_;
  // Names the same file as args_file_: the script writes it and ToolArgs reads it.
  rezaza::testing::ScopedEnv args_env_{"FAKE_RTK_ARGS", bin_.str() + "/args"};
};

TEST_F(RTKRoutesTest, StatusReportsTheToolAndTheTrackingDatabase) {
  InstallTool(false);
  Start();
  Reply before = Get("/api/rtk/status");
  ASSERT_EQ(before.status, 200);
  // Comparing the whole body also shows that no size is sent while the file is absent.
  EXPECT_EQ(before.json_body, json({{"installed", false}, {"tracking_db", DBPath()}, {"tracking_db_ok", false}}));

  // The server is already running, so the second reply proves that the tool and the database are
  // looked up per request and not once at start.
  InstallTool();
  { TrackingFile db(DBPath()); }
  Reply after = Get("/api/rtk/status");
  EXPECT_EQ(after.json_body.value("installed", false), true);
  EXPECT_EQ(after.json_body.value("tracking_db_ok", false), true);
  EXPECT_EQ(after.json_body.value("tracking_db_size_bytes", 0), static_cast<std::int64_t>(fs::file_size(DBPath())));
}

TEST_F(RTKRoutesTest, GainRunsTheToolWithTheBreakdownAndProject) {
  InstallTool();
  Start();
  struct Case {
    std::string query, args;
  };
  // The breakdown is matched without regard to case, and the project is decoded and trimmed:
  // "%20/srv/app%20" reaches the tool as "/srv/app".
  for (const Case& c : {Case{"", "gain\n--format\njson\n"},
                        Case{"?breakdown=DAILY", "gain\n--format\njson\n--daily\n"},
                        Case{"?breakdown=Weekly", "gain\n--format\njson\n--weekly\n"},
                        Case{"?breakdown=monthly&project=%20/srv/app%20", "gain\n--format\njson\n--monthly\n--project\n/srv/app\n"},
                        Case{"?breakdown=all", "gain\n--format\njson\n--all\n"}}) {
    Reply r = Get("/api/rtk/gain" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    EXPECT_EQ(ToolArgs(), c.args) << c.query;
    EXPECT_EQ(r.json_body["summary"].value("total_saved", 0), 60);
    EXPECT_EQ(r.json_body["daily"][0].value("date", ""), "2026-01-01");
    EXPECT_FALSE(r.json_body.contains("weekly"));  // an empty list is left out
  }
  // Drops the record of the "--all" run; otherwise ToolArgs would still return it and could not
  // show that the tool stayed idle.
  fs::remove(args_file_);
  Reply bad = Get("/api/rtk/gain?breakdown=yearly");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json_body.value("error", ""), "breakdown must be one of: all, daily, weekly, monthly");
  EXPECT_EQ(ToolArgs(), "");  // refused before the tool ran
}

TEST_F(RTKRoutesTest, GainFailures) {
  InstallTool(false);
  Start();
  Reply missing = Get("/api/rtk/gain?breakdown=daily");
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(missing.body, R"({"error":"rtk binary not installed","installed":false})");

  InstallTool();
  {
    rezaza::testing::ScopedEnv mode("FAKE_RTK_MODE", "fail");
    Reply failed = Get("/api/rtk/gain");
    EXPECT_EQ(failed.status, 502);
    // The message joins the exit status and the tool's stderr, without the newline that echo adds.
    EXPECT_EQ(failed.json_body.value("error", ""), "rtk gain failed (exit status 3): tracking db locked");
  }
  // The script uses exec, so the sleep replaces the shell and ending that one process leaves no
  // child holding the output open.
  rezaza::testing::ScopedEnv mode("FAKE_RTK_MODE", "slow");
  // The new limit takes effect through a second Start.
  setup_.gain_timeout = 300ms;
  Start();
  const auto began = std::chrono::steady_clock::now();
  Reply slow = Get("/api/rtk/gain");
  EXPECT_EQ(slow.status, 502);
  EXPECT_EQ(slow.json_body.value("error", ""), "rtk gain failed: context deadline exceeded");
  // The bound is generous against the 300 ms limit but well below the 30 s sleep, so waiting for
  // the tool to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

TEST_F(RTKRoutesTest, SessionStatsRefusals) {
  Start();
  struct Case {
    std::string query;
    Who who;
    int status;
    std::string error;
  };
  const std::string unknown = "0f0f0f0f-0000-4000-8000-000000000000";
  // The rows follow the order of the checks: present, well formed, stored, owned. A blank id
  // counts as absent.
  for (const Case& c : {Case{"", Who::kAnn, 400, "session_id query param is required"},
                        Case{"%20%20", Who::kAnn, 400, "session_id query param is required"},
                        Case{"not-a-uuid", Who::kAnn, 400, "session_id is not a valid UUID"},
                        Case{unknown, Who::kAnn, 404, "session " + unknown + " not found"},
                        Case{bob_session_, Who::kAnn, 403, "access denied: you do not own this session"}}) {
    Reply r = Stats(c.query, c.who);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.json_body.value("error", ""), c.error) << c.query;
  }
  // The API key is not checked for ownership; no database yet means zeros.
  Reply key = Stats(bob_session_, Who::kAPIKey);
  ASSERT_EQ(key.status, 200) << key.body;
  EXPECT_EQ(key.json_body.value("tracking_db_ok", true), false);
  // The fallback differs from the expected value, so a missing key fails the check instead of
  // passing as zero.
  EXPECT_EQ(key.json_body.value("commands", -1), 0);
  EXPECT_EQ(key.json_body.value("tracking_db", ""), DBPath());
  EXPECT_FALSE(key.json_body.contains("recent"));

  setup_.agent_layer = false;
  sessions_.reset();
  Start();
  Reply none = Stats(ann_session_);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.json_body.value("error", ""), "agent session manager not available");
}

TEST_F(RTKRoutesTest, SessionStatsCountTheWindowAndListTheTwentyNewest) {
  const std::string session = StoreSession("ann", base::Date(2026, 3, 1, 12, 0, 0, 0, base::Location::UTC()));
  {
    TrackingFile db(DBPath());
    // One second too early, and with figures large enough to upset the totals if it were counted.
    db.Add("2026-03-01T11:59:59Z", "before the session", "/a", 1000, 1000, 1000, 99, 1000);
    for (int i = 1; i <= 25; ++i)
      db.Add(fmt::format("2026-03-01T12:{:02}:00Z", i), fmt::format("cmd {}", i), i % 2 ? "/a" : "/b", 10, 4, 6,
             i <= 10 ? 50 : 60, i == 25 ? std::nullopt : std::optional<int>(2));
  }
  Start();
  Reply r = Stats(session);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body.value("session_start", ""), "2026-03-01T12:00:00Z");
  EXPECT_EQ(r.json_body.value("commands", 0), 25);
  EXPECT_EQ(r.json_body.value("input_tokens", 0), 250);
  EXPECT_EQ(r.json_body.value("output_tokens", 0), 100);
  EXPECT_EQ(r.json_body.value("saved_tokens", 0), 150);
  // This is the mean of the rows' own percentages, (500 + 900) / 25 = 56, and not saved over
  // input, which would be 150 / 250 = 60.
  EXPECT_DOUBLE_EQ(r.json_body.value("savings_pct", 0.0), (10 * 50 + 15 * 60) / 25.0);
  // 24 rows of 2 ms; the 25th has no duration and adds nothing.
  EXPECT_EQ(r.json_body.value("total_time_ms", 0), 48);
  EXPECT_FALSE(r.json_body.contains("project_filter"));  // no worktree: every folder counts
  EXPECT_EQ(r.json_body.value("tracking_db_ok", false), true);
  const json& recent = r.json_body["recent"];
  // Newest first, the list runs from "cmd 25" down to "cmd 6", while the totals above still cover
  // all 25 rows.
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent[0], json({{"timestamp", "2026-03-01T12:25:00Z"}, {"original_cmd", "cmd 25"}, {"saved_tokens", 6},
                             {"savings_pct", 60}, {"exec_time_ms", 0}}));
  EXPECT_EQ(recent[19].value("original_cmd", ""), "cmd 6");
  // The keys in their documented order.
  RZ_ASSERT_OK_AND_ASSIGN(base::json::Value ordered, base::json::Parse(r.body));
  std::vector<std::string> keys;
  // Relies on base::json::Value iterating in the order of the text; sorted keys would put
  // "commands" first.
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "session_start", "commands", "input_tokens", "output_tokens",
                                            "saved_tokens", "savings_pct", "total_time_ms", "recent", "tracking_db",
                                            "tracking_db_ok"}));
}

TEST_F(RTKRoutesTest, ALongCommandIsCutBetweenCharacters) {
  // "é" takes bytes 196 and 197: a cut at 197 bytes would split it.
  const std::string split = std::string(196, 'a') + "\xc3\xa9" + std::string(52, 'b');
  const std::string plain = std::string(250, 'c');
  {
    TrackingFile db(DBPath());
    db.Add("2099-01-01T00:00:00Z", split, "", 1, 1, 1, 1, 1);
    db.Add("not a time", plain, "", 1, 1, 1, 1, 1);
    // Exactly 200 bytes still fits and stays whole, whereas 250 bytes become 197 plus the three
    // dots.
    db.Add("2099-01-02T00:00:00Z", std::string(200, 'd'), "", 1, 1, 1, 1, 1);
  }
  Start();
  Reply r = Stats(ann_session_);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(base::ValidUTF8(r.body));
  const json& recent = r.json_body["recent"];
  ASSERT_EQ(recent.size(), 3u) << r.body;
  // The rows come back in reverse order of insertion. Sorted by timestamp text, "not a time" would
  // lead, since "n" sorts after "2".
  EXPECT_EQ(recent[0].value("original_cmd", ""), std::string(200, 'd'));
  EXPECT_EQ(recent[1].value("original_cmd", ""), std::string(197, 'c') + "...");
  EXPECT_EQ(recent[1].value("timestamp", ""), "0001-01-01T00:00:00Z");  // a text that is no time
  EXPECT_EQ(recent[2].value("original_cmd", ""), std::string(196, 'a') + "...");
  struct Case {
    std::string in, want;
  };
  // In the last case a four-byte character fills bytes 195 to 198, so the cut at 197 moves back to
  // 195.
  for (const Case& c : {Case{split, std::string(196, 'a') + "..."}, Case{plain, std::string(197, 'c') + "..."},
                        Case{std::string(195, 'e') + "\xf0\x9f\x98\x80" + std::string(60, 'f'), std::string(195, 'e') + "..."}}) {
    EXPECT_EQ(ShortenCommand(c.in), c.want);
  }
}

TEST_F(RTKRoutesTest, AWorktreeSessionCountsOnlyItsOwnFolder) {
  // The brackets are legal in a folder name but form a character class in a glob, where "wt[1]"
  // would match "wt1" and not itself.
  const fs::path worktree = home_.path() / "wt[1]";
  fs::create_directories(worktree);
  RZ_ASSERT_OK(repo_->Worktree.CreateWorktree(
      {.ID = "wt-1", .ProjectID = std::string(kProject), .WorktreePath = worktree.string(), .BranchName = "b"}));
  Start();
  agents::SessionOptions options;
  options.WorktreeID = "wt-1";
  RZ_ASSERT_OK_AND_ASSIGN(auto live, sessions_->CreateSession(base::NewUUID(), options));
  {
    TrackingFile db(DBPath());
    // Only the first two rows may count: the folder itself and a path below it.
    db.Add("2099-01-01T00:00:00Z", "in it", worktree.string(), 10, 1, 9, 90, 1);
    db.Add("2099-01-01T00:00:01Z", "below it", (worktree / "src").string(), 10, 1, 9, 90, 1);
    db.Add("2099-01-01T00:00:02Z", "elsewhere", ProjectDir(), 10, 1, 9, 90, 1);
    db.Add("2099-01-01T00:00:03Z", "bracket read as a pattern", (home_.path() / "wt1").string(), 10, 1, 9, 90, 1);
  }
  Reply r = Stats(live->ID, Who::kAPIKey);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body.value("project_filter", ""), worktree.string());
  EXPECT_EQ(r.json_body.value("commands", 0), 2);
  EXPECT_EQ(r.json_body["recent"][0].value("original_cmd", ""), "below it");
}

TEST_F(RTKRoutesTest, AnUnreadableDatabaseAnswers502) {
  fs::create_directories(fs::path(DBPath()).parent_path());
  // The file exists but lacks the SQLite header, so it must give an error and not the zeros of a
  // missing database. The temporary stream closes, and so flushes, at the end of the statement.
  std::ofstream(DBPath()) << std::string(4096, 'x');
  Start();
  Reply r = Stats(ann_session_);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json_body.value("error", ""), "failed to open rtk tracking database");
}

TEST_F(RTKRoutesTest, ReadsWhileTheToolWritesSeeWholeTransactions) {
  { TrackingFile db(DBPath()); }
  // The table already exists here, so reads made before the child has started find an empty
  // database and count 0.
  Start();
  RZ_ASSERT_OK_AND_ASSIGN(
      auto child, base::Spawn({.path = fs::read_symlink("/proc/self/exe").string(),
                               .args = {"--gtest_filter=RTKTrackingWriter.Child"},
                               .env = [&] {
                                 // The child gets a copy of the full environment plus the database
                                 // path, which is what keeps its test from being skipped.
                                 std::vector<std::string> env;
                                 for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
                                 env.push_back(std::string(kWriterDBVar) + "=" + DBPath());
                                 return env;
                               }()}));
  std::int64_t last = 0;
  int reads = 0;
  // Ends the loop if the child dies or stalls, so that the final count fails instead of the test
  // hanging.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (last < kWriterTransactions * kRowsPerTransaction && std::chrono::steady_clock::now() < give_up) {
    Reply r = Stats(ann_session_);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::int64_t n = r.json_body.value("commands", std::int64_t{-1});
    EXPECT_EQ(n % kRowsPerTransaction, 0) << "a read saw part of a transaction: " << n;
    // The writer only inserts, so a later read can never count fewer rows.
    EXPECT_GE(n, last);
    EXPECT_EQ(r.json_body.value("saved_tokens", std::int64_t{0}), n * 6);
    last = n;
    ++reads;
  }
  RZ_ASSERT_OK_AND_ASSIGN(auto status, child.Wait(base::Background()));
  EXPECT_TRUE(status.success()) << status.ToString();
  EXPECT_EQ(last, kWriterTransactions * kRowsPerTransaction);
  // A single read would mean the writer had finished before it, and nothing would have been read
  // during the writing.
  EXPECT_GT(reads, 1);
}

}  // namespace
}  // namespace rezaza::server::handlers::testing_system
