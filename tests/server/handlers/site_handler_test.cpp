// The site routes over loopback HTTP: starting with its defaults and request rules, the
// bound on background runs, the list's page, the detail object, downloads (stored package
// and a zip built from the site's files, read back by Python's zipfile), artifacts of
// another project, the sandboxed preview, cancel, retry that runs again, deletion that ends
// the project's sessions, and the ownership of projects between two users and the API key.
#include "server/handlers/site_handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/run_capture.h"
#include "base/uuid.h"
#include "site_api_fixture.h"

namespace rezaza::server::handlers::testing_site {
namespace {

using sg::testing::Eventually;
using ::testing::HasSubstr;

// Polls the fixture's record of entered runs until `id` is in it, and gives false once Eventually
// gives up. Entered returns a copy made under the lock, so the loop can walk it while background
// runs add to the original.
bool HasEntered(SiteAPITest& t, const std::string& id) {
  return Eventually([&] {
    for (const auto& e : t.Entered()) {
      if (e == id) return true;
    }
    return false;
  });
}

// Asks for up to 1000 records from the start, far more than the callers create, so the size is the
// total. A failed listing fails the test and counts as 0.
std::size_t StoredProjects(database::Repository& repo) {
  auto all = repo.SiteProject.ListSiteProjects(1000, 0);
  EXPECT_TRUE(all.ok());
  return all.ok() ? all->size() : 0;
}

// Sessions without a project are skipped: ProjectID is optional and is tested before it is read.
std::vector<agents::Session> ProjectSessions(agents::SessionManager& m, const std::string& id) {
  std::vector<agents::Session> out;
  for (auto& s : m.ListSessions()) {
    if (s.ProjectID && *s.ProjectID == id) out.push_back(s);
  }
  return out;
}

TEST_F(SiteAPITest, AStartWithOnlyADescriptionAnswersAtOnceWithTheDefaults) {
  ::testing::internal::CaptureStdout();
  // Standard output is captured from before the request, because the run prints its failure from
  // the background at a time the test does not control.
  Reply r = Do("POST", "/api/site/generate", R"({"description":"a bakery site"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = r.json_body.value("id", "");
  EXPECT_TRUE(id.starts_with("lp_")) << id;
  EXPECT_EQ(r.json_body["status"], "planning");
  EXPECT_EQ(r.json_body["provider"], "claude");
  EXPECT_EQ(r.json_body["model"], "sonnet");
  EXPECT_EQ(r.json_body["user_description"], "a bakery site");
  // The project does have an owner, as the stored record shows below; the answer just leaves the
  // field out. An unset completion time is left out too.
  EXPECT_FALSE(r.json_body.contains("completed_at"));
  EXPECT_FALSE(r.json_body.contains("owner_user_id"));

  // The run is held in its first phase: the answer did not wait for it.
  ASSERT_TRUE(HasEntered(*this, id));
  // RunOwner looks the id up with operator[], which gives "no owner" for an id not yet recorded,
  // so it may only be asked after HasEntered. The run records its entry and its owner under one
  // lock, so seeing the first guarantees the second.
  EXPECT_EQ(RunOwner(id), "ann");
  RZ_ASSERT_OK_AND_ASSIGN(auto stored, gen_->GetProject(id));
  EXPECT_EQ(stored.OwnerUserID, "ann");
  EXPECT_EQ(stored.Status, "planning");

  // Its failure is the generator's to record, and one line on standard output.
  Release();
  // The printed line and the final record are both products of the ending run, so neither is read
  // before the last run is gone.
  ASSERT_TRUE(RunsEnd());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Site generation failed for project " + id + ": orchestration failed: no plan\n"));
  RZ_ASSERT_OK_AND_ASSIGN(stored, gen_->GetProject(id));
  EXPECT_EQ(stored.Status, "failed");
  // The same failure is worded twice: the printed line has a small "orchestration failed", the
  // stored message a capital one.
  EXPECT_EQ(stored.ErrorMessage, "Orchestration failed: no plan");
}

TEST_F(SiteAPITest, StartRequestRules) {
  Release();  // runs end at once
  struct Case {
    std::string body;
    int status;
    std::string error;  // empty for a 201
  };
  // Defaults are filled in before the model is checked: a body with only "kimi" is refused for the
  // model "sonnet", which it never named. Model and provider names are case-sensitive, and
  // "custom" takes any model name. A description of spaces counts as given, while an empty or
  // absent one does not. A field of the wrong type, even one inside the style list, spoils the
  // whole body.
  const Case cases[] = {
      {R"({"description":"d","provider":"custom","model":"any-name-at-all"})", 201, ""},
      {R"({"description":"d","provider":"deepseek","model":"deepseek-chat"})", 201, ""},
      {R"({"description":"d","model":"claude-opus-4-8"})", 201, ""},
      {R"({"description":"   "})", 201, ""},
      {R"({"description":"d","provider":"claude","model":"Sonnet"})", 400,
       "model Sonnet is not supported by provider claude"},
      {R"({"description":"d","provider":"kimi"})", 400, "model sonnet is not supported by provider kimi"},
      {R"({"description":"d","provider":"glm"})", 400, "model sonnet is not supported by provider glm"},
      {R"({"description":"d","provider":"custom","model":""})", 201, ""},  // the default "sonnet" is a name
      {R"({"description":"d","provider":"openai","model":"gpt-4o"})", 400, "unsupported provider: openai"},
      {R"({"description":"d","provider":"Claude"})", 400, "unsupported provider: Claude"},
      {R"({"description":""})", 400, "description is required"},
      {R"({"category":"food"})", 400, "description is required"},
      {"not json", 400, "invalid request body"},
      {R"(["d"])", 400, "invalid request body"},
      {R"({"description":"d","style_preferences":"modern"})", 400, "invalid request body"},
      {R"({"description":"d","style_preferences":[1,2]})", 400, "invalid request body"},
      {R"({"description":42})", 400, "invalid request body"},
  };
  // Counts the accepted requests, five in the table and one after it. Comparing it with the stored
  // projects at the end shows that no refused request left a record behind.
  std::size_t created = 0;
  for (const Case& c : cases) {
    Reply r = Do("POST", "/api/site/generate", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status == 201) {
      ++created;
    } else {
      EXPECT_EQ(r.json_body, (json{{"error", c.error}})) << c.body;
    }
  }
  // The request's own fields reach the record.
  Reply full = Do("POST", "/api/site/generate",
                  R"({"description":"d","category":"food","style_preferences":["modern","warm"],"notes":"n"})");
  ASSERT_EQ(full.status, 201);
  ++created;
  EXPECT_EQ(full.json_body["category"], "food");
  // The list is kept as JSON text, so it comes back as a string and not as an array.
  EXPECT_EQ(full.json_body["style_preferences"], R"(["modern","warm"])");
  EXPECT_EQ(full.json_body["additional_notes"], "n");

  // A description past the route's body limit is refused before anything is made.
  Reply huge = Do("POST", "/api/site/generate", json{{"description", std::string(50 << 20, 'x')}}.dump());
  // 50 << 20 is 52,428,800 characters for the description alone; the key, quotes and braces come
  // on top.
  EXPECT_EQ(huge.status, 413);
  // Starting is a privileged action: the API key alone is refused.
  Reply key = Do("POST", "/api/site/generate", R"({"description":"d"})", Who::kAPIKey);
  EXPECT_EQ(key.status, 403);
  EXPECT_EQ(key.json_body.value("code", ""), "user_required");
  // The table, the oversized body and the API key's attempt are all settled by this one number: 6
  // records, one for each 201.
  EXPECT_EQ(StoredProjects(*repo_), created);
  EXPECT_TRUE(RunsEnd());
}

TEST_F(SiteAPITest, BackgroundRunsAreBoundedAndShutdownEndsThem) {
  std::vector<std::string> ids;
  // HoldRuns is in force and nothing releases the runs, so each start keeps its place and the loop
  // fills the limit exactly.
  for (std::size_t i = 0; i < sg::kMaxBackgroundGenerations; ++i) {
    Reply r = Do("POST", "/api/site/generate", R"({"description":"d"})");
    ASSERT_EQ(r.status, 201) << r.body;
    ids.push_back(r.json_body["id"]);
  }
  // Every run must be seen inside its phase first, so that the shutdown below meets runs that are
  // really waiting and not ones that have yet to begin.
  for (const auto& id : ids) ASSERT_TRUE(HasEntered(*this, id));
  Reply full = Do("POST", "/api/site/generate", R"({"description":"d"})");
  EXPECT_EQ(full.status, 503);
  // The loop follows the constant, but this text spells out 8, so a change of the limit has to be
  // made here as well.
  EXPECT_EQ(full.json_body, (json{{"error", "too many site generations running (at most 8)"}}));
  EXPECT_EQ(StoredProjects(*repo_), ids.size());

  // Shutdown cancels the held runs and waits for them.
  gen_->Shutdown();
  // Checked without polling, because Shutdown returns only after the runs are over. The end of a
  // run's context wakes its wait through Poke, which is why this works without Release.
  EXPECT_EQ(gen_->backgroundRuns().Active(), 0u);
  RZ_ASSERT_OK_AND_ASSIGN(auto row, gen_->GetProject(ids[0]));
  EXPECT_EQ(row.Status, "failed");
  // The held phase returns "held run cancelled", but that text is not what gets stored: a run
  // whose context has ended is recorded with this fixed message.
  EXPECT_EQ(row.ErrorMessage, "Generation cancelled by user");
  // The places are free again by now, so the refusal has a different cause and a different text
  // from the one above. TearDown calls Shutdown a second time, so it has to bear being repeated.
  Reply after = Do("POST", "/api/site/generate", R"({"description":"d"})");
  EXPECT_EQ(after.status, 503);
  EXPECT_EQ(after.json_body, (json{{"error", "the site generator is shutting down"}}));
}

TEST_F(SiteAPITest, TheListPageAsParsed) {
  Reply empty = Get("/api/site/projects");
  ASSERT_EQ(empty.status, 200);
  // With no query the limit is 50 and the offset 0, and an empty page is null instead of an empty
  // array.
  EXPECT_EQ(empty.json_body, (json{{"limit", 50}, {"offset", 0}, {"projects", nullptr}}));

  // The rows go straight into the repository, so no workspace is made and no run starts. There are
  // 505 of them, just over the 500 that one page can hold, so that the cap shows. They have no
  // owner, which keeps them visible to the caller.
  for (int i = 0; i < 505; ++i) {
    database::SiteProject p;
    p.ID = "lp_" + base::NewUUID();
    p.UserDescription = "d";
    p.Provider = "claude";
    p.Model = "sonnet";
    p.Status = "running";
    p.CreatedAt = p.UpdatedAt = base::Time::Now();
    RZ_ASSERT_OK(repo_->SiteProject.CreateSiteProject(&p));
  }
  struct Case {
    std::string query;
    std::int64_t limit, offset;
    std::size_t count;
  };
  // A limit that is zero, negative or not a number becomes 50, and a negative offset becomes 0. A
  // limit above 500 is echoed as it was asked for, yet only 500 records come: "limit=900" answers
  // 900 with 500 rows. An offset of 504 into 505 rows leaves 1, although 2 were asked for.
  for (const auto& c : {Case{"", 50, 0, 50}, Case{"?limit=0", 50, 0, 50}, Case{"?limit=-3", 50, 0, 50},
                        Case{"?limit=abc", 50, 0, 50}, Case{"?offset=-1", 50, 0, 50},
                        Case{"?limit=900", 900, 0, 500}, Case{"?limit=2&offset=504", 2, 504, 1},
                        Case{"?limit=99999999999999", 99999999999999, 0, 500}}) {
    Reply r = Get("/api/site/projects" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.json_body["limit"], c.limit) << c.query;
    EXPECT_EQ(r.json_body["offset"], c.offset) << c.query;
    EXPECT_EQ(r.json_body["projects"].size(), c.count) << c.query;
  }
  // A record of the list leaves an unset completion time out.
  Reply one = Get("/api/site/projects?limit=1");
  EXPECT_FALSE(one.json_body["projects"][0].contains("completed_at"));
}

TEST_F(SiteAPITest, EmptyListsAreNullBesideTheirCount) {
  auto p = Project("running");
  // The last path names a project that does not exist: its steps are an empty list with status
  // 200, not a 404.
  for (const std::string& path : std::vector<std::string>{"/api/site/projects/" + p.ID + "/steps", "/api/site/projects/" + p.ID + "/artifacts",
                                 std::string("/api/site/templates"), "/api/site/projects/lp_" + base::NewUUID() + "/steps"}) {
    Reply r = Get(path);
    ASSERT_EQ(r.status, 200) << path;
    ASSERT_EQ(r.json_body.size(), 2u) << r.body;
    EXPECT_EQ(r.json_body["count"], 0) << path;
    // The list's name depends on the path, so all three are tried. The size check above allows
    // just the count and one more member.
    for (const char* key : {"steps", "artifacts", "templates"}) {
      if (r.json_body.contains(key)) {
        EXPECT_TRUE(r.json_body[key].is_null()) << path;
      }
    }
  }
}

TEST_F(SiteAPITest, TheDetailObjectAndItsSteps) {
  auto p = Project("running");
  Reply bare = Get("/api/site/projects/" + p.ID);
  ASSERT_EQ(bare.status, 200) << bare.body;
  // Here an empty step list is [], while the steps route answers null for the same project. A
  // missing completion time is null here, while the start and list answers leave it out.
  EXPECT_EQ(bare.json_body["steps"], json::array());
  EXPECT_TRUE(bare.json_body["completed_at"].is_null());
  std::set<std::string> keys;
  for (auto& [k, v] : bare.json_body.items()) keys.insert(k);
  // The set is exact, so a field added to the answer or dropped from it fails here. Provider,
  // model and owner are not among the keys.
  EXPECT_EQ(keys, (std::set<std::string>{"id", "user_description", "category", "style_preferences",
                                         "additional_notes", "status", "current_step", "orchestrator_plan",
                                         "workspace_path", "created_at", "updated_at", "completed_at",
                                         "error_message", "steps"}));
  EXPECT_EQ(bare.json_body["category"], "");

  const base::Time t0 = base::Time::Now();
  auto planned = Step(p.ID, 1, "orchestrator");
  planned.StartedAt = t0;
  // 90,500 milliseconds after the start, which the answer gives in seconds as 90.5.
  planned.CompletedAt = t0.Add(std::chrono::milliseconds(90500));
  // Output that parses as JSON is answered as a JSON value, so the comparison below does not
  // depend on the order of its keys. Text that does not parse, like the input on the next line, is
  // answered as a plain string.
  planned.OutputData = R"({"b":1,"a":"x"})";
  planned.InputData = "plain words";
  planned.AgentSessionID = "s-1";
  RZ_ASSERT_OK(gen_->UpdateStep(planned));
  // This type has no display name of its own, so the name falls back to the type and the icon and
  // description to general ones. Without a completion time there is no elapsed time to give
  // either.
  auto running = Step(p.ID, 2, "optimizer", "running");
  running.StartedAt = t0;
  running.OutputData = "half a {json";
  running.ErrorMessage = "boom";
  RZ_ASSERT_OK(gen_->UpdateStep(running));

  Reply r = Get("/api/site/projects/" + p.ID);
  ASSERT_EQ(r.status, 200);
  // Indexing a const json with a key it lacks is not allowed, so fields that should be absent are
  // tested with contains and never read.
  const json& steps = r.json_body["steps"];
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]["name"], "Planning Structure");
  EXPECT_EQ(steps[0]["specialist_name"], "Planning Structure");
  EXPECT_EQ(steps[0]["icon"], "🎯");
  EXPECT_EQ(steps[0]["session_id"], "s-1");
  EXPECT_EQ(steps[0]["elapsed_time"], 90.5);
  EXPECT_EQ(steps[0]["output"], (json{{"a", "x"}, {"b", 1}}));
  EXPECT_EQ(steps[0]["input"], "plain words");
  EXPECT_FALSE(steps[0].contains("error"));

  EXPECT_EQ(steps[1]["step_number"], 2);
  EXPECT_EQ(steps[1]["specialist_type"], "optimizer");
  EXPECT_EQ(steps[1]["name"], "optimizer");
  EXPECT_EQ(steps[1]["specialist_name"], "optimizer");
  EXPECT_EQ(steps[1]["icon"], "📋");
  EXPECT_EQ(steps[1]["description"], "Processing step");
  // An unset session id stays in the answer as an empty string, whereas an unset input, error or
  // completion time is left out.
  EXPECT_EQ(steps[1]["session_id"], "");
  EXPECT_EQ(steps[1]["output"], "half a {json");
  EXPECT_EQ(steps[1]["error"], "boom");
  EXPECT_TRUE(steps[1].contains("started_at"));
  for (const char* absent : {"completed_at", "elapsed_time", "input"}) EXPECT_FALSE(steps[1].contains(absent)) << absent;

  EXPECT_EQ(Get("/api/site/projects/lp_" + base::NewUUID()).json_body,
            (json{{"error", "project not found: site project not found"}}));
}

TEST_F(SiteAPITest, DownloadsOfStoredAndBuiltPackages) {
  auto running = Project("running");
  // The stored status is checked before artifacts are looked for: this project has none either,
  // but the answer speaks only of completion.
  EXPECT_EQ(Get("/api/site/projects/" + running.ID + "/download").json_body,
            (json{{"error", "project is not completed yet"}}));

  auto done = Project("completed");
  Reply none = Get("/api/site/projects/" + done.ID + "/download");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json_body, (json{{"error", "no artifacts found for this project - generation may have failed"},
                                   {"project_id", done.ID}}));

  auto step = Step(done.ID, 2, "implementer");
  // None of these records has the type "final_package", so they count as partial. Their content
  // lies in the database, and the count of 3 in the answer comes from these records, not from
  // files on disk.
  for (const char* name : {"index.html", "styles.css", "script.js"}) {
    database::SiteArtifact a{.ProjectID = done.ID, .StepID = step.ID, .ArtifactType = "template_html",
                             .Filename = name, .Content = "x"};
    RZ_ASSERT_OK(gen_->SaveArtifact(a));
  }
  // Nothing in the folder yet: the partial artifacts are all there is.
  Reply partial = Get("/api/site/projects/" + done.ID + "/download");
  EXPECT_EQ(partial.status, 404);
  EXPECT_EQ(partial.json_body, (json{{"available_artifacts", 3},
                                      {"error", "final package not found - only partial artifacts available"},
                                      {"project_id", done.ID}}));

  // The site's files, one of them a link to a file outside (never followed).
  const std::string html = "<!doctype html><h1>Bakery</h1>\n";
  // 100,000 bytes, so that an entry much longer than the page's single line is also read back
  // whole.
  const std::string css(100000, 'c');
  const std::string record = R"({"html_content":"x"})";
  WriteSiteFile(done.ID, "index.html", html);
  WriteSiteFile(done.ID, "styles.css", css);
  WriteSiteFile(done.ID, "artifacts.json", record);
  std::ofstream(home_.path() / "secret.txt") << "do not ship";
  fs::create_symlink(home_.path() / "secret.txt", ArtifactDir() / done.ID / "script.js");

  // The same request that gave 404 above now succeeds, because the files have appeared in the
  // project's folder; the artifact records are unchanged.
  Reply zip = Get("/api/site/projects/" + done.ID + "/download");
  ASSERT_EQ(zip.status, 200) << zip.body;
  EXPECT_EQ(zip.headers.Get("Content-Type"), "application/zip");
  EXPECT_EQ(zip.headers.Get("Content-Disposition"), "attachment; filename=" + done.ID + ".zip");
  const std::string file = (home_.path() / "got.zip").string();
  RZ_ASSERT_OK(base::WriteFileAtomic(file, zip.body, 0600));
  // An independent reader opens the archive. testzip gives None only when every entry's checksum
  // holds, and a failed assert makes Python exit with an error. Decoding as latin-1 maps each byte
  // to one character, so no content can fail to decode on its way into the JSON.
  RZ_ASSERT_OK_AND_ASSIGN(
      auto read, base::RunCapture(base::Background(),
                                  {.path = "python3",
                                   .args = {"-c",
                                            "import json,sys,zipfile\n"
                                            "z = zipfile.ZipFile(sys.argv[1])\n"
                                            "assert z.testzip() is None\n"
                                            "print(json.dumps([[i.filename, z.read(i).decode('latin-1')]"
                                            " for i in z.infolist()]))",
                                            file},
                                   .stdout_mode = base::Stdio::kPipe,
                                   .stderr_mode = base::Stdio::kPipe}));
  ASSERT_TRUE(read.status.success()) << read.stderr_text;
  const json entries = json::parse(read.stdout_text);
  // Four names lie in the folder, but script.js is the link and is left out, which makes 3. The
  // comparison below also fixes the order of the entries.
  ASSERT_EQ(entries.size(), 3u) << read.stdout_text.substr(0, 200);
  const std::pair<std::string, std::string> want[] = {{"index.html", html}, {"styles.css", css}, {"artifacts.json", record}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i][0], want[i].first);
    EXPECT_TRUE(entries[i][1] == want[i].second) << want[i].first;  // not printed: the CSS is large
  }

  // A stored package comes first, byte for byte.
  const std::string stored("PK\x03\x04stored\x00bytes", 17);
  // The type "final_package" is what the download looks for; the file name stored with it becomes
  // the name of the download.
  database::SiteArtifact package{.ProjectID = done.ID, .StepID = step.ID, .ArtifactType = "final_package",
                                 .Filename = "bakery.zip", .Content = stored};
  RZ_ASSERT_OK(gen_->SaveArtifact(package));
  Reply first = Get("/api/site/projects/" + done.ID + "/download");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, stored);
  // The folder's files are still there, so a 200 alone would not show which source was used. A
  // built archive would be named after the project's id.
  EXPECT_EQ(first.headers.Get("Content-Disposition"), "attachment; filename=bakery.zip");
}

TEST_F(SiteAPITest, AProjectFolderThatIsALinkGivesNoPackage) {
  auto done = Project("completed");
  auto step = Step(done.ID, 2, "implementer");
  database::SiteArtifact a{.ProjectID = done.ID, .StepID = step.ID, .ArtifactType = "template_html",
                           .Filename = "index.html"};
  // With no artifact record the download would stop at "no artifacts found" and never reach the
  // folder, so one is stored first.
  RZ_ASSERT_OK(gen_->SaveArtifact(a));
  fs::create_directories(home_.path() / "elsewhere");
  // The target holds a real index.html, so nothing but the link can be the reason for the two
  // refusals.
  std::ofstream(home_.path() / "elsewhere" / "index.html") << "not ours";
  fs::create_directories(ArtifactDir());
  // The parent folder must exist and the project's own name must still be free, or this call
  // throws.
  fs::create_directory_symlink(home_.path() / "elsewhere", ArtifactDir() / done.ID);
  Reply r = Get("/api/site/projects/" + done.ID + "/download");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json_body["available_artifacts"], 1);
  EXPECT_EQ(Get("/api/site/projects/" + done.ID + "/preview").status, 404);
}

TEST_F(SiteAPITest, AnArtifactIsReachedOnlyThroughItsOwnProject) {
  auto mine = Project("completed");
  auto other = Project("completed");
  auto step = Step(other.ID, 2, "implementer");
  database::SiteArtifact a{.ProjectID = other.ID, .StepID = step.ID, .ArtifactType = "template_html",
                           .Filename = "index.html", .Content = "<h1>other</h1>"};
  RZ_ASSERT_OK(gen_->SaveArtifact(a));
  // SaveArtifact writes the new id into `a`, so the id can be read only after the save.
  const std::string aid = std::to_string(a.ID);

  Reply own = Get("/api/site/projects/" + other.ID + "/artifacts/" + aid);
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(own.json_body["content"], "<h1>other</h1>");
  EXPECT_EQ(own.json_body["project_id"], other.ID);
  Reply list = Get("/api/site/projects/" + other.ID + "/artifacts");
  EXPECT_EQ(list.json_body["count"], 1);

  struct Case {
    std::string project, aid;
    int status;
    std::string error;
  };
  // An artifact of another project gets the same answer as one that does not exist, so a caller
  // cannot learn that the id is in use. 9223372036854775808 is one more than a signed 64-bit
  // integer can hold, and it is refused instead of being wrapped or cut to the largest value.
  // "1.5" is refused instead of being read as 1.
  for (const auto& c : {Case{mine.ID, aid, 404, "artifact not found: artifact not found"},
                        Case{other.ID, "424242", 404, "artifact not found: artifact not found"},
                        Case{other.ID, "abc", 400, "invalid artifact id"},
                        Case{other.ID, "9223372036854775808", 400, "invalid artifact id"},
                        Case{other.ID, "1.5", 400, "invalid artifact id"}}) {
    Reply r = Get("/api/site/projects/" + c.project + "/artifacts/" + c.aid);
    EXPECT_EQ(r.status, c.status) << c.aid;
    EXPECT_EQ(r.json_body, (json{{"error", c.error}})) << c.aid;
  }
}

TEST_F(SiteAPITest, ThePreviewIsSandboxed) {
  // The dots and slashes are escaped so that each id arrives as one path segment: "..", "a/b",
  // "a\b" and "lp_x..". The id's form is checked before the project is looked up, hence 400 and
  // not 404.
  for (const char* id : {"%2E%2E", "a%2Fb", "a%5Cb", "lp_x%2E%2E"}) {
    Reply r = Get(std::string("/api/site/projects/") + id + "/preview");
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_EQ(r.json_body, (json{{"error", "invalid project id"}})) << id;
  }
  EXPECT_EQ(Get("/api/site/projects/lp_" + base::NewUUID() + "/preview").json_body,
            (json{{"error", "project not found"}}));

  auto p = Project("running");
  Reply early = Get("/api/site/projects/" + p.ID + "/preview");
  EXPECT_EQ(early.status, 404);
  EXPECT_EQ(early.json_body,
            (json{{"error", "preview not found - generation may not be complete"}, {"status", "running"}}));

  const std::string page = "<!doctype html><script>document.title='hi'</script>";
  WriteSiteFile(p.ID, "index.html", page);
  // The project is still "running": once the page exists it is served, whatever the status.
  Reply r = Get("/api/site/projects/" + p.ID + "/preview");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, page);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Content-Security-Policy"), kSitePreviewPolicy);
  // The server's middleware puts both headers on its answers, so the preview has to take them off
  // again. X-Frame-Options set to DENY would keep a browser from showing the page in a frame. The
  // two headers checked after these are left in place.
  EXPECT_FALSE(r.headers.Has("X-Frame-Options"));
  EXPECT_FALSE(r.headers.Has("Content-Security-Policy-Report-Only"));
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.headers.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
  // Every other answer keeps the server's own headers.
  Reply detail = Get("/api/site/projects/" + p.ID);
  EXPECT_EQ(detail.headers.Get("X-Frame-Options"), "DENY");
  EXPECT_TRUE(detail.headers.Has("Content-Security-Policy-Report-Only"));

  // A page that is a link is not served.
  auto linked = Project("completed");
  fs::create_directories(ArtifactDir() / linked.ID);
  fs::create_symlink(ArtifactDir() / p.ID / "index.html", ArtifactDir() / linked.ID / "index.html");
  // The link's target is the page that was served just above, so only its being a link explains
  // the 404.
  EXPECT_EQ(Get("/api/site/projects/" + linked.ID + "/preview").status, 404);
}

TEST_F(SiteAPITest, CancelAnswersTheGeneratorsReason) {
  auto done = Project("completed");
  struct Case {
    std::string id, error;
  };
  const std::string unknown = "lp_" + base::NewUUID();
  // Both refusals are a 400, even for the unknown project, which the other routes answer with 404.
  // The generator's own reason follows the fixed prefix.
  for (const auto& c : {Case{done.ID, "failed to cancel generation: project is not running (status: completed)"},
                        Case{unknown, "failed to cancel generation: project not found: site project not found"}}) {
    Reply r = Do("POST", "/api/site/projects/" + c.id + "/cancel");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json_body, (json{{"error", c.error}}));
  }

  Reply started = Do("POST", "/api/site/generate", R"({"description":"d"})");
  const std::string id = started.json_body["id"];
  // Waits for the run to be in its phase, so the cancel meets a live run. Nothing releases it
  // afterwards, so only the cancel can end it.
  ASSERT_TRUE(HasEntered(*this, id));
  Reply r = Do("POST", "/api/site/projects/" + id + "/cancel");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body, (json{{"message", "generation cancelled"}, {"project_id", id}, {"success", true}}));
  ASSERT_TRUE(RunsEnd());
  RZ_ASSERT_OK_AND_ASSIGN(auto row, gen_->GetProject(id));
  // There is no separate status for a cancelled project; it is stored as a failed one.
  EXPECT_EQ(row.Status, "failed");
}

TEST_F(SiteAPITest, RetryRunsTheGenerationAgain) {
  EXPECT_EQ(Do("POST", "/api/site/projects/lp_" + base::NewUUID() + "/retry").json_body,
            (json{{"error", "project not found"}}));
  // This project has no background run at all: the refusal rests on the stored status alone.
  auto running = Project("running");
  Reply busy = Do("POST", "/api/site/projects/" + running.ID + "/retry");
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(busy.json_body, (json{{"error", "project is already running (status: running)"}}));

  // A failed project with what its run left.
  auto failed = Project("planning");
  // The step is a leftover of the failed run. A retry must clear it, which the empty step list
  // below confirms.
  auto old = Step(failed.ID, 1, "orchestrator", "failed");
  RZ_ASSERT_OK(gen_->UpdateProjectStatus(failed.ID, "failed", "Orchestration failed: timeout"));
  Reply r = Do("POST", "/api/site/projects/" + failed.ID + "/retry");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body, (json{{"message", "retry started"}, {"project_id", failed.ID}, {"success", true}}));
  ASSERT_TRUE(HasEntered(*this, failed.ID));
  EXPECT_EQ(RunOwner(failed.ID), "ann");
  RZ_ASSERT_OK_AND_ASSIGN(auto row, gen_->GetProject(failed.ID));
  // The run is held, so the status cannot move on between the retry and this read.
  EXPECT_EQ(row.Status, "retrying");
  EXPECT_EQ(row.ErrorMessage, "");
  RZ_ASSERT_OK_AND_ASSIGN(auto steps, gen_->GetProjectSteps(failed.ID));
  EXPECT_TRUE(steps.empty());
  // While that run holds its place, a second retry is refused.
  Reply again = Do("POST", "/api/site/projects/" + failed.ID + "/retry");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json_body, (json{{"error", "project is already running (status: retrying)"}}));

  // The run goes on and its end moves the status on.
  Release();
  ASSERT_TRUE(RunsEnd());
  RZ_ASSERT_OK_AND_ASSIGN(row, gen_->GetProject(failed.ID));
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(row.ErrorMessage, "Orchestration failed: no plan");
}

TEST_F(SiteAPITest, DeletingARunningProjectEndsItsSessions) {
  // Must be set before the request, because the run reads it as soon as it enters its phase.
  sessions_per_run_ = 2;
  Reply started = Do("POST", "/api/site/generate", R"({"description":"d"})");
  const std::string id = started.json_body["id"];
  ASSERT_TRUE(HasEntered(*this, id));
  // A run creates each session, then claims it for the project's owner.
  ASSERT_TRUE(Eventually([&] {
    // HasEntered is not enough here: the run records its id first and makes its sessions after
    // that. Both the number and the owner are therefore polled.
    const auto sessions = ProjectSessions(*manager_, id);
    return sessions.size() == 2 && std::all_of(sessions.begin(), sessions.end(), [](const auto& s) {
             return s.OwnerUserID == std::optional<std::string>("ann");
           });
  }));

  // The run is still held and is never released, so the deletion itself has to end it; otherwise
  // RunsEnd below would give up waiting.
  Reply r = Do("DELETE", "/api/site/projects/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body, (json{{"message", "project deleted"}, {"success", true}}));
  // Checked without polling: the sessions are gone by the time the answer arrives.
  EXPECT_TRUE(ProjectSessions(*manager_, id).empty());
  EXPECT_EQ(gen_->GetProject(id).error().message(), "site project not found");
  EXPECT_TRUE(RunsEnd());
  // An id with no project succeeds as well.
  EXPECT_EQ(Do("DELETE", "/api/site/projects/lp_" + base::NewUUID()).status, 200);
}

TEST_F(SiteAPITest, ProjectsBelongToTheUserWhoStartedThem) {
  auto anns = Project("completed", "ann");
  // A project with no owner is open to both users, as the lists below show.
  auto open = Project("completed", std::nullopt);
  const std::string base = "/api/site/projects/" + anns.ID;
  struct Case {
    std::string method, path;
  };
  // Ownership is decided before anything else about the request: artifact 1 does not exist and a
  // completed project cannot be cancelled, yet each path gives the same refusal.
  for (const auto& c : {Case{"GET", base}, Case{"GET", base + "/progress"}, Case{"GET", base + "/plan"},
                        Case{"GET", base + "/steps"}, Case{"GET", base + "/artifacts"},
                        Case{"GET", base + "/artifacts/1"}, Case{"GET", base + "/download"},
                        Case{"GET", base + "/preview"}, Case{"POST", base + "/retry"},
                        Case{"POST", base + "/cancel"}, Case{"DELETE", base}}) {
    Reply r = Do(c.method, c.path, "", Who::kBob);
    EXPECT_EQ(r.status, 403) << c.method << " " << c.path;
    EXPECT_EQ(r.json_body, (json{{"error", "access denied: you do not own this site project"}})) << c.path;
  }
  // The table ends with Bob's DELETE, so the project's survival shows that the refusal came before
  // any change.
  EXPECT_TRUE(gen_->GetProject(anns.ID).ok());

  // Collects the ids on a list page. A null list gives an empty set, and a set makes the
  // comparison independent of the page's order.
  auto ids = [](const Reply& r) {
    std::set<std::string> out;
    if (r.json_body["projects"].is_array()) {
      for (const auto& p : r.json_body["projects"]) out.insert(p["id"].get<std::string>());
    }
    return out;
  };
  EXPECT_EQ(ids(Get("/api/site/projects", Who::kBob)), (std::set<std::string>{open.ID}));
  EXPECT_EQ(ids(Get("/api/site/projects", Who::kAnn)), (std::set<std::string>{anns.ID, open.ID}));
  EXPECT_EQ(Get(base, Who::kAnn).status, 200);
  EXPECT_EQ(Get("/api/site/projects/" + open.ID, Who::kBob).status, 200);
  // The API key stands for the machine's own tools: it reads, but changes nothing.
  EXPECT_EQ(Get(base, Who::kAPIKey).status, 200);
  Reply del = Do("DELETE", base, "", Who::kAPIKey);
  EXPECT_EQ(del.status, 403);
  EXPECT_EQ(del.json_body.value("code", ""), "user_required");
  EXPECT_TRUE(gen_->GetProject(anns.ID).ok());
}

}  // namespace
}  // namespace rezaza::server::handlers::testing_site
