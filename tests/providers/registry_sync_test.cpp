/*
 * Runs the model registry sync against a loopback server, a cache file and a real database. A sync
 * takes its document from a fresh cache, else from the server, and after a failed fetch from the
 * old cache or the built-in catalogue. The tests read the reported source and counts, the number
 * of requests the server saw and the rows stored afterwards. The cache's file time decides whether
 * a request is made at all, so the tests set that time by hand.
 */
#include "providers/registry_sync.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "platform/http/listener.h"
#include "platform/server_fixture.h"
#include "providers_fixture.h"

namespace rezaza::providers {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using json = nlohmann::json;
using testing_providers::ProvidersDBTest;

// A registry document; `glm_models` stands for the "glm" entry's list.
std::string registryDoc(const json& glm_models) {
  // Four entries with different fates: "glm" updates a known row, "custom" is counted but not
  // written, the one without an id is skipped, and "newcomer" creates a row. That makes three
  // providers and two updates.
  return json{{"providers",
               {{{"id", "glm"}, {"name", "GLM next"}, {"default_model", "glm-6"}, {"description", "d"},
                 {"models", glm_models}},
                {{"id", "custom"}, {"name", "Hijacked"}, {"models", {"evil"}}},
                {{"name", "no id"}, {"models", {"x"}}},
                {{"id", "newcomer"}, {"name", "New"}, {"models", {"n-1"}}, {"default_model", "n-1"}}}}}
      .dump();
}

// This must equal the built-in "glm" list, order included, because the tests compare stored rows
// with it and remove an entry by its index.
const json kCatalogueGLM = {"glm-5.3", "glm-5.3-flash", "glm-5.2", "glm-5.1", "glm-5-turbo",
                            "glm-5",   "glm-4.7",       "glm-4.6", "glm-4.5", "glm-4.5-air"};

// The registry: a loopback server of the project's HTTP framework that counts its requests.
class RegistrySyncTest : public ProvidersDBTest {
 protected:
  // The base set-up opens the database and has to run first. The route is added before the server
  // starts, and its handler may run on another thread than the test, hence the atomic counter and
  // the lock.
  void SetUp() override {
    ProvidersDBTest::SetUp();
    registry_.router().Get("/rezaza/models-registry.json", [this](http::Ctx& c) {
      ++hits_;
      std::lock_guard lock(mu_);
      return c.Status(status_).Send(body_, "application/json");
    });
    registry_.Start();
  }

  // Both values change under one lock, so a request can't pair the new status with the old body.
  void Serve(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string URL() const { return registry_.url("/rezaza/models-registry.json"); }
  std::string CachePath() const { return base::JoinPath(ConfigDir(), "models-registry.json"); }
  RegistryConfig Config() const { return {.URL = URL(), .CacheDir = ConfigDir(), .Enabled = true}; }

  // A cache holding a "kimi" entry with one extra model, last written `age` ago.
  void WriteCache(std::chrono::minutes age) {
    // "kimi-cached" is in no other source here, so finding it in the row proves that the cache was
    // used.
    const std::string doc =
        json{{"providers", {{{"id", "kimi"}, {"name", "Kimi"}, {"models", {"kimi-k3", "kimi-k2.7-code",
                                                                            "kimi-k2.7-code-highspeed", "kimi-k2.6",
                                                                            "kimi-cached"}}}}}}
            .dump();
    RZ_ASSERT_OK(base::WriteFileAtomic(CachePath(), doc, 0644));
    // The age is set after the write, because writing gives the file the current time.
    fs::last_write_time(CachePath(), fs::file_time_type::clock::now() - age);
  }

  platform::testing::TestServer registry_;
  std::atomic<int> hits_{0};
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
};

// The limit lies between the two ages, 59 and 61 minutes: the younger file is used with no
// request, the older one causes exactly one.
TEST_F(RegistrySyncTest, AFreshCacheIsUsedWithoutAskingAndAStaleOneIsRefetched) {
  Serve(200, registryDoc({"glm-6"}));
  WriteCache(std::chrono::minutes(59));
  RegistrySyncResult fresh = SyncModelsFromRegistry(*repo_, Config());
  EXPECT_EQ(hits_.load(), 0);
  EXPECT_EQ(fresh.Source, "cache");
  EXPECT_FALSE(fresh.Error.has_value());
  EXPECT_EQ(fresh.ProvidersCount, 1);
  EXPECT_EQ(fresh.ModelsUpdated, 1);
  EXPECT_NE(StoredModels("kimi").find("kimi-cached"), std::string::npos);

  WriteCache(std::chrono::minutes(61));
  RegistrySyncResult stale = SyncModelsFromRegistry(*repo_, Config());
  EXPECT_EQ(hits_.load(), 1);
  EXPECT_EQ(stale.Source, "remote");
  EXPECT_FALSE(stale.Error.has_value());
  EXPECT_EQ(stale.ProvidersCount, 3);  // the entry without an id is skipped
  EXPECT_EQ(stale.ModelsUpdated, 2);   // custom is never written
  // The cache now holds what the registry sent, in the document form.
  RZ_ASSERT_OK_AND_ASSIGN(auto cached, loadFromFile(CachePath()));
  // All three entries with an id are cached, "custom" too; it is held back only when rows are
  // written.
  ASSERT_EQ(cached.size(), 3u);
  EXPECT_EQ(cached[0].ID, "glm");
}

// The registry's "glm" list lacks one catalogue model, so the stored list becomes the whole
// catalogue followed by the registry's extra names. The name and default model come from the
// registry.
TEST_F(RegistrySyncTest, AnEntryLackingACatalogueModelGetsTheCatalogueFirstAndCustomIsNeverWritten) {
  const std::string custom_before = StoredModels("custom");
  json registry_glm = kCatalogueGLM;
  // Index 3 is "glm-5.1". Nine names remain and "glm-6" is added twice, giving eleven; the merge
  // must store the ten catalogue names plus both copies, twelve in all, as repeated names are not
  // folded.
  registry_glm.erase(3);  // drops "glm-5.1"
  registry_glm.push_back("glm-6");
  registry_glm.push_back("glm-6");
  Serve(200, registryDoc(registry_glm));
  RegistrySyncResult r = SyncModelsFromRegistry(*repo_, Config());
  ASSERT_FALSE(r.Error.has_value()) << r.Error->message();

  json want = kCatalogueGLM;
  want.push_back("glm-6");
  want.push_back("glm-6");
  EXPECT_EQ(json::parse(StoredModels("glm")), want);
  EXPECT_EQ(StoredModels("custom"), custom_before);
  RZ_ASSERT_OK_AND_ASSIGN(auto glm, repo_->GetProvider("glm"));
  EXPECT_EQ(glm.Name, "GLM next");
  EXPECT_EQ(glm.DefaultModel.value_or(""), "glm-6");
  RZ_ASSERT_OK_AND_ASSIGN(auto newcomer, repo_->GetProvider("newcomer"));
  // A provider first seen in the registry starts enabled but not configured.
  EXPECT_TRUE(newcomer.Enabled);
  EXPECT_FALSE(newcomer.IsConfigured);

  // A registry entry that holds every catalogue model keeps its own order.
  json reordered = kCatalogueGLM;
  // Reversing keeps every catalogue name, so nothing is missing and the merge must not reorder.
  // The merge function is called directly here, without a sync.
  std::reverse(reordered.begin(), reordered.end());
  EXPECT_EQ(withEmbeddedModels(*parseProvidersJSON(registryDoc(reordered)), GetAvailableProviders())[0].Models,
            reordered.get<std::vector<std::string>>());
}

// Each failure runs without and with a cache. The cache is five hours old, too old to avoid the
// request but still good enough to fall back on. The "glm" row must stay as it was throughout.
TEST_F(RegistrySyncTest, EveryFailedFetchFallsBackAndMergesNothing) {
  const std::string glm_before = StoredModels("glm");
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want_error;  // the text after "remote fetch failed: "
  };
  // The 2 MiB body would be valid JSON with an empty list if read whole, and would then fail with
  // "contains no providers". The expected parse error shows that the body is cut off at a limit
  // before parsing.
  const Case cases[] = {
      {"404", 404, "gone", "registry returned status 404 from " + URL()},
      {"2 MiB", 200, "{\"providers\": [" + std::string(2 << 20, ' ') + "]}",
       "failed to parse providers JSON: "},
      {"garbage", 200, "<html>not json", "failed to parse providers JSON: "},
      {"an empty list", 200, R"({"providers": []})", "providers JSON contains no providers"},
      {"only entries without id", 200, R"({"providers": [{"name": "x", "models": ["a"]}]})",
       "providers JSON contains no providers"},
      {"a wrong kind", 200, R"({"providers": [{"id": "glm", "models": "glm-x"}]})",
       "failed to parse providers JSON: "},
  };
  for (bool with_cache : {false, true}) {
    for (const Case& c : cases) {
      // The file is removed for each case so that nothing from the previous one can serve as the
      // fallback.
      fs::remove(CachePath());
      if (with_cache) WriteCache(std::chrono::hours(5));
      Serve(c.status, c.body);
      const int hits = hits_.load();
      RegistrySyncResult r = SyncModelsFromRegistry(*repo_, Config());
      // Exactly one more request: a failed fetch is not tried again within the same sync.
      EXPECT_EQ(hits_.load(), hits + 1) << c.name;
      ASSERT_TRUE(r.Error.has_value()) << c.name;
      EXPECT_TRUE(r.Error->message().starts_with("remote fetch failed: " + c.want_error)) << r.Error->message();
      EXPECT_EQ(r.Source, with_cache ? "cache" : "embedded") << c.name;
      // The cache holds one provider and updates its row; the built-in catalogue holds six and
      // updates none.
      EXPECT_EQ(r.ProvidersCount, with_cache ? 1 : 6) << c.name;
      EXPECT_EQ(r.ModelsUpdated, with_cache ? 1 : 0) << c.name;
      EXPECT_EQ(StoredModels("glm"), glm_before) << c.name;
    }
  }
}

TEST_F(RegistrySyncTest, ARegistryThatNeverAnswersEndsAtTheBound) {
  // A listening socket that accepts through the backlog and never answers.
  RZ_ASSERT_OK_AND_ASSIGN(http::Listener silent, http::Listener::Bind("127.0.0.1:0"));
  RegistryConfig config = Config();
  // The system picks the port, so the URL can be built only once the socket is bound.
  config.URL = "http://" + silent.addr() + "/rezaza/models-registry.json";
  config.FetchTimeout = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  RegistrySyncResult r = SyncModelsFromRegistry(*repo_, config);
  // The bound is ten times the 300 ms limit, which leaves room for a slow machine while still
  // catching a sync that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_TRUE(r.Error->message().starts_with("remote fetch failed: failed to fetch registry from " + config.URL + ": "))
      << r.Error->message();
  // No cache was written in this test, so the built-in catalogue is all that is left.
  EXPECT_EQ(r.Source, "embedded");
}

// Turned off, the sync sends no request and reports no error, but the result still carries a time.
TEST_F(RegistrySyncTest, ADisabledRegistryDoesNothing) {
  RegistryConfig config = Config();
  config.Enabled = false;
  RegistrySyncResult r = SyncModelsFromRegistry(*repo_, config);
  EXPECT_EQ(r.Source, "disabled");
  EXPECT_FALSE(r.Error.has_value());
  EXPECT_EQ(hits_.load(), 0);
  EXPECT_FALSE(r.LastFetched.IsZero());
}

}  // namespace
}  // namespace rezaza::providers
