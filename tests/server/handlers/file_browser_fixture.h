// The project file browser over loopback HTTP through the program's route table, on a real
// database file in a temporary HOME, with one project folder ("proj") and a test clock for
// the file-list cache.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/crypto.h"
#include "database/database.h"
#include "database/repository.h"
#include "platform/http/url.h"
#include "platform/httpclient/client.h"
#include "platform/server_fixture.h"
#include "server/handlers/file_browser_handler.h"
#include "server/routes/route_table.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::handlers::testing_files {

namespace fs = std::filesystem;
using json = nlohmann::json;

// SetUp registers the project folder under this id. Get falls back to it when no project is named,
// and Direct is fixed to it.
inline constexpr std::string_view kProjectID = "p1";

// What a test sees of one answer. The status stays 0 when the request itself failed, so a
// transport failure cannot be mistaken for an HTTP status.
struct FileReply {
  int status = 0;
  std::string body;
  json json_body;  // discarded when the body is not JSON
  platform::http::Headers headers;
};

class FileBrowserAPITest : public ::testing::Test {
 protected:
  // Each step needs the one before: the repository is built on the open database, the handler on
  // the repository, and the route table takes the handler's raw pointer. The clock and the routes
  // are in place before the server starts taking requests.
  void SetUp() override {
    RZ_ASSERT_OK_AND_ASSIGN(db_, database::Open((home_.path() / ".claude" / "rezaza").string(),
                                                {.print = [](std::string_view) {}, .log = [](std::string_view) {}}));
    repo_ = database::NewRepository(*db_, connectors::ConnectorKey(std::string(connectors::kConnectorKeySize, 'k')));
    fs::create_directories(Project());
    AddProject(std::string(kProjectID), Project());
    handler_ = std::make_unique<FileBrowserHandler>(*repo_);
    // The lambda reads now_ on each call, so AdvanceClock takes effect without setting the clock
    // again.
    handler_->SetClockForTesting([this] { return now_; });
    routes::RegisterRoutes(server_.router(), routes::RouteTable{.file_browser = handler_.get()});
    server_.Start();
  }
  // Lets go of the handler before the repository it refers to, and closes the database last. db_
  // is still null when SetUp stopped at opening it, and gtest runs TearDown even then.
  void TearDown() override {
    handler_.reset();
    repo_.reset();
    if (db_) RZ_EXPECT_OK(db_->Close());
  }

  fs::path Project() const { return home_.path() / "proj"; }
  void AddProject(const std::string& id, const fs::path& path) {
    RZ_ASSERT_OK(repo_->Project.CreateProject({.ID = id, .Name = id, .Path = path.string()}));
  }
  // Writes `content` to `rel` below the project folder, making its folders.
  fs::path Write(const std::string& rel, const std::string& content) const {
    const fs::path p = Project() / rel;
    fs::create_directories(p.parent_path());
    // Mode "wb" empties an existing file, and fwrite takes its length from the string, so content
    // may hold NUL bytes.
    FILE* f = std::fopen(p.c_str(), "wb");
    EXPECT_NE(f, nullptr) << p;
    // ASSERT_* cannot be used in a function that returns a value, so the failure is recorded above
    // and this return keeps the null stream away from fwrite.
    if (f == nullptr) return p;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return p;
  }
  // A sparse file of `size` bytes.
  void WriteSized(const std::string& rel, off_t size) const {
    const fs::path p = Write(rel, "");
    // Growing an empty file leaves a hole that reads back as zero bytes, so tests can pass a size
    // limit without writing megabytes.
    fs::resize_file(p, static_cast<std::uintmax_t>(size));
  }
  // Stages the files without a commit, so git needs no user name or mail address. The path stands
  // in single quotes for the shell and must not contain one.
  void GitAdd(const fs::path& dir) const {
    const std::string cmd = "git -C '" + dir.string() + "' init -q && git -C '" + dir.string() + "' add -A";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // GET /api/projects/<project>/files<route>?<query>.
  FileReply Get(std::string_view route, const std::vector<std::pair<std::string, std::string>>& query = {},
                const std::vector<std::pair<std::string, std::string>>& headers = {},
                std::string_view project = kProjectID) {
    std::string url = server_.url("/api/projects/" + std::string(project) + "/files" + std::string(route));
    // The first pair is joined with '?', later ones with '&'; an empty query adds neither.
    char sep = '?';
    for (const auto& [k, v] : query) {
      url += sep + platform::http::QueryEscape(k) + "=" + platform::http::QueryEscape(v);
      sep = '&';
    }
    platform::httpclient::Request req{.method = "GET", .url = url};
    req.timeout = std::chrono::seconds(60);
    for (const auto& [k, v] : headers) req.headers.Set(k, v);
    auto res = client_.Do(base::Background(), req);
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    FileReply out;
    if (!res) return out;
    out.status = res->status;
    out.body = res->body;
    out.headers = res->headers;
    // Parsing without exceptions lets the raw and download routes, whose bodies are plain file
    // bytes, share this helper.
    out.json_body = json::parse(res->body, nullptr, /*allow_exceptions=*/false);
    return out;
  }
  // The same request straight through the router, past the server's bound on a request head.
  platform::http::Response Direct(std::string_view route, const std::string& key, const std::string& value) {
    platform::http::Request req;
    req.method = "GET";
    req.SetTarget("/api/projects/" + std::string(kProjectID) + "/files" + std::string(route) + "?" +
                  platform::http::QueryEscape(key) + "=" + platform::http::QueryEscape(value));
    return server_.router().Test(std::move(req));
  }
  // The `error` text of an answer.
  static std::string ErrorOf(const FileReply& r) {
    // Without an `error` member the body comes back in angle brackets, so a failed comparison
    // shows what the server really sent.
    return r.json_body.is_object() && r.json_body.contains("error") ? r.json_body["error"].get<std::string>()
                                                                    : "<" + r.body + ">";
  }

  void AdvanceClock(std::chrono::milliseconds by) { now_ += by; }

  rezaza::testing::TempHome home_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<database::Repository> repo_;
  std::unique_ptr<FileBrowserHandler> handler_;
  // Read from the real clock once, then moved by AdvanceClock alone, so cache expiry does not
  // depend on how fast a test runs.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  platform::testing::TestServer server_;
  platform::httpclient::Client client_;
};

}  // namespace rezaza::server::handlers::testing_files
