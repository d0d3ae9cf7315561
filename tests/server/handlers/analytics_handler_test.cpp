// The analytics and reset routes over loopback HTTP.
#include <gtest/gtest.h>

#include "analytics_fixture.h"

namespace rezaza::server::handlers {
namespace {

using testing_analytics::AnalyticsServerTest;
using testing_analytics::AnalyticsCaller;
using testing_analytics::json;
using testing_analytics::Reply;

// Checks the analytics and reset routes end to end: a test writes its transcripts, starts the
// server, sends requests, then reads the answers and, where it matters, the files left on disk and
// the events the hub recorded. Requests within a test build on each other, because a soft reset
// leaves a baseline on the server that later totals are measured against until it is cleared.
// Stored sessions and the session manager are put in place before the server starts. The byte
// formatting table at the end needs no server.
TEST_F(AnalyticsServerTest, StatsCombineTranscriptsAndStoredSessions) {
  WriteTranscript("projects/-Users-me-app/a.jsonl", std::string(400, ' '));
  WriteTranscript("projects/-Users-me-app/b.jsonl", std::string(800, ' '));
  StoreSession("ended", 3, 0.25);
  UseSessionManager();
  Start();
  Reply r = Do("GET", "/api/stats");
  ASSERT_EQ(r.status, 200) << r.body;
  const json& s = r.json_body;
  EXPECT_EQ(s["cliConversations"], 2);
  // The transcripts hold 400 + 800 = 1200 bytes of blanks, so the count can only come from their
  // size: 1200 / 4 = 300.
  EXPECT_EQ(s["cliTokens"], 300);
  EXPECT_EQ(s["cliActive"], 2);  // just written, no message
  EXPECT_EQ(s["agentSessions"], 1);
  // The stored session has three messages, and the wanted value fits 100 tokens for each of them.
  EXPECT_EQ(s["agentTokens"], 300);
  EXPECT_EQ(s["agentActive"], 0);
  EXPECT_EQ(s["agentTotalCost"], 0.25);
  EXPECT_EQ(s["totalTokens"], 600);
  EXPECT_EQ(s["totalConversations"], 3);
  // 600 tokens over 3 conversations, two transcripts and one stored session.
  EXPECT_EQ(s["avgTokens"], 200);
  EXPECT_EQ(s["activeConversations"], 2);
  EXPECT_EQ(s["resetActive"], false);
  EXPECT_FALSE(s.contains("resetReason"));
  // Keys come in Go's map order.
  EXPECT_TRUE(r.body.starts_with(R"({"activeConversations":2,"agentActive":0,)")) << r.body;

  // A soft reset restarts the totals from zero and leaves the parts alone.
  Reply soft = Do("POST", "/api/reset/soft");
  ASSERT_EQ(soft.status, 200) << soft.body;
  EXPECT_EQ(soft.json_body["status"], "reset");
  EXPECT_EQ(soft.json_body["previousTokens"], 600);
  EXPECT_EQ(soft.json_body["previousConversations"], 3);
  Reply after = Do("GET", "/api/stats");
  // The baseline is taken off the totals: 600 - 600 and 3 - 3. The average then has no
  // conversations to divide by and must still answer 0.
  EXPECT_EQ(after.json_body["totalTokens"], 0);
  EXPECT_EQ(after.json_body["totalConversations"], 0);
  EXPECT_EQ(after.json_body["avgTokens"], 0);
  EXPECT_EQ(after.json_body["cliTokens"], 300);
  EXPECT_EQ(after.json_body["resetActive"], true);
  EXPECT_EQ(after.json_body["resetReason"], "Manual soft reset");
  Reply status = Do("GET", "/api/reset/status");
  EXPECT_EQ(status.json_body["active"], true);
  // The deltas are the amounts held back since the reset, 600 tokens and 3 conversations, not what
  // was added after it.
  EXPECT_EQ(status.json_body["tokenDelta"], 600);
  EXPECT_EQ(status.json_body["conversationDelta"], 3);

  // Fewer than at the reset: 0, never negative.
  std::filesystem::remove(home_.path() / ".claude/projects/-Users-me-app/b.jsonl");
  // The remaining 400 bytes make 100 tokens, plus 300 from the session: 400 - 600 would be -200
  // without the lower bound.
  EXPECT_EQ(Do("GET", "/api/stats").json_body["totalTokens"], 0);

  Reply cleared = Do("DELETE", "/api/reset");
  EXPECT_EQ(cleared.json_body["status"], "cleared");
  EXPECT_EQ(cleared.json_body["message"], "Reset point cleared - showing original counts");
  // Clearing twice is not an error: the second call answers 200 with another status and message.
  Reply none = Do("DELETE", "/api/reset");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.json_body, (json{{"status", "no_reset"}, {"message", "No active reset to clear"}}));
  EXPECT_EQ(Do("GET", "/api/reset/status").json_body, (json{{"active", false}}));

  auto events = hub_.Events();
  // One event for the soft reset and one for the first DELETE. The reads and the DELETE that found
  // nothing broadcast no event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "reset_soft");
  EXPECT_EQ(events[0].second, (json{{"action", "soft"},
                                    {"message", "Soft reset applied"},
                                    {"previousConversations", 3},
                                    {"previousTokens", 600}}));
  EXPECT_EQ(events[1].first, "reset_cleared");
}

TEST_F(AnalyticsServerTest, NothingAtAllAnswersZerosAndNull) {
  // No transcript, no stored session and no session manager: the agent figures must come out as
  // zeros rather than fail the request.
  Start();
  Reply s = Do("GET", "/api/stats");
  ASSERT_EQ(s.status, 200) << s.body;
  // JSON numbers compare by value here, so 0 matches an integer count as well as a floating-point
  // cost.
  for (const char* key : {"totalConversations", "totalTokens", "avgTokens", "agentTotalCost", "cliActive", "agentSessions"}) {
    EXPECT_EQ(s.json_body[key], 0) << key;
  }
  EXPECT_EQ(s.json_body["resetActive"], false);
  Reply d = Do("GET", "/api/data");
  ASSERT_EQ(d.status, 200);
  // An empty conversation list is null, while the process and shell lists below are empty arrays.
  // A client has to handle both forms, so changing either one changes the interface.
  EXPECT_TRUE(d.json_body["conversations"].is_null()) << d.body;
  EXPECT_EQ(d.json_body["activeProcessCount"], 0);
  EXPECT_EQ(d.json_body["claudeDir"], ClaudeDir());
  Reply p = Do("GET", "/api/processes");
  EXPECT_EQ(p.json_body["processes"], json::array());
  EXPECT_EQ(p.json_body["stats"]["Processes"], json::array());
  Reply sh = Do("GET", "/api/shells");
  EXPECT_EQ(sh.json_body["shells"], json::array());
  EXPECT_EQ(sh.json_body["stats"]["total"], 0);
}

TEST_F(AnalyticsServerTest, DataListsConversationsWithTheirKeys) {
  WriteTranscript("projects/-Users-me-app/abc.jsonl",
                  R"({"timestamp":"2020-01-01T00:00:00Z","message":{"role":"user","content":"hi"}})" "\n");
  Start();
  Reply d = Do("GET", "/api/data");
  ASSERT_EQ(d.status, 200) << d.body;
  ASSERT_EQ(d.json_body["conversations"].size(), 1u);
  const json& c = d.json_body["conversations"][0];
  EXPECT_EQ(c["id"], "abc");
  EXPECT_EQ(c["filename"], "abc.jsonl");
  EXPECT_EQ(c["project"], "-Users-me-app");
  EXPECT_EQ(c["messageCount"], 1);
  // The conversation counts as active although its message is dated 2020, since the file itself
  // has just been written.
  EXPECT_EQ(c["status"], "active");
  EXPECT_EQ(c["conversationState"], "Claude Code working...");
  EXPECT_EQ(c["lastModified"], c["created"]);
  EXPECT_TRUE(c.contains("modelProvider") && c.contains("modelName"));
  // Parsing sorts the keys, so their order on the wire can only be checked in the raw body.
  EXPECT_TRUE(d.body.find(R"({"id":"abc","filename":"abc.jsonl","filePath":)") != std::string::npos) << d.body;
}

TEST_F(AnalyticsServerTest, ProcessesAndShellsFromTheListings) {
  AnalyticsOptions options;
  int ps_runs = 0;
  // The injected listing replaces the real process table and counts its runs. Of its three lines,
  // the header and the grep that merely mentions the name must be dropped, which leaves process
  // 101.
  options.process_listing = [&ps_runs]() -> base::Result<std::string> {
    ++ps_runs;
    return std::string(
        "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n"
        "me 101 2.0 1.0 1 1 pts/1 Sl+ 10:00 0:05 node /usr/lib/node_modules/claude/cli.js --cwd=/srv/app\n"
        "me 102 0.0 0.0 1 1 pts/2 S+ 10:00 0:00 grep claude\n");
  };
  options.shell_listing = []() -> base::Result<std::string> {
    return std::string("me 201 0.0 0.0 1 1 ? S 10:00 0:00 bash -c sleep 100\n");
  };
  Start(std::move(options));
  Reply p = Do("GET", "/api/processes");
  ASSERT_EQ(p.status, 200) << p.body;
  ASSERT_EQ(p.json_body["processes"].size(), 1u);
  EXPECT_EQ(p.json_body["processes"][0]["PID"], "101");
  // The working directory is read from the --cwd= argument of the command line.
  EXPECT_EQ(p.json_body["processes"][0]["WorkingDir"], "/srv/app");
  EXPECT_EQ(p.json_body["stats"]["Total"], 1);
  EXPECT_EQ(p.json_body["stats"]["WithKnownWorkingDir"], 1);
  // The data route takes its count from the same cached listing as the process route, so two
  // requests have cost one run.
  EXPECT_EQ(Do("GET", "/api/data").json_body["activeProcessCount"], 1);
  EXPECT_EQ(ps_runs, 1);  // one listing behind the cache
  EXPECT_EQ(Do("POST", "/api/refresh").json_body["status"], "refreshed");
  Do("GET", "/api/processes");
  // The refresh dropped the cached listing. The refresh and the request after it together add one
  // run, not two.
  EXPECT_EQ(ps_runs, 2);
  Reply sh = Do("GET", "/api/shells");
  ASSERT_EQ(sh.json_body["shells"].size(), 1u);
  EXPECT_EQ(sh.json_body["shells"][0]["pid"], "201");
  EXPECT_EQ(sh.json_body["shells"][0]["status"], "idle");
  EXPECT_EQ(sh.json_body["stats"]["idle"], 1);
}

TEST_F(AnalyticsServerTest, ClearNeedsASignedInUserAndRemovesTheBaseline) {
  WriteTranscript("projects/p/a.jsonl", "{}\n");
  Start();
  // The baseline is set first so that the clear has something to remove. It must be gone
  // afterwards, or new conversations would be measured against deleted ones.
  ASSERT_EQ(Do("POST", "/api/reset/soft").status, 200);
  Reply refused = Do("POST", "/api/reset/clear", "", AnalyticsCaller::kAPIKey);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json_body,
            (json{{"code", "user_required"}, {"error", "Deleting all conversations requires a signed-in user"}}));
  // The refusal has to come before any deletion, so the transcript is still there.
  EXPECT_TRUE(std::filesystem::exists(home_.path() / ".claude/projects/p/a.jsonl"));

  Reply cleared = Do("POST", "/api/reset/clear");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.json_body["status"], "cleared");
  EXPECT_EQ(cleared.json_body["message"], "All conversations have been permanently deleted");
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".claude/projects/p/a.jsonl"));
  EXPECT_EQ(Do("GET", "/api/reset/status").json_body["active"], false);
  EXPECT_EQ(hub_.Events().back().first, "reset_clear");
}

TEST_F(AnalyticsServerTest, ArchiveKeepsTheBaselineAndAFailureStopsEarly) {
  WriteTranscript("projects/p/a.jsonl", "{}\n");
  Start();
  // Unlike clear, soft reset and archive accept the API key without a signed-in user.
  ASSERT_EQ(Do("POST", "/api/reset/soft", "", AnalyticsCaller::kAPIKey).status, 200);
  Reply archived = Do("POST", "/api/reset/archive", "", AnalyticsCaller::kAPIKey);
  ASSERT_EQ(archived.status, 200) << archived.body;
  EXPECT_EQ(archived.json_body["status"], "archived");
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".claude/projects/p/a.jsonl"));
  // Archiving moves the transcript away but leaves the baseline active, where clear removes it.
  EXPECT_EQ(Do("GET", "/api/reset/status").json_body["active"], true);
  // The count is kept so that the failed archive below can be shown to add no event.
  const std::size_t events = hub_.Events().size();

  // With a file where the archive folder belongs, nothing more happens.
  std::filesystem::remove_all(home_.path() / ".claude/archive");
  // Paths are relative to the agent directory, so this puts a plain file at the very path where
  // the archive directory has to be created.
  WriteTranscript("archive", "x");
  Reply failed = Do("POST", "/api/reset/archive");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json_body["status"], "failed");
  EXPECT_TRUE(failed.json_body["error"].get<std::string>().starts_with("failed to create archive directory: "));
  EXPECT_EQ(hub_.Events().size(), events);
}

TEST(FormatBytesTest, Table) {
  struct Case {
    std::int64_t bytes;
    std::string_view want;
  };
  // Values under 1024 stay whole bytes, and larger ones are divided by 1024 per unit with one
  // decimal: 1536 / 1024 = 1.5. Negative values are not scaled. The last case, 5 × 2^60, still
  // fits the signed 64-bit range, which ends just below 8 × 2^60.
  for (auto [bytes, want] : {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1.0 KB"}, Case{1536, "1.5 KB"},
                             Case{1048576, "1.0 MB"}, Case{-4096, "-4096 B"},
                             Case{std::int64_t{5} << 60, "5.0 EB"}}) {
    EXPECT_EQ(FormatBytes(bytes), want) << bytes;
  }
}

}  // namespace
}  // namespace rezaza::server::handlers
