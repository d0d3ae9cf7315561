// Jobs with the real `just`: what a run records, how it ends, stopping, the output bounds,
// and the job routes across projects.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "just_fixture.h"

namespace rezaza::server::handlers {
namespace {

using testing_just::json;
using testing_just::Reply;

// Each test writes a justfile into the project folder, starts recipes over the run route and then
// checks the job's JSON record, the routes' answers or the processes behind the job. The id in the
// run's answer ties the steps together: it leads to the record, to stopping, to deleting and to
// the stream. Recipes leave files such as `pid` in the project folder, so a test can wait until a
// recipe has reached a known point before it acts. Process groups are polled against a deadline,
// because members may vanish a little after the route has answered.
class JustJobsTest : public testing_just::JustRoutesTest {};
using namespace std::chrono_literals;

constexpr std::string_view kJobsJustfile = R"(crlf:
    @printf 'a\r\nb'
three:
    @echo before; exit 3
signal:
    @kill -KILL $PPID
where:
    @pwd; echo "$TERM"
bytes:
    @printf '\377ok\n'
echo *words:
    @echo {{words}}
)";

TEST_F(JustJobsTest, RecordsOutputAndEndingOfEachRecipe) {
  WriteJustfile(std::string(kJobsJustfile));
  // The recipe `where` must print xterm-256color although the test's own environment says dumb, so
  // the runner sets TERM itself instead of passing it on.
  rezaza::testing::ScopedEnv term("TERM", "dumb");
  struct Case {
    std::string recipe;
    std::string output;
    std::string status;
    int exit_code;
  };
  // In `crlf` the carriage return is dropped and the unfinished last line `b` gains a newline. In
  // `signal` the shell kills its parent, which is `just` itself, so no error text is printed and
  // the exit code is -1 instead of a real one.
  const Case cases[] = {
      {"crlf", "a\nb\n", "completed", 0},
      {"three", "before\nerror: recipe `three` failed on line 4 with exit code 3\n", "failed", 3},
      {"signal", "", "failed", -1},
      {"where", ProjectDir() + "\nxterm-256color\n", "completed", 0},
      {"bytes", "\xef\xbf\xbdok\n", "completed", 0},  // not UTF-8: replaced on the way out
  };
  for (const Case& c : cases) {
    json job = RunToEnd(c.recipe);
    EXPECT_EQ(job["output"], c.output) << c.recipe;
    EXPECT_EQ(job["status"], c.status) << c.recipe;
    EXPECT_EQ(job["exit_code"], c.exit_code) << c.recipe;
  }
}

TEST_F(JustJobsTest, TheJobRecordKeepsItsKeyOrderAndTimes) {
  WriteJustfile(std::string(kJobsJustfile));
  Reply r = Run("echo", {"a b", "key=value"});
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer of the run comes at once, with the zero finish time.
  const std::string id = r.json_body["job"]["id"];
  // The raw body is matched, not the parsed JSON, because looking keys up by name would not show
  // their order.
  EXPECT_TRUE(RE2::FullMatch(r.body,
                             R"re(\{"job":\{"id":"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}",)re"
                             R"re("project_id":"proj-1","recipe":"echo","args":\["a b","key=value"\],)re"
                             R"re("status":"running","exit_code":0,"output":"",)re"
                             R"re("started_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)",)re"
                             R"re("finished_at":"0001-01-01T00:00:00Z"\}\})re"))
      << r.body;
  json job = WaitEnded(id);
  EXPECT_EQ(job["output"], "a b key=value\n");
  EXPECT_NE(job["finished_at"], "0001-01-01T00:00:00Z");
  // Without arguments the key is left out.
  Reply bare = Run("crlf");
  EXPECT_FALSE(bare.json_body["job"].contains("args")) << bare.body;
  // Waiting here keeps the recipe from still running when the test is torn down.
  WaitEnded(bare.json_body["job"]["id"]);
}

TEST_F(JustJobsTest, StopEndsASilentRecipesWholeGroupAndItsRecordStays) {
  // The shell and its sleep ignore SIGTERM: only the SIGKILL that follows ends them.
  WriteJustfile("quiet:\n    @trap '' TERM; echo $$ > pid; sleep 60\n");
  Reply r = Run("quiet");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.json_body["job"]["id"];
  // The recipe writes its pid only after the trap is set, so once the file is there SIGTERM is
  // already ignored. An ignored signal stays ignored across exec, which is why `sleep` ignores it
  // too.
  const pid_t shell = std::stoi(WaitForFile(testing_just::fs::path(ProjectDir()) / "pid"));
  // The group must be read while the shell lives; after the stop the pid no longer leads to it.
  const pid_t group = ::getpgid(shell);
  ASSERT_GT(group, 0);
  ASSERT_GT(testing_just::LiveGroupMembers(group), 0);

  Reply stop = Do("POST", JobPath(id) + "/stop");
  ASSERT_EQ(stop.status, 200) << stop.body;
  const json stopped = stop.json_body["job"];
  EXPECT_EQ(stopped["status"], "failed");
  // A stopped job reports 0, not the -1 of a recipe killed by a signal, so only the status and the
  // note in the output tell that it did not complete.
  EXPECT_EQ(stopped["exit_code"], 0);
  EXPECT_EQ(stopped["output"], "\n--- Stopped by user ---");
  EXPECT_NE(stopped["finished_at"], "0001-01-01T00:00:00Z");

  const auto until = std::chrono::steady_clock::now() + 3s;
  while (testing_just::LiveGroupMembers(group) > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(testing_just::LiveGroupMembers(group), 0) << "the group outlived the stop by 3 s";
  // The runner has seen the end by now; the record is still the stop's.
  std::this_thread::sleep_for(300ms);
  // The whole record is compared, so a late write by the runner to the status, exit code, output
  // or finish time would show.
  EXPECT_EQ(Do("GET", JobPath(id)).json_body["job"], stopped);

  Reply again = Do("POST", JobPath(id) + "/stop");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json_body["error"], "job is not running");
}

TEST_F(JustJobsTest, OutputBoundsKeepTheJobGoingToItsEnd) {
  // `long` writes 2 MiB without a newline and then ends that line. `flood` writes 16-byte lines,
  // and 20971520 / 16 = 1310720, so `head` cuts exactly at the end of a line.
  WriteJustfile(
      "long:\n    @head -c 2097152 /dev/zero | tr '\\0' x; echo; echo done\n"
      "flood:\n    @yes 0123456789abcde | head -c 20971520; echo after\n");
  json long_line = RunToEnd("long");
  EXPECT_EQ(long_line["status"], "completed");
  // The overlong line is cut to one byte under the limit and its rest is dropped up to the
  // newline; the next line, `done`, is recorded as usual.
  EXPECT_EQ(long_line["output"], std::string(kJustLineMaxBytes - 1, 'x') + "\ndone\n");

  json flood = RunToEnd("flood");
  EXPECT_EQ(flood["status"], "completed");
  const std::string out = flood["output"];
  // Only the note may go beyond the bound, and the later `after` is not recorded. The recipe still
  // completes, so its output is read on after the bound is reached.
  ASSERT_EQ(out.size(), kJustOutputMaxBytes + kJustTruncatedNote.size());
  EXPECT_TRUE(out.starts_with("0123456789abcde\n0123456789abcde\n"));
  EXPECT_TRUE(out.ends_with("0123456789abcde\n" + std::string(kJustTruncatedNote)));
}

TEST_F(JustJobsTest, JobsAreReachedByIdThroughAnyProjectPath) {
  WriteJustfile("wait:\n    @sleep 30\n");
  Reply r = Run("wait");
  ASSERT_EQ(r.status, 200);
  const std::string id = r.json_body["job"]["id"];
  // A project without jobs answers null, not an empty array.
  EXPECT_EQ(Do("GET", "/api/projects/proj-2/just/jobs").body, R"({"jobs":null})");
  json listed = Do("GET", "/api/projects/proj-1/just/jobs").json_body["jobs"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);

  // The project in the path does not limit the lookup: a job of proj-1 is read, stopped and
  // deleted through proj-2, while the listing above stays separate per project.
  EXPECT_EQ(Do("GET", JobPath(id, "proj-2")).json_body["job"]["id"], id);
  EXPECT_EQ(Do("POST", JobPath(id, "proj-2") + "/stop").json_body["job"]["status"], "failed");
  Reply del = Do("DELETE", JobPath(id, "proj-2"));
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"message":"job deleted successfully"})");
  for (auto [method, suffix] : {std::pair{"GET", ""}, std::pair{"POST", "/stop"}, std::pair{"DELETE", ""},
                                std::pair{"GET", "/stream"}}) {
    Reply gone = Do(method, JobPath(id) + suffix);
    EXPECT_EQ(gone.status, 404) << method << suffix;
    EXPECT_EQ(gone.json_body["error"], "job not found") << method << suffix;
  }
}

TEST_F(JustJobsTest, ADeletedJobRunsOnUnseenAndCloseStopsWhatStillRuns) {
  WriteJustfile(
      "brief:\n    @sleep 0.3; echo done > brief-done\n"
      "stubborn:\n    @trap '' TERM; echo $$ > pid; sleep 60\n");
  Reply brief = Run("brief");
  ASSERT_EQ(brief.status, 200);
  // The delete comes while the recipe is still in its 0.3 s sleep, so the file it writes
  // afterwards shows that deleting a job does not end its process.
  ASSERT_EQ(Do("DELETE", JobPath(brief.json_body["job"]["id"])).status, 200);

  ASSERT_EQ(Run("stubborn").status, 200);
  const pid_t group = ::getpgid(std::stoi(WaitForFile(testing_just::fs::path(ProjectDir()) / "pid")));
  ASSERT_GT(group, 0);
  // This wait has to come before Close, which would otherwise stop the brief recipe before it
  // wrote its file.
  EXPECT_EQ(WaitForFile(testing_just::fs::path(ProjectDir()) / "brief-done"), "done\n") << "the deleted job ran to its end";

  const auto begin = std::chrono::steady_clock::now();
  handler_->Close();
  // The recipe ignores SIGTERM and sleeps for 60 s, so returning within 4 s means Close neither
  // waited for it to finish nor relied on SIGTERM alone.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
  // Close reaps the recipe's own process; the rest of the group got its SIGKILL, which the
  // kernel delivers and the orphans' reaper completes a moment later on a busy machine.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (testing_just::LiveGroupMembers(group) > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(testing_just::LiveGroupMembers(group), 0) << "the group outlived Close by 3 s";
  // After Close a new run is refused with 503, even for a recipe that ran before.
  Reply refused = Run("brief");
  EXPECT_EQ(refused.status, 503);
}

}  // namespace
}  // namespace rezaza::server::handlers
