// The model cache routes over loopback HTTP through the route table, against a loopback
// stand-in of the model hub, with the cache under a temporary HOME.
#include "server/handlers/model_cache_handler.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "model_hub_standin/model_hub_standin.h"
#include "platform/httpclient/client.h"
#include "platform/server_fixture.h"
#include "server/routes/route_table.h"
#include "testing/temp_dir.h"

namespace rezaza::server::handlers {
namespace {

namespace fs = std::filesystem;
using fixtures::HubFile;
using MCJson = nlohmann::json;

constexpr std::string_view kCacheRepo = "org/model-onnx";
constexpr std::string_view kCacheVersion = "model-v1";

struct CacheReply {
  int status = 0;
  std::string body;
  platform::http::Headers headers;
  MCJson json_body;
};

// Bytes that differ from one position to the next.
std::string patternBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

class ModelCacheRoutesTest : public ::testing::Test {
 protected:
  void Start() {
    options_.cache_dir = (home_.path() / ".claude" / "rezaza" / "models").string();
    options_.hub_url = hub_.url();
    options_.repos = {{std::string(kCacheVersion), std::string(kCacheRepo)}};
    handler_ = std::make_unique<ModelCacheHandler>(options_);
    server_ = std::make_unique<platform::testing::TestServer>();
    routes::RegisterRoutes(server_->router(), routes::RouteTable{.model_cache = handler_.get()});
    server_->Start();
  }

  // A file the stand-in serves, announced with its SHA-256.
  void PutHub(const std::string& file, std::string content, HubFile f = {}) {
    if (f.linked_etag.empty()) f.linked_etag = base::Sha256Hex(content);
    f.content = std::move(content);
    hub_.Put(std::string(kCacheRepo), file, std::move(f));
  }

  CacheReply Call(const std::string& method, const std::string& path) {
    platform::httpclient::Request req{.method = method, .url = server_->url("/api/model-cache" + path)};
    req.timeout = std::chrono::seconds(30);
    auto res = client_.Do(base::Background(), req);
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    CacheReply out;
    if (!res) return out;
    out.status = res->status;
    out.body = res->body;
    out.headers = res->headers;
    out.json_body = MCJson::parse(res->body, nullptr, false);
    return out;
  }
  CacheReply Get(const std::string& path) { return Call("GET", path); }

  fs::path VersionDir(std::string_view version = kCacheVersion) { return fs::path(options_.cache_dir) / version; }
  void WriteCached(std::string_view version, const std::string& name, const std::string& content) {
    fs::create_directories(VersionDir(version));
    std::ofstream(VersionDir(version) / name, std::ios::binary) << content;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    const CacheReply listing = Get("/" + std::string(kCacheVersion));
    for (const auto& f : listing.json_body["files"]) out.push_back(f["name"]);
    return out;
  }

  rezaza::testing::TempHome home_;
  fixtures::ModelHubStandIn hub_;
  ModelCacheOptions options_;
  std::unique_ptr<ModelCacheHandler> handler_;
  std::unique_ptr<platform::testing::TestServer> server_;
  platform::httpclient::Client client_;
};

TEST_F(ModelCacheRoutesTest, ListsCompleteFilesByNameOnly) {
  Start();
  CacheReply empty = Get("/model-v1");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json_body["files"], MCJson::array());
  EXPECT_EQ(empty.json_body["dir"], VersionDir().string());

  WriteCached(kCacheVersion, "b.txt", "bb");
  WriteCached(kCacheVersion, "a.bin", "a");
  WriteCached(kCacheVersion, "c.bin.tmp", "partial");
  fs::create_directories(VersionDir() / "sub");
  EXPECT_EQ(Get("/model-v1").json_body["files"],
            MCJson::parse(R"([{"name":"a.bin","size":1},{"name":"b.txt","size":2}])"));
}

TEST_F(ModelCacheRoutesTest, RefusesBadNamesBeforeAnyDiskAccess) {
  Start();
  struct Case {
    std::string method, path, error;
  };
  for (const auto& [method, path, error] : {
           Case{"GET", "/a%25b", "invalid model version"},
           Case{"GET", "/a%20b", "invalid model version"},
           Case{"DELETE", "/%2E%2E", "invalid model version"},
           Case{"GET", "/model-v1/%2E%2E", "invalid version or filename"},
           Case{"GET", "/%2E/x.bin", "invalid version or filename"},
           Case{"GET", "/model-v1/a%2Fb", "invalid version or filename"},
       }) {
    CacheReply r = Call(method, path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.json_body["error"], error) << path;
  }
  EXPECT_FALSE(fs::exists(options_.cache_dir));
  EXPECT_EQ(hub_.Downloads(), 0);
}

TEST_F(ModelCacheRoutesTest, DownloadsOnceThenServesFromDisk) {
  Start();
  const std::string model = patternBytes(300 << 10);
  PutHub("encoder.onnx", model);
  PutHub("vocab.txt", "a\nb\n");

  CacheReply miss = Get("/model-v1/encoder.onnx");
  ASSERT_EQ(miss.status, 200) << miss.body;
  EXPECT_EQ(miss.body, model);
  EXPECT_EQ(miss.headers.Get("X-Cache"), "MISS");
  EXPECT_EQ(miss.headers.Get("Content-Length"), std::to_string(model.size()));
  EXPECT_EQ(miss.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(miss.headers.Get("Cache-Control"), "public, max-age=31536000, immutable");

  CacheReply hit = Get("/model-v1/encoder.onnx");
  EXPECT_EQ(hit.body, model);
  EXPECT_EQ(hit.headers.Get("X-Cache"), "HIT");
  EXPECT_EQ(hub_.Downloads(), 1);

  CacheReply text = Get("/model-v1/vocab.txt");
  EXPECT_EQ(text.headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(Names(), (std::vector<std::string>{"encoder.onnx", "vocab.txt"}));
}

TEST_F(ModelCacheRoutesTest, PassesHubStatusAndUnknownVersions) {
  Start();
  CacheReply missing = Get("/model-v1/x.bin");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json_body["error"], "HuggingFace returned 404 for x.bin");
  EXPECT_FALSE(fs::exists(VersionDir() / "x.bin"));

  // An unknown version is served from disk; only a download needs a known one.
  WriteCached("other-v", "kept.bin", "kept");
  EXPECT_EQ(Get("/other-v/kept.bin").body, "kept");
  CacheReply unknown = Get("/other-v/absent.bin");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json_body["error"], "unknown model version: other-v");
}

TEST_F(ModelCacheRoutesTest, EmptyCachedFileIsFetchedAgain) {
  Start();
  WriteCached(kCacheVersion, "x.bin", "");
  PutHub("x.bin", "real bytes");
  CacheReply r = Get("/model-v1/x.bin");
  EXPECT_EQ(r.headers.Get("X-Cache"), "MISS");
  EXPECT_EQ(r.body, "real bytes");
}

TEST_F(ModelCacheRoutesTest, ParallelRequestsShareOneDownload) {
  Start();
  const std::string model = patternBytes(1 << 20);
  PutHub("big.onnx", model, HubFile{.chunk_delay = std::chrono::milliseconds(10)});
  std::vector<CacheReply> replies(8);
  {
    std::vector<std::jthread> threads;
    for (auto& r : replies) threads.emplace_back([&] { r = Get("/model-v1/big.onnx"); });
  }
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_TRUE(r.body == model);
  }
  EXPECT_EQ(hub_.Downloads(), 1);
}

TEST_F(ModelCacheRoutesTest, CutDownloadIsResumedWithRange) {
  Start();
  const std::string model = patternBytes(500 << 10);
  const std::size_t cut = model.size() * 6 / 10;
  PutHub("x.bin", model, HubFile{.cut_once_at = cut});

  CacheReply first = Get("/model-v1/x.bin");
  EXPECT_EQ(first.status, 502);
  EXPECT_TRUE(first.json_body["error"].get<std::string>().starts_with("download interrupted for x.bin: "))
      << first.body;
  EXPECT_FALSE(fs::exists(VersionDir() / "x.bin"));
  EXPECT_EQ(fs::file_size(VersionDir() / "x.bin.tmp"), cut);

  CacheReply second = Get("/model-v1/x.bin");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_TRUE(second.body == model);
  EXPECT_EQ(hub_.Ranges(), (std::vector<std::string>{"", fmt::format("bytes={}-", cut)}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"x.bin"}));
}

TEST_F(ModelCacheRoutesTest, ChecksAnnouncedDigestAndSize) {
  Start();
  const std::string bytes = "model bytes";
  std::string blob_sha1;
  {
    base::Hasher h(base::Hasher::Algorithm::kSha1);
    h.Update(fmt::format("blob {}", bytes.size()) + std::string(1, '\0') + bytes);
    blob_sha1 = h.FinalHex();
  }
  struct Case {
    std::string file;
    HubFile f;
    int status;
    std::string error;  // a prefix
  };
  const std::vector<Case> cases = {
      {"sha1.json", HubFile{.linked_etag = blob_sha1}, 200, ""},
      {"wrong.bin", HubFile{.linked_etag = std::string(64, 'a')}, 502, "digest mismatch for wrong.bin"},
      {"wrong1.bin", HubFile{.linked_etag = std::string(40, 'b')}, 502, "digest mismatch for wrong1.bin"},
      {"more.bin", HubFile{.linked_size = 4}, 502, "download interrupted for more.bin: "},
      {"loop.bin", HubFile{.redirect_loop = true}, 502, "failed to fetch from HuggingFace: "},
  };
  for (const auto& c : cases) {
    PutHub(c.file, bytes, c.f);
    CacheReply r = Get("/model-v1/" + c.file);
    EXPECT_EQ(r.status, c.status) << c.file << " " << r.body.substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(r.body, bytes);
      continue;
    }
    EXPECT_TRUE(r.json_body["error"].get<std::string>().starts_with(c.error)) << r.body;
    EXPECT_FALSE(fs::exists(VersionDir() / c.file)) << c.file;
    EXPECT_FALSE(fs::exists(VersionDir() / (c.file + ".tmp"))) << c.file;
  }
}

TEST_F(ModelCacheRoutesTest, CapRefusesBeforeAnyByteIsWritten) {
  options_.cap_bytes = 1000;
  Start();
  WriteCached(kCacheVersion, "old.bin", std::string(600, 'o'));
  PutHub("new.bin", std::string(500, 'n'));
  CacheReply r = Get("/model-v1/new.bin");
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(r.json_body["error"], "model cache is full");
  EXPECT_EQ(hub_.Downloads(), 0);
  EXPECT_FALSE(fs::exists(VersionDir() / "new.bin.tmp"));
}

TEST_F(ModelCacheRoutesTest, StalledDownloadEndsAtIdleTime) {
  options_.idle_timeout = std::chrono::seconds(1);
  Start();
  PutHub("x.bin", patternBytes(200 << 10), HubFile{.stall_at = 100 << 10});
  auto began = std::chrono::steady_clock::now();
  CacheReply r = Get("/model-v1/x.bin");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.json_body["error"].get<std::string>().starts_with("download interrupted for x.bin: ")) << r.body;
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

TEST_F(ModelCacheRoutesTest, DeleteCancelsRunningDownload) {
  Start();
  PutHub("x.bin", patternBytes(200 << 10), HubFile{.stall_at = 100 << 10});
  CacheReply download;
  std::jthread t([&] { download = Get("/model-v1/x.bin"); });
  for (int i = 0; i < 100 && !fs::exists(VersionDir() / "x.bin.tmp"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  CacheReply del = Call("DELETE", "/model-v1");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.json_body, MCJson::parse(R"({"status":"deleted","version":"model-v1"})"));
  t.join();
  EXPECT_NE(download.status, 200);
  EXPECT_FALSE(fs::exists(VersionDir()));
  EXPECT_EQ(Get("/model-v1").json_body["files"], MCJson::array());
  // Deleting what is not there succeeds too.
  EXPECT_EQ(Call("DELETE", "/model-v1").status, 200);
}

}  // namespace
}  // namespace rezaza::server::handlers
