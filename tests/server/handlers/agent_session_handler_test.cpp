// The session record routes: ownership, the list, message pages, context usage, the
// settings routes, agent definitions, user info, the directory check, digests and
// delete-all-but.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "agent_session_fixture.h"
#include "engine/agent_session.h"

namespace rezaza::server::handlers::testing_sessions {
namespace {

using namespace std::chrono_literals;

TEST_F(AgentSessionServerTest, OwnershipGuardsEverySessionRoute) {
  // Three kinds of id: owned by another user, owned by nobody, and well formed but not stored.
  const std::string bobs = AddSession({.owner = "bob"});
  const std::string open = AddSession({});
  const std::string missing = base::NewUUID();
  struct Case {
    SessionCaller caller;
    std::string id;
    int want;
    std::string error;
  };
  // An unowned session is open to the signed-in user. The API key and the server without sign-in
  // are not held to ownership, so both reach Bob's session. A malformed id fails with 400 before a
  // lookup could answer 404.
  const std::vector<Case> cases = {
      {SessionCaller::kUser, bobs, 403, "access denied: you do not own this session"},
      {SessionCaller::kUser, open, 200, ""},
      {SessionCaller::kUser, missing, 404, "session not found: " + missing},
      {SessionCaller::kUser, "not-a-uuid", 400, "invalid session ID"},
      {SessionCaller::kAPIKey, bobs, 200, ""},
      {SessionCaller::kSignInOff, bobs, 200, ""},
  };
  for (const Case& c : cases) {
    // Replaces server and handler for the row's caller; the session manager from the first round
    // is kept.
    Start(c.caller);
    for (const char* route : {"messages", "subagents", "context-usage"}) {
      Reply r = Do("GET", fmt::format("/api/agent/sessions/{}/{}", c.id, route));
      EXPECT_EQ(r.status, c.want) << route << " " << c.id << " " << r.body;
      if (!c.error.empty()) {
        EXPECT_EQ(r.json_body.value("error", ""), c.error) << route;
      }
    }
  }
  // An owner stored as the user's database id is the user. (The stored column refers to user
  // names, so such rows come only from older stores; the check is asked directly.)
  RZ_ASSERT_OK(db_->GetDB().Exec("UPDATE users SET id = 'ann-uid' WHERE username = 'ann'"));
  // Built in memory and never saved. Its owner is the id just given to `ann`, so the check has to
  // match her name to her database id; `bob` has another id and is refused.
  agents::SessionMetadata by_id{.ID = base::NewUUID(), .OwnerUserID = "ann-uid"};
  EXPECT_TRUE(handler_->userOwnsSession("ann", by_id));
  EXPECT_FALSE(handler_->userOwnsSession("bob", by_id));

  // A refused change leaves the session as it was.
  Start(SessionCaller::kUser);
  EXPECT_EQ(Do("PATCH", "/api/agent/sessions/" + bobs + "/view-mode", R"({"view_mode":"zen"})").status, 403);
  // Reads the stored row instead of trusting the 403: the view mode must still be empty.
  RZ_ASSERT_OK_AND_ASSIGN(auto stored, sessions_->Storage()->GetSession(bobs));
  EXPECT_EQ(stored.ViewMode, "");
  // Without the session engine.
  Start(SessionCaller::kUser, nullptr, /*with_manager=*/false);
  // `open` is a session this user may read, so the 503 comes from the absent manager and not from
  // ownership.
  Reply r = Do("GET", "/api/agent/sessions/" + open + "/messages");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json_body.value("error", ""), "agent handler not initialized");
}

TEST_F(AgentSessionServerTest, TheListHoldsOnlyTheCallersAndUnownedSessionsWithoutKeys) {
  // The key is planted in the stored options, so the text searches below would find it if the list
  // passed the options on as they are.
  const std::string mine = AddSession({.owner = "ann", .options = R"({"api_key":"sk-very-secret","model":"x"})"});
  const std::string open = AddSession({.status = "error"});
  const std::string bobs = AddSession({.owner = "bob"});
  const std::string ended = AddSession({.status = "ended", .owner = "ann"});
  Start(SessionCaller::kUser);
  Reply r = Do("GET", "/api/agent/sessions");
  ASSERT_EQ(r.status, 200) << r.body;
  // A set, because the order of the list is not under test.
  std::set<std::string> ids;
  for (const auto& s : r.json_body["sessions"]) ids.insert(s["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{mine, open, ended}));
  // Ann's two sessions and the unowned one; Bob's is left out of the count as well as the list.
  EXPECT_EQ(r.json_body["count"], 3);
  EXPECT_EQ(r.json_body["filter"], "all");
  EXPECT_EQ(r.body.find("sk-very-secret"), std::string::npos);
  EXPECT_EQ(r.body.find("api_key"), std::string::npos);

  struct Case {
    std::string filter;
    std::set<std::string> want;
  };
  // "active" covers sessions that have not ended, including the one in state "error"; the ended
  // one drops out. "error" selects by that exact state.
  for (const Case& c : {Case{"active", {mine, open}}, Case{"error", {open}}}) {
    Reply f = Do("GET", "/api/agent/sessions?status=" + c.filter);
    std::set<std::string> got;
    for (const auto& s : f.json_body["sessions"]) got.insert(s["id"].get<std::string>());
    EXPECT_EQ(got, c.want) << c.filter;
    EXPECT_EQ(f.json_body["filter"], c.filter);
  }
  Start(SessionCaller::kAPIKey);
  // The API key sees all four stored sessions, Bob's included.
  EXPECT_EQ(Do("GET", "/api/agent/sessions").json_body["count"], 4);
  (void)bobs;
}

TEST_F(AgentSessionServerTest, MessagePagesKeepTheirLimitWithinOneToFiveHundred) {
  const std::string id = AddSession({});
  agents::SQLiteSessionStorage storage(db_->GetDB());
  {
    // The rows go in by direct SQL, so the write lock is taken by hand. The inner block releases
    // it before the server starts.
    auto lock = db_->WriteLock();
    // 520 messages are more than the largest page of 500, so `has_more` must be true for every
    // limit in the table.
    for (int i = 1; i <= 520; ++i) {
      RZ_ASSERT_OK(db_->GetDB().Exec(
          "INSERT INTO agent_messages (id, session_id, sequence, role, content, timestamp) VALUES (?, ?, ?, 'user', ?, "
          "CURRENT_TIMESTAMP)",
          base::NewUUID(), id, i, fmt::format("m{}", i)));
    }
  }
  Start(SessionCaller::kSignInOff);
  struct Case {
    std::string limit;
    std::int64_t want;
  };
  // A limit outside 1 to 500 is replaced by the default of 50 and not moved to the nearest bound:
  // 501 gives 50, not 500. Text that is no number is treated alike.
  for (const Case& c : {Case{"0", 50}, Case{"-5", 50}, Case{"501", 50}, Case{"500", 500}, Case{"x", 50}, Case{"7", 7}}) {
    Reply r = Do("GET", fmt::format("/api/agent/sessions/{}/messages?limit={}", id, c.limit));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json_body["limit"], c.want) << c.limit;
    EXPECT_EQ(r.json_body["count"], c.want) << c.limit;
    EXPECT_EQ(r.json_body["total_count"], 520);
    EXPECT_EQ(r.json_body["has_more"], true);
    // A page holds the newest messages in ascending order, so its last entry is `m520` whatever
    // its size. With limit 7 it runs from `m514` to `m520`.
    EXPECT_EQ(r.json_body["messages"].back()["content"], "m520") << "newest page first";
  }
  // The bound is exclusive: sequences 1 to 10 lie before 11 and fill the page of 10 exactly.
  // Nothing older is left, so `has_more` is false although the page is full.
  Reply before = Do("GET", fmt::format("/api/agent/sessions/{}/messages?limit=10&before_sequence=11", id));
  EXPECT_EQ(before.json_body["count"], 10);
  EXPECT_EQ(before.json_body["messages"][0]["content"], "m1");
  EXPECT_EQ(before.json_body["has_more"], false);
  // With sign-in off there is no ownership lookup to fail, so an unknown id yields an empty page.
  // A signed-in user gets 404 for the same request.
  Reply empty = Do("GET", fmt::format("/api/agent/sessions/{}/messages", base::NewUUID()));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json_body["count"], 0);
  EXPECT_EQ(empty.json_body["total_count"], 0);
  EXPECT_EQ(empty.json_body["has_more"], false);
}

TEST_F(AgentSessionServerTest, ContextUsageFallsBackToTheTranscriptThenToAnEmptyPicture) {
  const std::string work = WorkDir();
  // The working directory and `claude_id` together locate the transcript: the first gives the
  // folder, the second the file name `cli-1.jsonl`.
  const std::string with_transcript =
      AddSession({.options = json{{"working_directory", work}}.dump(), .model = "claude-sonnet-4-5", .claude_id = "cli-1"});
  const std::string without = AddSession({.options = json{{"working_directory", work}}.dump(), .model = "claude-opus-4"});
  const std::string direct = AddSession({.model = "gpt-4o"});
  // The transcript folder is named after the working directory with each slash turned into a dash,
  // so `/tmp/h/work` becomes `-tmp-h-work`.
  std::string folder = work;
  std::replace(folder.begin(), folder.end(), '/', '-');
  const fs::path projects = home_.path() / ".claude" / "projects" / folder;
  fs::create_directories(projects);
  std::ofstream(projects / "cli-1.jsonl")
      << R"({"type":"user","message":{"content":"hi"}})" "\n"
      << R"({"type":"assistant","message":{"model":"claude-sonnet-4-5","usage":{"input_tokens":100000,"cache_creation_input_tokens":30000,"cache_read_input_tokens":20000,"output_tokens":999}}})"
      << "\n";
  Start(SessionCaller::kUser);

  Reply r = Do("GET", "/api/agent/sessions/" + with_transcript + "/context-usage");
  ASSERT_EQ(r.status, 200) << r.body;
  // The three input counts are added: 100000 + 30000 + 20000 = 150000. The 999 output tokens are
  // left out. Of a window of 200000 that is 75 percent, which leaves 50000 as free space.
  EXPECT_EQ(r.json_body["total_tokens"], 150000);
  EXPECT_EQ(r.json_body["context_window"], 200000);
  EXPECT_DOUBLE_EQ(r.json_body["percentage"].get<double>(), 75.0);
  EXPECT_EQ(r.json_body["jsonl_fallback"], true);
  EXPECT_EQ(r.json_body["model"], "claude-sonnet-4-5");
  ASSERT_EQ(r.json_body["categories"].size(), 2u);
  EXPECT_EQ(r.json_body["categories"][0], (json{{"name", "Messages"}, {"tokens", 150000}, {"percentage", 75.0}}));
  EXPECT_EQ(r.json_body["categories"][1], (json{{"name", "Free space"}, {"tokens", 50000}, {"percentage", 25.0}}));

  // This session has no `claude_id` and so no transcript to read. The reply is still a success,
  // with the whole window shown as free and `not_connected` set.
  Reply none = Do("GET", "/api/agent/sessions/" + without + "/context-usage");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.json_body["not_connected"], true);
  EXPECT_EQ(none.json_body["model"], "claude-opus-4");
  EXPECT_EQ(none.json_body["categories"], (json::array({{{"name", "Free space"}, {"tokens", 200000}, {"percentage", 100.0}}})));

  // A direct-provider model is not measured.
  Reply d = Do("GET", "/api/agent/sessions/" + direct + "/context-usage");
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.json_body["direct_provider"], true);
  EXPECT_EQ(d.json_body["model"], "gpt-4o");
  EXPECT_EQ(d.json_body["context_window"], 200000);

  // Known only to the store: the usage error itself.
  const std::string ended = AddSession({.status = "ended"});
  // Being ended and added after the manager was made, this session is not live, so there is no
  // picture to fall back to and the error is passed on with 500.
  Reply stored_only = Do("GET", "/api/agent/sessions/" + ended + "/context-usage");
  EXPECT_EQ(stored_only.status, 500);
  EXPECT_EQ(stored_only.json_body.value("error", ""), "session not found: session not found: " + ended);
}

TEST_F(AgentSessionServerTest, SettingsRoutesCheckTheirBodiesAndMapTheSwitchErrors) {
  const std::string live = AddSession({});
  Start(SessionCaller::kUser);
  struct Case {
    std::string path, body;
    int want;
    std::string error;
  };
  // The rows run in order against one session, and the order counts: the first switch to `opus`
  // succeeds, so the same request right after it is refused as no change. View modes are matched
  // by exact case, which is why "Live" fails, and a value of the wrong type is reported as a bad
  // body rather than a bad mode.
  const std::vector<Case> cases = {
      {"view-mode", R"({"view_mode":"Live"})", 400, "view_mode must be 'live' or 'zen'"},
      {"view-mode", R"({"view_mode":5})", 400, "invalid request body"},
      {"view-mode", "not json", 400, "invalid request body"},
      {"view-mode", R"({"view_mode":"zen"})", 200, ""},
      {"avatar", R"({"avatar_id":null})", 200, ""},
      {"options", R"({"auto_handoff_prompt":"go on"})", 200, ""},
      {"model", R"({"provider":"anthropic","model":"opus"})", 200, ""},
      {"model", R"({"provider":"anthropic","model":"opus"})", 400, "session already uses anthropic/opus"},
  };
  for (const Case& c : cases) {
    Reply r = Do("PATCH", fmt::format("/api/agent/sessions/{}/{}", live, c.path), c.body);
    EXPECT_EQ(r.status, c.want) << c.path << " " << c.body << " " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.json_body.value("error", ""), c.error) << c.path;
    }
  }
  RZ_ASSERT_OK_AND_ASSIGN(auto record, sessions_->GetSessionRecord(live));
  EXPECT_EQ(record.ViewMode, "zen");
  EXPECT_EQ(record.Options.AutoHandoffPrompt, "go on");
  // The options request named just the prompt; a field that was not sent must stay unset and not
  // become 0.
  EXPECT_EQ(record.Options.AutoHandoffAfterMessages, std::nullopt);

  // A session that is only stored: view mode changes its row, options are refused.
  const std::string stored = AddSession({.status = "ended"});
  // The view mode is a column of the row and can be changed without a live session. Options need
  // the live one, so the next request gets 404 for the same id.
  EXPECT_EQ(Do("PATCH", "/api/agent/sessions/" + stored + "/view-mode", R"({"view_mode":"zen"})").status, 200);
  RZ_ASSERT_OK_AND_ASSIGN(auto row, sessions_->Storage()->GetSession(stored));
  EXPECT_EQ(row.ViewMode, "zen");
  Reply opts = Do("PATCH", "/api/agent/sessions/" + stored + "/options", R"({"auto_handoff_after_messages":3})");
  EXPECT_EQ(opts.status, 404);
  EXPECT_EQ(opts.json_body.value("error", ""), "session not found");

  // The switch's refusals by their text.
  struct Switch {
    std::string error;
    int want;
  };
  for (const Switch& s : {Switch{"session is processing a prompt - interrupt it or wait for the turn to finish before switching models", 409},
                          Switch{"session not found: x", 404}, Switch{"failed to persist model change: disk", 500},
                          Switch{"session already uses anthropic/opus", 400}}) {
    // Captures the loop's row by reference; this holds because the request is sent within the same
    // round and the next round replaces the handler.
    Start(SessionCaller::kUser, [&](std::string_view, std::string, std::string, std::optional<std::string>) {
      return base::Result<agents::SessionModelChangedMessage>(base::Error(s.error));
    });
    // The base URL of two spaces is accepted along with the rest of the body, so the request gets
    // through to the switch.
    Reply r = Do("PATCH", "/api/agent/sessions/" + live + "/model", R"({"provider":"anthropic","model":"opus","base_url":"  "})");
    EXPECT_EQ(r.status, s.want) << s.error;
    EXPECT_EQ(r.json_body.value("error", ""), s.error);
  }
  // A real base URL needs a signed-in user while sign-in is on.
  Start(SessionCaller::kAPIKey);
  // The same route with a real address. The API key alone is not enough here, and the refusal
  // comes before any model change.
  Reply key = Do("PATCH", "/api/agent/sessions/" + live + "/model",
                 R"({"provider":"custom","model":"m","base_url":"http://127.0.0.1:9/v1"})");
  EXPECT_EQ(key.status, 403);
  EXPECT_EQ(key.json_body.value("error", ""), "Setting a custom base URL requires a signed-in user");
}

TEST_F(AgentSessionServerTest, ConnectorsAreAddressedByTheCanonicalSessionID) {
  const std::string live = AddSession({});
  RZ_ASSERT_OK_AND_ASSIGN(auto defs, repo_->Connector.GetAllConnectorDefinitions());
  // The test needs two connectors from the catalogue: one that gets a connection and one that does
  // not.
  ASSERT_GE(defs.size(), 2u);
  const std::string connected = defs[0].Slug;
  const std::string unconnected = defs[1].Slug;
  database::UserConnection conn{.ConnectorSlug = connected, .Status = "active"};
  RZ_ASSERT_OK(repo_->Connector.SaveConnection(conn));
  Start(SessionCaller::kUser);
  // The id in capitals still names the same session. The requests use this form while the store is
  // read with the original one.
  std::string upper = live;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

  Reply on = Do("POST", fmt::format("/api/agent/sessions/{}/connectors/{}/enable", upper, connected));
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.json_body["message"], fmt::format("Connector {} enabled for session", connected));
  // Asked with the lower-case id. Had the route saved the id as it was typed, this list would be
  // empty.
  RZ_ASSERT_OK_AND_ASSIGN(auto slugs, repo_->Connector.GetSessionConnectorSlugs(live));
  EXPECT_EQ(slugs, std::vector<std::string>{connected});
  Reply list = Do("GET", fmt::format("/api/agent/sessions/{}/connectors", upper));
  EXPECT_EQ(list.json_body["enabled_slugs"], json::array({connected}));
  EXPECT_EQ(list.json_body["enabled_count"], 1);

  // A connector that exists but has no connection is a 400; one missing from the catalogue is a
  // 404, as the last request shows.
  Reply refused = Do("POST", fmt::format("/api/agent/sessions/{}/connectors/{}/enable", live, unconnected));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json_body.value("error", ""),
            fmt::format("no active connection for connector: {} \u2014 configure it first in Connectors settings", unconnected));
  // Turning off needs no active connection, so a connector that could not be enabled can still be
  // disabled.
  EXPECT_EQ(Do("POST", fmt::format("/api/agent/sessions/{}/connectors/{}/disable", live, unconnected)).status, 200);
  Reply unknown = Do("POST", fmt::format("/api/agent/sessions/{}/connectors/nope/enable", live));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json_body.value("error", ""), "connector not found: nope");
}

TEST_F(AgentSessionServerTest, VornConnectorMarksTheSessionsToolsStale) {
  const std::string live = AddSession({});
  database::UserConnection conn{.ConnectorSlug = "vorn", .Status = "active"};
  if (!repo_->Connector.GetConnectorDefinition("vorn").ok()) GTEST_SKIP() << "no vorn connector in the catalogue";
  RZ_ASSERT_OK(repo_->Connector.SaveConnection(conn));
  Start(SessionCaller::kUser);
  // Held across the request on purpose: the flag must change on the live session object the
  // manager hands out, not just in the database.
  RZ_ASSERT_OK_AND_ASSIGN(auto session, sessions_->GetSession(live));
  EXPECT_FALSE(session->claude_tools_stale.load());
  EXPECT_EQ(Do("POST", "/api/agent/sessions/" + live + "/connectors/vorn/enable").status, 200);
  EXPECT_TRUE(session->claude_tools_stale.load());
}

TEST_F(AgentSessionServerTest, AgentDefinitionsStayInsideTheirFolder) {
  const fs::path agents = fs::path(WorkDir()) / ".claude" / "agents";
  fs::create_directories(agents);
  // One file covers the parser's cases: quotes around a value are removed, while the `#` line and
  // the line without a colon are skipped. The blank lines after the block do not count towards the
  // prompt.
  std::ofstream(agents / "reviewer.md") << "---\nname: Reviewer\ndescription: \"reads code\"\n# note\nno colon\n---\n\n\nBe strict.\n";
  std::ofstream(agents / "plain.md") << "no front matter\n";
  std::ofstream(agents / "notes.txt") << "---\nname: x\n---\n";
  // A readable definition one level above the agents folder. If the climbing name below were
  // followed, this is the file it would reach.
  std::ofstream(fs::path(WorkDir()) / ".claude" / "secret.md") << "---\nname: outside\n---\nhidden\n";
  Start(SessionCaller::kUser);

  Reply list = Do("GET", "/api/agents");
  ASSERT_EQ(list.status, 200) << list.body;
  // Of the three files in the folder one is listed: `plain.md` has no front matter and `notes.txt`
  // has the wrong ending.
  EXPECT_EQ(list.json_body["count"], 1);
  // The key is the file name without its ending, `reviewer`; the `name` field keeps the spelling
  // from the front matter.
  EXPECT_EQ(list.json_body["agents"], (json{{"reviewer", {{"description", "reads code"}, {"name", "Reviewer"}}}}));

  Reply detail = Do("GET", "/api/agents/reviewer");
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_EQ(detail.json_body["agent"]["system_prompt"], "Be strict.");
  // "Be strict." has 10 characters, so neither the leading blank lines nor the final newline is
  // counted.
  EXPECT_EQ(detail.json_body["agent"]["system_prompt_length"], 10);

  Reply missing = Do("GET", "/api/agents/foo");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json_body.value("error", ""), "Agent 'foo' not found");
  // The slash is sent as `%2F` so that the name stays a single path segment on its way to this
  // route and becomes `../secret` after decoding. It is refused as a bad name with 400, not looked
  // up and reported as missing.
  Reply climbing = Do("GET", "/api/agents/..%2Fsecret");
  EXPECT_EQ(climbing.status, 400) << climbing.body;
  EXPECT_EQ(climbing.json_body.value("error", ""), "Invalid agent name");
}

TEST_F(AgentSessionServerTest, ContextNamesTheFolderAndItsBranch) {
  const fs::path repo = home_.path() / "repo";
  // A `.git` folder with nothing but HEAD is no working repository, yet it is enough: the branch
  // is read from the text of that file.
  fs::create_directories(repo / ".git");
  std::ofstream(repo / ".git" / "HEAD") << "ref: refs/heads/feature/x\n";
  const std::string with_dir = AddSession({.options = json{{"working_directory", repo.string()}}.dump()});
  const std::string without = AddSession({});
  Start(SessionCaller::kUser);
  Reply r = Do("GET", "/api/agent/sessions/" + with_dir + "/context");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body["working_directory"], repo.string());
  // Everything after `refs/heads/` is the branch, so a name with a slash comes back whole.
  EXPECT_EQ(r.json_body["git_branch"], "feature/x");
  EXPECT_EQ(r.json_body["fallback_used"], false);
  // A session without a folder gets the server's working directory, and `fallback_used` tells the
  // caller so.
  Reply fallback = Do("GET", "/api/agent/sessions/" + without + "/context");
  EXPECT_EQ(fallback.json_body["working_directory"], WorkDir());
  EXPECT_EQ(fallback.json_body["fallback_used"], true);
  const std::string ended = AddSession({.status = "ended"});
  EXPECT_EQ(Do("GET", "/api/agent/sessions/" + ended + "/context").status, 404);

  // Detached heads and `.git` files name no branch.
  std::ofstream(repo / ".git" / "HEAD") << "0123456789abcdef0123456789abcdef01234567\n";
  // HEAD now holds a bare commit hash instead of a `ref:` line, and the answer is an empty name.
  EXPECT_EQ(getGitBranchFromPath(repo.string()), "");
  const fs::path linked = home_.path() / "linked";
  fs::create_directories(linked);
  std::ofstream(linked / ".git") << "gitdir: /elsewhere\n";
  EXPECT_EQ(getGitBranchFromPath(linked.string()), "");
  EXPECT_EQ(getGitBranchFromPath(""), "");
}

TEST(FrontmatterTest, ParsesOnlyPlainDelimitedBlocks) {
  struct Case {
    std::string text;
    std::optional<std::map<std::string, std::string>> want;
  };
  // Quotes are removed in pairs, so the lone `"` of `q` stays. A repeated key keeps its last
  // value, and a line with an empty key is dropped. The closing `---` may end the text without a
  // newline, but it must be there, and the opening one must be the first line. Windows line
  // endings give no block at all.
  const std::vector<Case> cases = {
      {"---\nname: \"x\"\nq: \"\n---\n", std::map<std::string, std::string>{{"name", "x"}, {"q", "\""}}},
      {"---\r\nname: x\r\n---\r\n", std::nullopt},
      {"---\nname: a\nname: b\n:skip\n---", std::map<std::string, std::string>{{"name", "b"}}},
      {"---\nname: x\n", std::nullopt},
      {"name: x\n---\n---\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseFrontmatter(c.text), c.want) << c.text;
}

TEST_F(AgentSessionServerTest, UserInfoNeverCarriesTheAccountsSecrets) {
  Start(SessionCaller::kUser);
  Reply by_name = Do("GET", "/api/users/info/ann");
  ASSERT_EQ(by_name.status, 200) << by_name.body;
  EXPECT_EQ(by_name.json_body["username"], "ann");
  // Searches the raw body and not one field: bcrypt hashes begin with "$2", so a hash would be
  // noticed under whatever key it was sent.
  EXPECT_EQ(by_name.body.find("$2"), std::string::npos);
  EXPECT_FALSE(by_name.json_body.contains("is_admin"));
  // Gives the account an id that differs from its name, so that the two lookups below really take
  // different ways to the same record.
  RZ_ASSERT_OK(db_->GetDB().Exec("UPDATE users SET id = 'ann-uid' WHERE username = 'ann'"));
  Reply by_name_again = Do("GET", "/api/users/info/ann");
  EXPECT_EQ(by_name_again.json_body["id"], "ann-uid");
  EXPECT_EQ(Do("GET", "/api/users/info/ann-uid").body, by_name_again.body);
  EXPECT_EQ(Do("GET", "/api/users/info/nobody").status, 404);
}

TEST_F(AgentSessionServerTest, DirectoryCheckNamesTheReasonAndTheProject) {
  const fs::path file = fs::path(WorkDir()) / "file.txt";
  std::ofstream(file) << "x";
  RZ_ASSERT_OK(repo_->Project.CreateProject({.ID = "proj-1", .Name = "one", .Path = WorkDir(), .IsActive = true}));
  Start(SessionCaller::kUser);
  Reply not_dir = Do("GET", "/api/agent/validate-directory?path=" + file.string());
  // A folder that fails the check is a normal answer with `valid` false and status 200; 400 is
  // kept for a request without a path.
  EXPECT_EQ(not_dir.status, 200);
  EXPECT_EQ(not_dir.json_body, (json{{"valid", false}, {"error", "path is not a directory: " + file.string()}}));
  Reply project = Do("GET", "/api/agent/validate-directory?path=" + WorkDir());
  // The stored project has exactly this path, which is how its id gets into the reply.
  EXPECT_EQ(project.json_body, (json{{"valid", true}, {"path", WorkDir()}, {"project_id", "proj-1"}}));
  Reply empty = Do("GET", "/api/agent/validate-directory");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.json_body, (json{{"valid", false}, {"error", "path parameter is required"}}));
}

TEST_F(AgentSessionServerTest, DigestsConsiderTheFirstHundredOwnedRequests) {
  std::vector<std::string> ids;
  // Session number 5 belongs to Bob and lies within the first hundred, so it tests ownership and
  // the limit together.
  for (int i = 0; i < 150; ++i) ids.push_back(AddSession({.status = "ended", .owner = i == 5 ? "bob" : "ann"}));
  {
    auto lock = db_->WriteLock();
    for (const std::string& id : ids) {
      RZ_ASSERT_OK(db_->GetDB().Exec(
          "INSERT INTO session_digests (session_id, summary, tags, source_version) VALUES (?, 'did things', '[]', '1:idle')", id));
    }
  }
  Start(SessionCaller::kUser);
  json req = {{"generate", false}, {"sessions", json::array()}};
  // The version sent equals the stored `source_version`, so the saved digests are current.
  // Generation is switched off in the request.
  for (const std::string& id : ids) req["sessions"].push_back({{"id", id}, {"version", "1:idle"}});
  req["sessions"].push_back({{"id", "not-a-uuid"}, {"version", "1:idle"}});
  Reply r = Do("POST", "/api/agent/overview/digests", req.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const json& digests = r.json_body["digests"];
  // Of the first 100 requests, 0 to 99, Bob's is dropped, which leaves 99. It still uses up its
  // place: number 100 does not move up to fill the gap.
  EXPECT_EQ(digests.size(), 99u);
  EXPECT_TRUE(digests.contains(ids[0]));
  EXPECT_TRUE(digests.contains(ids[99]));
  EXPECT_FALSE(digests.contains(ids[5])) << "another user's session";
  EXPECT_FALSE(digests.contains(ids[100])) << "past the first 100";
  EXPECT_EQ(Do("POST", "/api/agent/overview/digests", "[").status, 400);
}

// The agent CLI children of this test process.
int childProcesses() {
  // Linux lists children per thread, so the count adds up the `children` files of all threads; a
  // CLI may have been started from any of them.
  int n = 0;
  const std::string base = fmt::format("/proc/{}/task", ::getpid());
  for (const auto& task : fs::directory_iterator(base)) {
    std::ifstream in(task.path() / "children");
    int pid = 0;
    while (in >> pid) ++n;
  }
  return n;
}

TEST_F(AgentSessionServerTest, DeleteAllButEndsLiveSessionsOfTheProjectFirst) {
  const std::string work = WorkDir();
  const std::string opts = json{{"working_directory", work}}.dump();
  // `kept` and `live` share project `p1`; the other two sessions show that a different project and
  // no project are both left alone.
  const std::string kept = AddSession({.project = "p1", .options = opts});
  const std::string live = AddSession({.project = "p1", .options = opts});
  const std::string other_project = AddSession({.project = "p2"});
  const std::string no_project = AddSession({});
  const fs::path script = home_.path() / "script.txt";
  std::ofstream(script) << "expect \"initialize\"\n"
                           R"(send {"type":"control_response","response":{"subtype":"success","request_id":"req_1","response":{}}})"
                           "\nwait-eof\n";
  // Set before the CLI is started, since a child process receives its environment at launch. The
  // script answers the first request and then waits for its input to close, so the process stays
  // alive until the session ends.
  rezaza::testing::ScopedEnv env("FAKE_CLAUDE_SCRIPT", script.string());
  // Must be set before Start, which hands the path to the manager when it makes it.
  cli_path_ = REZAZA_FAKE_CLAUDE;
  Start(SessionCaller::kUser);
  // Reloading starts the CLI for `live`, and the child count of 1 proves that there is a running
  // process for the delete to end.
  RZ_ASSERT_OK(sessions_->ReloadSessionWithOptions(live, agents::SessionOptions{}));
  ASSERT_EQ(childProcesses(), 1);

  Reply r = Do("DELETE", "/api/agent/sessions/delete-all-but/" + kept);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body["deleted_count"], 1);
  EXPECT_EQ(r.json_body["message"], "Deleted 1 sessions");
  EXPECT_EQ(r.json_body["sessions_kept"], kept);
  // The session must be gone from the manager as well as from the store; the next line checks the
  // second.
  EXPECT_FALSE(sessions_->GetSession(live).ok());
  EXPECT_FALSE(sessions_->Storage()->GetSession(live).ok());
  for (const std::string& id : {kept, other_project, no_project}) EXPECT_TRUE(sessions_->Storage()->GetSession(id).ok());
  // The process may take a moment to exit after the reply, so this polls for up to 100 × 50 ms,
  // which is 5 seconds, and stops as soon as no child is left.
  for (int i = 0; i < 100 && childProcesses() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(childProcesses(), 0);

  // The session to keep has no project this time. The sessions still stored belong to `p1` and
  // `p2`, and none of them is deleted.
  Reply none = Do("DELETE", "/api/agent/sessions/delete-all-but/" + no_project);
  EXPECT_EQ(none.json_body["message"], "Deleted 0 sessions");
}

}  // namespace
}  // namespace rezaza::server::handlers::testing_sessions
