// The session terminals routes: start with its shell checks, stop, status, list, history and
// statistics, with terminals switched off, and the ownership rules of the session routes.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "system_routes_fixture.h"

namespace rezaza::server::handlers::testing_system {
namespace {

// Joins by plain concatenation and escapes nothing, so `rest` brings its own leading slash and may
// carry a query: "s1" with "/terminals?active=true" gives
// "/api/agent/sessions/s1/terminals?active=true".
std::string sessionPath(const std::string& id, const std::string& rest) { return "/api/agent/sessions/" + id + rest; }

// The two helpers look from opposite sides: StartTerminal goes through the HTTP route, while Live
// asks the manager directly. A test can thus compare what a route answered with what is really
// running.
class TerminalRoutesTest : public SystemRoutesTest {
 protected:
  // Starts a terminal of `session` for `who` and returns its id.
  std::string StartTerminal(const std::string& session, Who who = Who::kAnn) {
    // No shell is named, so the route picks its default. A refused start is reported without
    // ending the test, and the id then falls back to "", which is why some callers assert that it
    // is not empty.
    Reply r = Do(who, "POST", sessionPath(session, "/terminal/start"), json{{"project_id", kProject}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body.value("terminal_id", "");
  }
  bool Live(const std::string& terminal_id) {
    // An id the manager does not know gives a failed result, and the && stops before the
    // dereference, so unknown and ended terminals both count as not live.
    auto t = manager_->GetSession(terminal_id);
    return t.ok() && !(*t)->Ended();
  }
};

TEST_F(TerminalRoutesTest, StartRefusesABadShellBeforeAnythingRuns) {
  Start();
  struct Case {
    std::string shell, error;
  };
  // The cases hit three checks in turn: an absolute path, the characters, the length.
  // "/bin/../bin/sh" leads to a real shell and is still refused, so the check goes by the text of
  // the path and not by the file it reaches. The last case is 257 characters long, a slash and 256
  // letters, all of them allowed ones, so length is its sole fault.
  for (const Case& c : {Case{"sh", "shell must be an absolute path"},
                        Case{"bin/sh", "shell must be an absolute path"},
                        Case{"/bin/s h", "shell path contains invalid characters"},
                        Case{"/bin/../bin/sh", "shell path contains invalid characters"},
                        Case{"/bin/sh;reboot", "shell path contains invalid characters"},
                        Case{"/" + std::string(256, 'a'), "shell path too long"}}) {
    Reply r = Do(Who::kAnn, "POST", sessionPath(ann_session_, "/terminal/start"),
                 json{{"project_id", kProject}, {"shell", c.shell}}.dump());
    EXPECT_EQ(r.status, 400) << c.shell;
    EXPECT_EQ(r.json_body.value("error", ""), c.error) << c.shell;
  }
  // A 400 alone would not prove that nothing was spawned first, so the manager has to be empty
  // after all six refusals.
  EXPECT_TRUE(manager_->ListAll().empty());
}

TEST_F(TerminalRoutesTest, StartRefusesBadRequests) {
  Start();
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // A project_id of the wrong type counts as an unreadable body, not as a missing id. The third
  // case sends a good shell, so the missing project is the one thing wrong with it. An unknown
  // project is a 404 that carries the repository's own error text.
  for (const Case& c : {Case{"not json", 400, "invalid request body"},
                        Case{R"({"project_id": 7})", 400, "invalid request body"},
                        Case{R"({"shell": "/bin/sh"})", 400, "project_id is required"},
                        Case{R"({"project_id": "nope"})", 404, "project not found: failed to get project: sql: no rows in result set"}}) {
    Reply r = Do(Who::kAnn, "POST", sessionPath(ann_session_, "/terminal/start"), c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(r.json_body.value("error", ""), c.error) << c.body;
  }
  // The manager's own refusal comes back as a 500 with its text.
  Reply r = Do(Who::kAnn, "POST", sessionPath(ann_session_, "/terminal/start"),
               json{{"project_id", kProject}, {"shell", "/usr/bin/env"}}.dump());
  // "/usr/bin/env" is absolute and has plain characters, so it passes the route's own checks and
  // reaches the manager, whose list of allowed shells refuses it. That is why the status differs
  // from the 400s of the shell checks.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json_body.value("error", ""),
            "failed to spawn terminal: shell \"/usr/bin/env\" is not in the allowed shells list");
}

TEST_F(TerminalRoutesTest, AStartedTerminalIsListedStoppedAndKeptAsEnded) {
  // Pins the variable for this test, so the fallback shell checked below does not depend on the
  // account that runs it.
  rezaza::testing::ScopedEnv login_shell("SHELL", "/bin/sh");
  Start();
  // Sent by hand instead of through StartTerminal, because the checks below need the whole reply
  // and not just the id.
  Reply started = Do(Who::kAnn, "POST", sessionPath(ann_session_, "/terminal/start"),
                     json{{"project_id", kProject}}.dump());
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = started.json_body.value("terminal_id", "");
  // Without "/bin/zsh" the default falls back to $SHELL.
  EXPECT_EQ(started.json_body.value("shell", ""), fs::exists("/bin/zsh") ? "/bin/zsh" : "/bin/sh");
  // The request gives neither a folder nor a size, so the project's folder and 24 rows by 80
  // columns are the defaults.
  EXPECT_EQ(started.json_body.value("cwd", ""), ProjectDir());
  EXPECT_EQ(started.json_body.value("rows", 0), 24);
  EXPECT_EQ(started.json_body.value("cols", 0), 80);
  EXPECT_TRUE(started.json_body.contains("created_at"));

  // Without a terminal_id the route answers with a list of the session's running terminals, whose
  // keys are spelled "ID" and "EndedAt". With an id, further down, it answers with one record in
  // snake case. Clients have to expect both shapes.
  Reply live = Get(sessionPath(ann_session_, "/terminal/status"));
  ASSERT_EQ(live.status, 200) << live.body;
  EXPECT_EQ(live.json_body.value("agent_session_id", ""), ann_session_);
  EXPECT_EQ(live.json_body.value("count", 0), 1);
  ASSERT_TRUE(live.json_body["terminals"].is_array());
  EXPECT_EQ(live.json_body["terminals"][0].value("ID", ""), id);
  EXPECT_TRUE(live.json_body["terminals"][0]["EndedAt"].is_null());
  // The key itself must be missing: an empty "Env" would fail here too.
  EXPECT_FALSE(live.json_body["terminals"][0].contains("Env"));

  Reply stored = Get(sessionPath(ann_session_, "/terminal/status?terminal_id=" + id));
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.json_body.value("agent_session_id", ""), ann_session_);
  EXPECT_EQ(stored.json_body.value("working_directory", ""), ProjectDir());
  // The single record leaves the key out while the terminal runs, whereas the live list above
  // holds "EndedAt" as null.
  EXPECT_FALSE(stored.json_body.contains("ended_at"));
  Reply never = Get(sessionPath(ann_session_, "/terminal/status?terminal_id=term_never"));
  EXPECT_EQ(never.status, 404);
  EXPECT_EQ(never.json_body.value("error", ""), "terminal not found");
  EXPECT_EQ(Get(sessionPath(ann_session_, "/terminals?active=true")).json_body.value("count", 0), 1);

  Reply stop = Do(Who::kAnn, "DELETE", sessionPath(ann_session_, "/terminal/stop"), json{{"terminal_id", id}}.dump());
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(stop.json_body, json({{"status", "terminated"}}));
  // Checked right after the reply with no waiting, so the stop must have taken the terminal out of
  // the manager before the route answers.
  EXPECT_FALSE(manager_->GetSession(id).ok());

  // Ended terminals stay in the full list and leave the active one.
  Reply active = Get(sessionPath(ann_session_, "/terminals?active=true"));
  // The default is -1 because a reply without a count would otherwise pass as 0.
  EXPECT_EQ(active.json_body.value("count", -1), 0);
  // An empty list is [] on this route, while the status route below gives null for the same state.
  EXPECT_EQ(active.json_body["terminals"], json::array());
  // Only the exact text "true" is shown to filter: "yes" leaves the filter off, so the ended
  // terminal is returned as well.
  Reply all = Get(sessionPath(ann_session_, "/terminals?active=yes"));
  ASSERT_EQ(all.json_body.value("count", 0), 1) << all.body;
  EXPECT_TRUE(all.json_body["terminals"][0].contains("ended_at"));
  EXPECT_TRUE(Get(sessionPath(ann_session_, "/terminal/status")).json_body["terminals"].is_null());

  // A terminal that is no longer live, or never was, stops without complaint.
  for (const std::string& gone : {id, std::string("term_unknown")}) {
    // The first id has a stored record that ended, the second has no record at all. Both get the
    // same answer as a first stop, so a client may repeat the call.
    Reply again = Do(Who::kAnn, "DELETE", sessionPath(ann_session_, "/terminal/stop"), json{{"terminal_id", gone}}.dump());
    EXPECT_EQ(again.status, 200) << gone;
    EXPECT_EQ(again.json_body.value("status", ""), "terminated");
  }
}

TEST_F(TerminalRoutesTest, StopAndStatusActOnlyOnTerminalsOfTheSessionInThePath) {
  Start();
  const std::string bobs = StartTerminal(bob_session_, Who::kBob);
  ASSERT_FALSE(bobs.empty());

  // Ann may use her own session's path, but bob's terminal is not one of its terminals.
  Reply stop = Do(Who::kAnn, "DELETE", sessionPath(ann_session_, "/terminal/stop"), json{{"terminal_id", bobs}}.dump());
  // An unknown id stops with 200, but a terminal that belongs to another session is refused. The
  // route therefore has to look up whose terminal it is before it answers.
  EXPECT_EQ(stop.status, 404) << stop.body;
  EXPECT_EQ(stop.json_body.value("error", ""), "terminal not found");
  // The status route gives bob's id the same status and text as an id that never existed.
  Reply peek = Get(sessionPath(ann_session_, "/terminal/status?terminal_id=" + bobs));
  EXPECT_EQ(peek.status, 404);
  EXPECT_EQ(peek.json_body.value("error", ""), "terminal not found");
  // The refusals above say nothing about the process, so this asks the manager whether the
  // terminal survived the stop.
  EXPECT_TRUE(Live(bobs));

  // Bob's session itself is refused to her on every session route.
  struct Route {
    std::string method, path, body;
  };
  // The bodies are complete and name a real project and a real terminal, so ownership is the one
  // reason left for a refusal. The 403 covers the session in the path, unlike the 404 above, which
  // covers the terminal in the body or query.
  for (const Route& r : {Route{"DELETE", "/terminal/stop", json{{"terminal_id", bobs}}.dump()},
                         Route{"POST", "/terminal/start", json{{"project_id", kProject}}.dump()},
                         Route{"GET", "/terminal/status", ""},
                         Route{"GET", "/terminal/status?terminal_id=" + bobs, ""},
                         Route{"GET", "/terminals", ""}}) {
    Reply got = Do(Who::kAnn, r.method, sessionPath(bob_session_, r.path), r.body);
    EXPECT_EQ(got.status, 403) << r.method << " " << r.path << " " << got.body;
    EXPECT_EQ(got.json_body.value("error", ""), "access denied: you do not own this session") << r.path;
  }
  EXPECT_TRUE(Live(bobs));
  // Still one terminal: the refused start in the loop did not add a second.
  EXPECT_EQ(manager_->ListSessionsByAgent(bob_session_).size(), 1u);

  // A session that is not stored is unknown to a signed-in user.
  Reply unknown = Get(sessionPath("ABCDEF00-0000-4000-8000-000000000000", "/terminals"));
  EXPECT_EQ(unknown.status, 404);
  // The id was sent with upper-case letters and comes back in lower case, so it is normalised
  // before the lookup.
  EXPECT_EQ(unknown.json_body.value("error", ""), "session not found: abcdef00-0000-4000-8000-000000000000");

  // Bob stops his own terminal.
  Reply own = Do(Who::kBob, "DELETE", sessionPath(bob_session_, "/terminal/stop"), json{{"terminal_id", bobs}}.dump());
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_FALSE(manager_->GetSession(bobs).ok());
}

TEST_F(TerminalRoutesTest, TheAPIKeyReadsButCannotOpenATerminal) {
  Start();
  // Bob opens the terminal himself, since the API key, as checked next, cannot, and the read below
  // needs one to count.
  const std::string id = StartTerminal(bob_session_, Who::kBob);
  Reply open = Do(Who::kAPIKey, "POST", sessionPath(bob_session_, "/terminal/start"), json{{"project_id", kProject}}.dump());
  EXPECT_EQ(open.status, 403);
  EXPECT_EQ(open.json_body.value("code", ""), "user_required");
  EXPECT_EQ(open.json_body.value("error", ""), "Opening a terminal requires a signed-in user");
  // Without a signed-in user no owner is checked.
  EXPECT_EQ(Do(Who::kAPIKey, "GET", sessionPath(bob_session_, "/terminals")).json_body.value("count", 0), 1);
  // A caller with no credentials gets 401, in contrast to the 403 for the API key, which is known
  // but lacks the right to open a terminal.
  EXPECT_EQ(Do(Who::kNobody, "GET", sessionPath(bob_session_, "/terminals")).status, 401);
  EXPECT_TRUE(Live(id));
}

// Without the agent layer there is no session store: the routes serve a signed-in user
// without an owner to compare, as they did before sessions were stored.
TEST_F(TerminalRoutesTest, WithoutTheAgentLayerNoOwnerIsChecked) {
  // Has to be set before Start(), which brings up the server from these settings.
  setup_.agent_layer = false;
  Start();
  const std::string id = StartTerminal(bob_session_, Who::kBob);
  // StartTerminal does not stop the test when it fails, so this does, before the count below is
  // read.
  ASSERT_FALSE(id.empty());
  Reply listed = Get(sessionPath(bob_session_, "/terminal/status"));
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json_body.value("count", 0), 1);
}

TEST_F(TerminalRoutesTest, WithTerminalsOffEveryRouteButHistoryAnswers503) {
  setup_.terminals = false;
  Start();
  struct Route {
    std::string method, path, body;
  };
  // The requests are well formed, so the 503 comes from the switch and not from a body check. The
  // stop names a terminal that does not exist and still gets 503, not the 200 an unknown id gets
  // when terminals are on.
  for (const Route& r : {Route{"POST", sessionPath(ann_session_, "/terminal/start"), json{{"project_id", kProject}}.dump()},
                         Route{"DELETE", sessionPath(ann_session_, "/terminal/stop"), R"({"terminal_id":"t"})"},
                         Route{"GET", sessionPath(ann_session_, "/terminal/status"), ""},
                         Route{"GET", sessionPath(ann_session_, "/terminals"), ""},
                         Route{"GET", "/api/terminal/stats", ""}}) {
    Reply got = Do(Who::kAnn, r.method, r.path, r.body);
    EXPECT_EQ(got.status, 503) << r.path;
    EXPECT_EQ(got.json_body.value("error", ""), "Terminal functionality is not enabled") << r.path;
  }
  // History reads stored commands and needs no running terminal, so it answers even here, and even
  // for an id that was never started.
  EXPECT_EQ(Get("/api/terminals/t1/history").status, 200);
}

// The newest commands up to the limit, in typing order as the repository keeps them for replay.
TEST_F(TerminalRoutesTest, HistoryGivesTheNewestCommandsUnderItsLimit) {
  Start();
  const std::string id = StartTerminal(ann_session_);
  // Written straight to the repository instead of typed into the shell, so the history is exact
  // and there is no output to wait for.
  for (const char* cmd : {"ls", "pwd", "make"}) RZ_ASSERT_OK(repo_->Terminal.RecordTerminalCommand(id, cmd));
  struct Case {
    std::string query;
    json commands;
    int limit;
  };
  // With three commands stored, limit=2 drops the oldest, "ls", and keeps "pwd" and "make" in
  // typing order. Zero and negative limits do not cut the list, yet are echoed as sent. Text that
  // is not a number falls back to the default of 100.
  for (const Case& c : {Case{"", {"ls", "pwd", "make"}, 100},
                        Case{"?limit=0", {"ls", "pwd", "make"}, 0},
                        Case{"?limit=-3", {"ls", "pwd", "make"}, -3},
                        Case{"?limit=2", {"pwd", "make"}, 2},
                        Case{"?limit=two", {"ls", "pwd", "make"}, 100}}) {
    Reply r = Get("/api/terminals/" + id + "/history" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.json_body["commands"], c.commands) << c.query;
    // The count is that of the commands returned, not of those stored: 2 for limit=2 although
    // three exist.
    EXPECT_EQ(r.json_body.value("count", 0), static_cast<int>(c.commands.size())) << c.query;
    EXPECT_EQ(r.json_body.value("limit", 0), c.limit) << c.query;
    EXPECT_EQ(r.json_body.value("terminal_id", ""), id);
  }
  // An unknown terminal gives an empty list, [] and not null.
  EXPECT_EQ(Get("/api/terminals/none/history").json_body["commands"], json::array());
}

TEST_F(TerminalRoutesTest, StatisticsReportTheManagerAndTheDatabase) {
  Start();
  const std::string id = StartTerminal(ann_session_);
  RZ_ASSERT_OK(repo_->Terminal.RecordTerminalCommand(id, "ls"));
  Reply r = Get("/api/terminal/stats");
  ASSERT_EQ(r.status, 200) << r.body;
  // The command went into the repository behind the manager's back, so the manager still counts 0
  // commands while the database counts 1. The whole object is compared, so a new key in the
  // manager's part fails this test.
  EXPECT_EQ(r.json_body["manager"],
            json({{"total_terminal_sessions", 1}, {"active_terminals", 1}, {"total_commands_executed", 0},
                  {"total_data_transferred", 0}, {"average_session_duration_seconds", 0}, {"command_stats", json::object()}}));
  EXPECT_EQ(r.json_body["database"].value("total_sessions", 0), 1);
  EXPECT_EQ(r.json_body["database"].value("active_sessions", 0), 1);
  EXPECT_EQ(r.json_body["database"].value("total_commands", 0), 1);
}

}  // namespace
}  // namespace rezaza::server::handlers::testing_system
