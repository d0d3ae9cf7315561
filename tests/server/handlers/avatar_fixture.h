// The avatar routes over loopback HTTP through the program's route table: a real database
// file with the seeded themes in a temporary HOME, and a loopback stand-in of the inference
// router that checks the Bearer token and answers scripted replies (real PNG bytes made
// with libpng by default).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include "base/context.h"
#include "base/files.h"
#include "connectors/crypto.h"
#include "database/database.h"
#include "database/repository.h"
#include "database/seeding.h"
#include "logging/logger.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"
#include "platform/server_fixture.h"
#include "server/handlers/avatar_handler.h"
#include "server/routes/route_table.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::handlers::testing_avatars {

namespace fs = std::filesystem;
namespace http = platform::http;
using json = nlohmann::json;

inline constexpr std::string_view kHFToken = "hf_test_token_123";
inline const std::string kConnectorKeyBytes(32, 'k');

// A real PNG of `width` by `height` grey pixels.
inline std::string MakePNG(unsigned width, unsigned height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> pixels(std::size_t{width} * height * 3, 0x80);
  png_alloc_size_t size = 0;
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr), 0);
  std::string out(size, '\0');
  EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr), 0);
  out.resize(size);
  return out;
}

// The inference router: each call takes the next scripted answer (a PNG when none is left)
// and is recorded with its headers and body. A wrong Bearer token gets 401.
class InferenceStandIn {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string type = "image/png";
  };
  struct Call {
    std::string path, authorization, content_type, body;
  };

  InferenceStandIn() {
    server_.router().Post("/hf-inference/models/black-forest-labs/FLUX.1-schnell", [this](http::Ctx& c) {
      Answer answer{.body = MakePNG(8, 8)};
      {
        std::lock_guard lock(mu_);
        calls_.push_back({std::string(c.Path()), std::string(c.Get("Authorization")),
                          std::string(c.Get("Content-Type")), std::string(c.Body())});
        if (c.Get("Authorization") != "Bearer " + std::string(kHFToken)) {
          answer = {.status = 401, .body = "bad token", .type = "text/plain"};
        } else if (!script_.empty()) {
          answer = std::move(script_.front());
          script_.pop_front();
        }
      }
      return c.Status(answer.status).Send(std::move(answer.body), answer.type);
    });
    server_.Start();
  }

  std::string url() const { return server_.url(""); }
  void Script(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    script_.assign(answers.begin(), answers.end());
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::deque<Answer> script_;
  std::vector<Call> calls_;
  platform::testing::TestServer server_;
};

struct AvatarReply {
  int status = 0;
  std::string body;
  json json_body;
  std::string content_type;
};

class AvatarAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::ResetForTesting();
    ASSERT_TRUE(logging::Initialize((home_.path() / "logs").string(), /*verbose=*/false).ok());
    RZ_ASSERT_OK_AND_ASSIGN(db_, database::Open(ConfigDir(), {.print = [](std::string_view) {}, .log = [](std::string_view) {}}));
    RZ_ASSERT_OK(database::SeedAvatarThemes(*db_));
    repo_ = std::make_unique<database::Repository>(*db_, connectors::ConnectorKey(kConnectorKeyBytes));
    handler_ = NewAvatarHandler(*repo_, ClaudeDir(),
                                {.hf_router_url = inference_.url(), .now = [this] { return now_; }});
    handler_->SetEncryptionKey(connectors::ConnectorKey(kConnectorKeyBytes));
    routes::RegisterRoutes(server_.router(), {.avatar = handler_.get()});
    server_.Start();
  }

  void TearDown() override {
    repo_.reset();
    if (db_) RZ_EXPECT_OK(db_->Close());
    logging::ResetForTesting();
  }

  std::string ClaudeDir() const { return (home_.path() / ".claude").string(); }
  std::string ConfigDir() const { return (home_.path() / ".claude" / "rezaza").string(); }
  fs::path AvatarsDir() const { return home_.path() / ".claude" / "avatars"; }

  AvatarReply Do(const std::string& method, const std::string& path, const std::string& body = "") {
    platform::httpclient::Request req{.method = method, .url = server_.url(path)};
    req.timeout = std::chrono::seconds(30);
    if (!body.empty()) {
      req.body = body;
      req.headers.Set("Content-Type", "application/json");
    }
    auto res = client_.Do(base::Background(), req);
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    AvatarReply out;
    if (!res.ok()) return out;
    out.status = res->status;
    out.body = res->body;
    out.content_type = std::string(res->headers.Get("Content-Type"));
    out.json_body = json::parse(res->body, nullptr, /*allow_exceptions=*/false);
    return out;
  }

  // Stores the Hugging Face connection with `api_key` as its stored value.
  void Connect(std::optional<std::string> api_key) {
    database::UserConnection conn{.ConnectorSlug = "huggingface", .APIKey = std::move(api_key), .Status = "active"};
    RZ_ASSERT_OK(repo_->Connector.SaveConnection(conn));
  }

  std::int64_t BuiltinThemeID(const std::string& name) {
    auto themes = repo_->GetAvatarThemes();
    EXPECT_TRUE(themes.ok());
    for (const auto& t : *themes) {
      if (t.Name == name) return t.ID;
    }
    ADD_FAILURE() << "no theme " << name;
    return 0;
  }
  std::optional<database::AvatarTheme> ThemeNamed(const std::string& name) {
    auto themes = repo_->GetAvatarThemes();
    if (!themes.ok()) return std::nullopt;
    for (const auto& t : *themes) {
      if (t.Name == name) return t;
    }
    return std::nullopt;
  }
  std::vector<fs::path> GeneratedFiles() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(AvatarsDir() / "ai-generated", ec)) out.push_back(e.path());
    return out;
  }

  rezaza::testing::TempHome home_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  InferenceStandIn inference_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<database::Repository> repo_;
  std::unique_ptr<AvatarHandler> handler_;
  platform::testing::TestServer server_;
  platform::httpclient::Client client_;
};

}  // namespace rezaza::server::handlers::testing_avatars
