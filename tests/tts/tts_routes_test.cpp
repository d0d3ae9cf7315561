// The "/api/tts" routes over loopback HTTP through the route table, under a temporary HOME:
// the bad requests, the choice of engine, the local engine's fallback, the status report and
// the speech-model files of the working folder.
#include "server/handlers/tts_handler.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "platform/httpclient/client.h"
#include "platform/server_fixture.h"
#include "server/routes/route_table.h"
#include "testing/temp_dir.h"
#include "tts/tts_test_files.h"
#include "tts/wav.h"

namespace rezaza::server::handlers {
namespace {

namespace fs = std::filesystem;
using TJson = nlohmann::json;

struct TTSReply {
  int status = 0;
  std::string body;
  platform::http::Headers headers;
  TJson json_body;
};

class TTSRoutesTest : public ::testing::Test {
 protected:
  fs::path ClaudeDir() const { return home_.path() / ".claude"; }
  fs::path WorkDir() const { return home_.path() / "work"; }
  fs::path ModelIn(const fs::path& root) const { return root / "models" / std::string(tts::kPocketModelFolder); }

  void Start(std::string library = REZAZA_SHERPA_REAL) {
    fs::create_directories(WorkDir());
    handler_ = std::make_unique<TTSHandler>(TTSOptions{.claude_dir = ClaudeDir().string(),
                                                       .working_dir = WorkDir().string(),
                                                       .sherpa_library = std::move(library)});
    server_ = std::make_unique<platform::testing::TestServer>();
    routes::RegisterRoutes(server_->router(), routes::RouteTable{.tts = handler_.get()});
    server_->Start();
  }

  TTSReply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    platform::httpclient::Request req{.method = method, .url = server_->url("/api/tts" + path)};
    req.timeout = std::chrono::seconds(60);
    if (!body.empty()) {
      req.body = body;
      req.headers.Set("Content-Type", "application/json");
    }
    auto res = client_.Do(base::Background(), req);
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    TTSReply out;
    if (!res) return out;
    out.status = res->status;
    out.body = res->body;
    out.headers = res->headers;
    out.json_body = TJson::parse(res->body, nullptr, false);
    return out;
  }
  TTSReply Speak(const TJson& body) { return Call("POST", "/generate", body.dump()); }

  rezaza::testing::TempHome home_;
  std::unique_ptr<TTSHandler> handler_;
  std::unique_ptr<platform::testing::TestServer> server_;
  platform::httpclient::Client client_;
};

TEST_F(TTSRoutesTest, BadRequestsAreRefused) {
  Start();
  struct Case {
    std::string body, error;
  };
  for (const auto& [body, error] : std::vector<Case>{
           {"not json", "Invalid request body"},
           {"[1]", "Invalid request body"},
           {R"({"text":5})", "Invalid request body"},
           {R"({"text":"hi","voice":["a"]})", "Invalid request body"},
           {R"({"text":""})", "Text is required"},
           {R"({"voice":"daniel"})", "Text is required"},
           {R"({"text":"hi","backend":"Sherpa"})", "Unknown backend: Sherpa"},
       }) {
    const TTSReply r = Call("POST", "/generate", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json_body, TJson({{"error", error}})) << body;
  }
}

TEST_F(TTSRoutesTest, TheSystemVoiceSpeaksWhenNoClonedVoiceCanBe) {
  Start();
  // "kitt" without a model or clip, an unknown voice key, and a long markdown text.
  for (const TJson& body : {TJson{{"text", "Hello **there**"}, {"voice", "kitt"}, {"backend", "auto"}},
                            TJson{{"text", "- a list item"}, {"voice", "Samantha"}, {"backend", "macos"}},
                            TJson{{"text", std::string(5000, 'a') + " # tail"}}}) {
    const TTSReply r = Speak(body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json_body["backend"], "macos");
    EXPECT_EQ(r.json_body["format"], "wav");
    auto audio = base::Base64Decode(r.json_body["audio_b64"].get<std::string>());
    ASSERT_TRUE(audio.ok());
    EXPECT_TRUE(tts::LooksLikeWAV(*audio));
  }
}

TEST_F(TTSRoutesTest, AModelTheLibraryCannotMakeSendsEveryLocalRequestToTheSystemVoice) {
  tts::testing::PutFile(ModelIn(WorkDir()) / std::string(tts::kPocketEncoder), "not a model");
  Start();
  EXPECT_EQ(handler_->model_dir(), ModelIn(WorkDir()).string());
  for (int i = 0; i < 2; ++i) {
    const TTSReply r = Speak({{"text", "Fall back."}, {"backend", "sherpa"}, {"voice", "kitt"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json_body["backend"], "macos");
  }
  const TTSReply status = Call("GET", "/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.json_body,
            TJson::parse(R"({"backends":{"sherpa":{"available":true,"kitt_voice":false,"model_dir":")" +
                         ModelIn(WorkDir()).string() +
                         R"("},"macos":{"available":true},"qwen3":{"available":true,"kitt_voice":false}},"recommended":"macos"})"));
}

TEST_F(TTSRoutesTest, TheLocalEngineSpeaksInTheClipsVoice) {
  tts::testing::PutFile(ModelIn(ClaudeDir()) / std::string(tts::kPocketEncoder), "x");
  tts::testing::PutFile(ModelIn(ClaudeDir()) / std::string(tts::kPocketLmFlow), "x");
  tts::testing::PutFile(ClaudeDir() / "assets" / std::string(kVoiceRefFile), "RIFF clip");
  Start(REZAZA_SHERPA_STUB);
  const TTSReply r = Speak({{"text", "# Hi\n**you**"}, {"voice", "kitt"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body["backend"], "sherpa");
  auto audio = base::Base64Decode(r.json_body["audio_b64"].get<std::string>());
  ASSERT_TRUE(audio.ok());
  // The stub speaks one sample a byte of "Hi. you".
  EXPECT_EQ(*audio, tts::SamplesToWAV(std::vector<float>(7, 0.5f), 24000));

  const TTSReply silent = Speak({{"text", "say nothing"}, {"backend", "sherpa"}});
  EXPECT_EQ(silent.status, 500);
  EXPECT_EQ(silent.json_body, TJson({{"error", "Sherpa TTS generation failed"}}));
  EXPECT_EQ(Call("GET", "/status").json_body["recommended"], "sherpa");
}

TEST_F(TTSRoutesTest, TheModelFolderIsLookedForInThreePlacesInOrder) {
  const fs::path home_model = ModelIn(home_.path() / "projects" / "rezaza");
  const fs::path claude_model = ModelIn(ClaudeDir());
  const fs::path work_model = ModelIn(WorkDir());
  auto dirFound = [&] {
    return TTSHandler(TTSOptions{.claude_dir = ClaudeDir().string(), .working_dir = WorkDir().string()}).model_dir();
  };
  EXPECT_EQ(dirFound(), "");
  fs::create_directories(work_model);  // a folder without the marker file does not count
  EXPECT_EQ(dirFound(), "");
  tts::testing::PutFile(home_model / std::string(tts::kPocketEncoder), "x");
  EXPECT_EQ(dirFound(), home_model.string());
  tts::testing::PutFile(claude_model / std::string(tts::kPocketEncoder), "x");
  EXPECT_EQ(dirFound(), claude_model.string());
  tts::testing::PutFile(work_model / std::string(tts::kPocketEncoder), "x");
  EXPECT_EQ(dirFound(), work_model.string());
}

TEST_F(TTSRoutesTest, TheSpeechModelFilesOfTheWorkingFolderAreServedOnlyFromInside) {
  tts::testing::PutFile(WorkDir() / "models" / "f5-tts" / "vocab.txt", "a b c");
  tts::testing::PutFile(WorkDir() / "models" / "secret.txt", "keep out");
  Start();
  const TTSReply file = Call("GET", "/models/f5-tts/vocab.txt");
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "a b c");
  EXPECT_EQ(file.headers.Get("Cache-Control"), "public, max-age=2592000");
  EXPECT_EQ(Call("GET", "/models/f5-tts/missing.bin").status, 404);
  EXPECT_EQ(Call("GET", "/models/f5-tts/..%2Fsecret.txt").status, 404);
}

TEST_F(TTSRoutesTest, WithoutTheSpeechModelFolderItsRouteIsAbsent) {
  Start();
  EXPECT_EQ(Call("GET", "/models/f5-tts/vocab.txt").status, 404);
}

}  // namespace
}  // namespace rezaza::server::handlers
