// The design-reference routes over loopback HTTP through the route table, against a
// loopback stand-in of the styles service, with stored projects in a real database under a
// temporary HOME.
#include "server/handlers/refero_handler.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "connectors/crypto.h"
#include "database/database.h"
#include "database/repository.h"
#include "loopback_server/loopback_server.h"
#include "platform/httpclient/client.h"
#include "platform/server_fixture.h"
#include "server/routes/route_table.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::handlers {
namespace {

namespace fs = std::filesystem;
using RFJson = nlohmann::json;

std::string readFixture(const std::string& name) {
  auto text = base::ReadFile((rezaza::testing::FixturesDir() / "refero_styles" / name).string());
  EXPECT_TRUE(text.ok()) << name;
  return text.ok() ? *text : "";
}

// Answers "/api/styles?page=N" and "/api/styles/<id>" from its table; records every target.
class StylesStandIn {
 public:
  // Runs for each request the loopback server receives. The table is keyed by path alone, so
  // "/api/styles?page=0" finds the body set for "/api/styles", while the recorded target keeps its
  // query for the tests to check.
  StylesStandIn()
      : server_("styles stand-in", [this](int fd, const fixtures::HttpRequest& r) {
          std::string body;
          int status = 200;
          {
            // The lock ends with this block, before anything is sent, so Set and Targets never
            // wait on a socket. The body is copied out for the same reason.
            std::lock_guard lock(mu_);
            targets_.push_back(r.target);
            auto it = bodies_.find(r.path);
            if (it == bodies_.end()) {
              status = 404;
            } else {
              body = it->second;
            }
            // The forced status is applied after the lookup and leaves the body alone: with 503
            // set, a known style still sends its valid document. A handler that looked only at the
            // body would therefore be caught.
            if (status_ != 0) status = status_;
          }
          fixtures::SendAll(fd, fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                            "Connection: close\r\n\r\n",
                                            status, body.size()));
          fixtures::SendAll(fd, body);
        }) {}
  // Ends in /api, so the handler's requests land on the "/api/styles" keys used in the table.
  std::string base() const { return fmt::format("http://127.0.0.1:{}/api", server_.port()); }
  void Set(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[path] = std::move(body);
  }
  void AnswerStatus(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  std::mutex mu_;  // Guards everything below.
  std::map<std::string, std::string> bodies_;
  std::vector<std::string> targets_;
  // Zero means no forced status: the lookup alone decides between 200 and 404.
  int status_ = 0;
  // Members are destroyed in reverse order, so the server goes first, while the mutex and the
  // tables its callback uses still exist.
  fixtures::LoopbackServer server_;  // Last.
};

// A status of 0 means that no response came back at all.
struct RFReply {
  int status = 0;
  std::string body;
  std::string content_type;
  RFJson json_body;
};

class ReferoRoutesTest : public ::testing::Test {
 protected:
  // The project needs both a folder on disk and a database row: an import into a missing folder
  // answers 400, and one into an unregistered folder answers 403.
  void SetUp() override {
    RZ_ASSERT_OK_AND_ASSIGN(db_, database::Open(ConfigDir(), {.print = [](std::string_view) {}, .log = [](std::string_view) {}}));
    repo_ = std::make_unique<database::Repository>(*db_, connectors::ConnectorKey(std::string(32, 'k')));
    fs::create_directories(Project());
    RZ_ASSERT_OK(repo_->Project.CreateProject({.ID = "p1", .Name = "one", .Path = Project()}));
    // Gives each fixture a style id with the prefix "s-": "s-rich" is answered with the text of
    // rich.json.
    for (const char* name : {"minimal", "rich", "notjson"}) styles_.Set(std::string("/api/styles/s-") + name, readFixture(std::string(name) + ".json"));
    options_.api_base = styles_.base();
    options_.home_page = "https://styles.example";
    options_.repo = repo_.get();
    // 2025-03-04T10:20:30Z, an hour east.
    options_.now = [] { return base::Unix(1741083630).In(base::Location::Fixed(3600)); };
  }
  // Goes from user to used: the server stops taking requests, then the repository that refers to
  // the database goes, then the database closes. The null check matters because GoogleTest runs
  // TearDown even when SetUp failed before the database opened.
  void TearDown() override {
    server_.reset();
    repo_.reset();
    if (db_) RZ_EXPECT_OK(db_->Close());
  }
  // May be called again within a test to bring up a new handler and server after options_ has
  // changed, as the unreachable-service case does. The routes keep a plain pointer to the handler,
  // which the fixture owns.
  void Start() {
    handler_ = std::make_unique<ReferoHandler>(options_);
    server_ = std::make_unique<platform::testing::TestServer>();
    routes::RegisterRoutes(server_->router(), routes::RouteTable{.refero = handler_.get()});
    server_->Start();
  }

  std::string ConfigDir() const { return (home_.path() / ".claude" / "rezaza").string(); }
  std::string Project() const { return (home_.path() / "project").string(); }

  // The path is appended as written, so a test can send percent escapes such as "%2F" and see what
  // the routes make of them.
  RFReply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    platform::httpclient::Request req{.method = method, .url = server_->url("/api/refero" + path)};
    req.timeout = std::chrono::seconds(30);
    if (!body.empty()) {
      req.body = body;
      req.headers.Set("Content-Type", "application/json");
    }
    auto res = client_.Do(base::Background(), req);
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    RFReply out;
    // The failure is already recorded above; returning the empty reply lets the test go on to its
    // own checks instead of reading a missing result.
    if (!res) return out;
    out.status = res->status;
    out.body = res->body;
    out.content_type = std::string(res->headers.Get("Content-Type"));
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, so tests
    // that look only at the status or raw body still work.
    out.json_body = RFJson::parse(res->body, nullptr, false);
    return out;
  }
  RFReply Import(const RFJson& body, const std::string& query = "") {
    return Call("POST", "/import" + query, body.dump());
  }
  // The marker differs from the empty string readFixture returns on failure, so a missing output
  // and a missing fixture can't compare as equal.
  std::string Read(const std::string& path) {
    auto text = base::ReadFile(path);
    return text.ok() ? *text : "<missing>";
  }

  // Declared first so that it is destroyed last, after the database and the servers that work
  // beneath it.
  rezaza::testing::TempHome home_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<database::Repository> repo_;
  StylesStandIn styles_;
  ReferoOptions options_;
  std::unique_ptr<ReferoHandler> handler_;
  std::unique_ptr<platform::testing::TestServer> server_;
  platform::httpclient::Client client_;
};

TEST_F(ReferoRoutesTest, ListAsksForThePageAndPassesTheBody) {
  // The uneven spacing is deliberate: a body that was parsed and written out again would lose it,
  // and the comparison below would fail.
  const std::string page = R"({"styles": [ {"id":"a"} ],"page":1})";
  styles_.Set("/api/styles", page);
  Start();
  struct Case {
    std::string query, asked;
  };
  // A page that is not a number, or has too many digits for a 64-bit integer, falls back to 1.
  // Zero and negative numbers do parse and are passed on unchanged, leaving their meaning to the
  // service.
  for (const auto& [query, asked] : {Case{"", "page=1"}, Case{"?page=abc", "page=1"}, Case{"?page=0", "page=0"},
                                     Case{"?page=-3", "page=-3"}, Case{"?page=99999999999999999999", "page=1"}}) {
    RFReply r = Call("GET", "/styles" + query);
    EXPECT_EQ(r.status, 200) << query;
    EXPECT_EQ(r.body, page) << query;
    EXPECT_EQ(r.content_type, "application/json") << query;
    EXPECT_EQ(styles_.Targets().back(), "/api/styles?" + asked) << query;
  }
}

TEST_F(ReferoRoutesTest, StyleIdTravelsAsOneEscapedSegment) {
  // The id decodes to "../x?y". It must be escaped again on the way out, or its slash would start
  // a new path segment and its question mark a query.
  styles_.Set("/api/styles/..%2Fx%3Fy", R"({"style":{"id":"odd"}})");
  Start();
  RFReply r = Call("GET", "/styles/..%2Fx%3Fy");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"style":{"id":"odd"}})");
  EXPECT_EQ(styles_.Targets().back(), "/api/styles/..%2Fx%3Fy");
  // Escaping can't help here: the id decodes to "..", which has no character that needs it, so the
  // route refuses the id.
  EXPECT_EQ(Call("GET", "/styles/%2E%2E").status, 400);

  // The import sends its style id the same way.
  RFReply imported = Import({{"style_id", "../x"}, {"project_dir", Project()}});
  EXPECT_EQ(imported.status, 404);
  EXPECT_EQ(styles_.Targets().back(), "/api/styles/..%2Fx");
}

TEST_F(ReferoRoutesTest, ServiceFailuresAnswerTheirTexts) {
  // One byte over the limit, the smallest body that must be refused.
  styles_.Set("/api/styles", std::string(kReferoMaxBodyBytes + 1, ' '));
  Start();
  RFReply big = Call("GET", "/styles");
  EXPECT_EQ(big.status, 500);
  EXPECT_EQ(big.json_body["error"], "Failed to read Refero response");

  // The service's own error status is passed through, for the list of one style and for the import
  // alike, and the import must leave no file behind.
  styles_.AnswerStatus(503);
  RFReply down = Call("GET", "/styles/s-minimal");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.json_body["error"], "Refero API returned status 503");
  RFReply import = Import({{"style_id", "s-minimal"}, {"project_dir", Project()}});
  EXPECT_EQ(import.status, 503);
  EXPECT_FALSE(fs::exists(Project() + "/DESIGN.md"));

  // Nothing is expected to listen on port 1, so the connection itself fails. That gives 502,
  // unlike the 503 above, where the service did answer. Start is needed again for the new address
  // to take effect.
  options_.api_base = "http://127.0.0.1:1/api";
  Start();
  RFReply gone = Call("GET", "/styles");
  EXPECT_EQ(gone.status, 502);
  EXPECT_TRUE(gone.json_body["error"].get<std::string>().starts_with("Failed to fetch from Refero: ")) << gone.body;
  RFReply gone_import = Import({{"style_id", "s-minimal"}, {"project_dir", Project()}});
  EXPECT_TRUE(gone_import.json_body["error"].get<std::string>().starts_with("Failed to fetch style from Refero: "));
}

TEST_F(ReferoRoutesTest, ImportWritesTheDocument) {
  Start();
  struct Case {
    std::string style, filename, want;
  };
  // An empty filename stands for DESIGN.md, so the first case checks the default name and the
  // others a chosen one.
  for (const auto& [style, filename, want] : {Case{"s-minimal", "", "minimal.md"}, Case{"s-rich", "rich.md", "rich.md"},
                                              Case{"s-notjson", "nj.md", "notjson.md"}}) {
    RFReply r = Import({{"style_id", style}, {"project_dir", Project()}, {"filename", filename}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string name = filename.empty() ? "DESIGN.md" : filename;
    const std::string path = Project() + "/" + name;
    EXPECT_EQ(r.json_body["path"], path);
    EXPECT_EQ(r.json_body["success"], true);
    EXPECT_EQ(r.json_body["message"],
              fmt::format("Imported {} design system to {}", r.json_body["site_name"].get<std::string>(), name));
    // Compares the whole document byte for byte, so any change to the generated text needs the .md
    // fixture changed too.
    EXPECT_EQ(Read(path), readFixture(want)) << want;
    // The mode must be exactly 0644: the owner writes, everyone reads.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
}

TEST_F(ReferoRoutesTest, ExistingFileNeedsOverwrite) {
  Start();
  const std::string design = Project() + "/DESIGN.md";
  std::ofstream(design) << "mine";
  std::ofstream(Project() + "/custom.md") << "custom";
  // Runs once for the default name and once for a chosen one. The error text says DESIGN.md both
  // times; the path field is what tells the caller which file is in the way.
  for (const std::string name : {"", "custom.md"}) {
    RFReply r = Import({{"style_id", "s-minimal"}, {"project_dir", Project()}, {"filename", name}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json_body, (RFJson{{"error", "DESIGN.md already exists in this project"},
                                   {"path", Project() + "/" + (name.empty() ? "DESIGN.md" : name)},
                                   {"exists", true},
                                   {"message", "Use overwrite=true to replace the existing file"}}));
  }
  EXPECT_EQ(Read(design), "mine");
  EXPECT_EQ(Read(Project() + "/custom.md"), "custom");
  // Only the second request replaces the file: "yes" is not accepted as "true", so a near miss
  // still answers 409 and keeps the user's text.
  EXPECT_EQ(Import({{"style_id", "s-minimal"}, {"project_dir", Project()}}, "?overwrite=yes").status, 409);
  EXPECT_EQ(Import({{"style_id", "s-minimal"}, {"project_dir", Project()}}, "?overwrite=true").status, 200);
  EXPECT_EQ(Read(design), readFixture("minimal.md"));
}

TEST_F(ReferoRoutesTest, ImportStaysInsideKnownProjectFolders) {
  const std::string outside = (home_.path() / "outside").string();
  fs::create_directories(outside);
  fs::create_directories(Project() + "/docs");
  std::ofstream(outside + "/target.md") << "keep";
  // Two links lead out of the project: linked.md to a file and out to a folder. Both have names
  // that look like they are inside, so comparing path text would not be enough to catch them.
  fs::create_symlink(outside + "/target.md", Project() + "/linked.md");
  fs::create_symlink(outside, Project() + "/out");
  const std::string session_dir = (home_.path() / "session").string();
  fs::create_directories(session_dir);
  // Lets imports into a session's folder through even though no project row names it. It must be
  // set before Start.
  options_.session_dirs = [session_dir] { return std::vector<std::string>{session_dir}; };
  Start();
  struct Case {
    std::string project_dir, filename, query;
    int status;
    std::string error;
  };
  // The linked.md and .bashrc cases ask for overwriting, so a 409 for an existing file can't hide
  // the check under test. A missing folder below a known project answers 400 rather than 403, and
  // "docs/design.md" shows that a real subfolder is allowed.
  const std::vector<Case> cases = {
      {Project(), "../x.md", "", 400, "filename must stay inside the project folder"},
      {Project(), "/tmp/x.md", "", 400, "filename must stay inside the project folder"},
      {Project(), ".", "", 400, "filename must stay inside the project folder"},
      {Project(), "out/x.md", "", 400, "filename must stay inside the project folder"},
      {Project(), "linked.md", "?overwrite=true", 400, "refusing to write DESIGN.md through a link"},
      {outside, "", "", 403, "project_dir is not the folder of a known project or session"},
      {home_.path().string(), ".bashrc", "?overwrite=true", 403,
       "project_dir is not the folder of a known project or session"},
      {Project() + "/missing", "", "", 400, "Project directory does not exist"},
      {Project(), "docs/design.md", "", 200, ""},
      {session_dir, "", "", 200, ""},
  };
  for (const auto& c : cases) {
    RFReply r = Import({{"style_id", "s-minimal"}, {"project_dir", c.project_dir}, {"filename", c.filename}}, c.query);
    EXPECT_EQ(r.status, c.status) << c.project_dir << " " << c.filename << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.json_body["error"], c.error) << c.filename;
    }
  }
  EXPECT_EQ(Read(outside + "/target.md"), "keep");
  // Where "../x.md" would have landed, one level above the project. The statuses alone would not
  // show a file written before the refusal.
  EXPECT_FALSE(fs::exists(home_.path() / "x.md"));
  EXPECT_FALSE(fs::exists(outside + "/x.md"));
  EXPECT_FALSE(fs::exists(home_.path() / ".bashrc"));
  EXPECT_FALSE(fs::exists(outside + "/DESIGN.md"));
  EXPECT_TRUE(fs::exists(Project() + "/docs/design.md"));
  EXPECT_TRUE(fs::exists(session_dir + "/DESIGN.md"));
}

TEST_F(ReferoRoutesTest, ImportRefusesBadBodies) {
  Start();
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // A truncated object and a style_id of the wrong type both count as an unreadable body; only a
  // well-formed body gets as far as the check for required fields.
  for (const auto& [body, status, error] :
       {Case{"{", 400, "Invalid request body"}, Case{R"({"style_id": 5})", 400, "Invalid request body"},
        Case{R"({"style_id": "s-minimal"})", 400, "style_id and project_dir are required"}}) {
    RFReply r = Call("POST", "/import", body);
    EXPECT_EQ(r.status, status) << body;
    EXPECT_EQ(r.json_body["error"], error) << body;
  }
  // Valid JSON of the wrong shape: colors is a string. The request was good and the service's
  // answer was not, so the status is 500, not 400.
  styles_.Set("/api/styles/s-bad", R"({"style": {"colors": "red"}})");
  RFReply bad = Import({{"style_id", "s-bad"}, {"project_dir", Project()}});
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.json_body["error"], "Failed to parse Refero response");
}

}  // namespace
}  // namespace rezaza::server::handlers
