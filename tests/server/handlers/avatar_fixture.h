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

  InferenceStandIn();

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
  void SetUp() override;

  void TearDown() override;

  std::string ClaudeDir() const { return (home_.path() / ".claude").string(); }
  std::string ConfigDir() const { return (home_.path() / ".claude" / "rezaza").string(); }
  fs::path AvatarsDir() const { return home_.path() / ".claude" / "avatars"; }

  AvatarReply Do(const std::string& method, const std::string& path, const std::string& body = "");

  // Stores the Hugging Face connection with `api_key` as its stored value.
  void Connect(std::optional<std::string> api_key) {
    database::UserConnection conn{.ConnectorSlug = "huggingface", .APIKey = std::move(api_key), .Status = "active"};
    RZ_ASSERT_OK(repo_->Connector.SaveConnection(conn));
  }

  std::int64_t BuiltinThemeID(const std::string& name);
  std::optional<database::AvatarTheme> ThemeNamed(const std::string& name);
  std::vector<fs::path> GeneratedFiles() const;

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
