// The remote Qwen3 engine against a loopback stand-in of its "/generate": the form it sends,
// its retries on the injected clock, and each answer it gives back.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/context.h"
#include "loopback_server/loopback_server.h"
#include "testing/temp_dir.h"
#include "tts/qwen3.h"
#include "tts/tts_test_files.h"
#include "tts/wav.h"

namespace rezaza::tts {
namespace {

struct FormPart {
  std::string name, filename, value;
};

// The parts of a multipart body, in order.
std::vector<FormPart> parseForm(const std::string& content_type, const std::string& body) {
  const std::string boundary = "--" + content_type.substr(content_type.find("boundary=") + 9);
  std::vector<FormPart> parts;
  std::size_t at = body.find(boundary);
  while (at != std::string::npos) {
    at += boundary.size();
    if (body.compare(at, 2, "--") == 0) break;
    const std::size_t head_end = body.find("\r\n\r\n", at);
    const std::size_t next = body.find("\r\n" + boundary, head_end);
    if (head_end == std::string::npos || next == std::string::npos) break;
    const std::string head = body.substr(at, head_end - at);
    FormPart part;
    auto quoted = [&](const std::string& key) {
      const std::size_t k = head.find(key + "=\"");
      if (k == std::string::npos) return std::string();
      const std::size_t from = k + key.size() + 2;
      return head.substr(from, head.find('"', from) - from);
    };
    part.name = quoted("name");
    part.filename = quoted("filename");
    part.value = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(part);
    at = next + 2;
  }
  return parts;
}

struct Scripted {
  int status;
  std::string body;
};

// Answers the scripted replies in turn and keeps every request.
class Qwen3StandIn {
 public:
  explicit Qwen3StandIn(std::vector<Scripted> replies)
      : replies_(std::move(replies)), server_("qwen3", [this](int fd, const fixtures::HttpRequest& r) { serve(fd, r); }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<fixtures::HttpRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve(int fd, const fixtures::HttpRequest& r) {
    Scripted reply{500, "no more replies"};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      if (next_ < replies_.size()) reply = replies_[next_++];
    }
    fixtures::SendAll(fd, "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                              reply.body);
  }

  std::mutex mu_;
  std::vector<Scripted> replies_;
  std::size_t next_ = 0;
  std::vector<fixtures::HttpRequest> requests_;
  fixtures::LoopbackServer server_;  // last: stops before the rest goes
};

const std::string& wavB64() {
  static const std::string b64 = base::Base64Encode(SamplesToWAV(std::vector<float>{0.1f, 0.2f}, 24000));
  return b64;
}

TEST(Qwen3Test, EachAnswerOfTheServiceAndItsRetries) {
  const std::string long_error(300, 'e');
  struct Case {
    std::string name;
    std::vector<Scripted> replies;
    int status;
    std::string error;  // or, with 200, the audio handed back unchanged
    std::vector<int> waits;
  };
  const std::vector<Case> cases = {
      {"three 503s", {{503, "busy"}, {503, "busy"}, {503, "busy"}}, 502, "Qwen3 API failed: HTTP 503", {5, 10, 15}},
      {"429 then audio", {{429, "slow down"}, {200, R"({"audio_b64":")" + wavB64() + R"("})"}}, 200, wavB64(), {5}},
      {"500 then 400", {{500, "x"}, {400, long_error}}, 502, "Qwen3 error 400: " + long_error.substr(0, 200), {5}},
      {"no audio", {{200, R"({"audio_b64":""})"}}, 502, "No audio in Qwen3 response", {}},
      {"no audio key", {{200, R"({"other":1})"}}, 502, "No audio in Qwen3 response", {}},
      {"not JSON", {{200, "<html>"}}, 502, "Failed to decode Qwen3 response", {}},
      {"audio that is no WAV file", {{200, R"({"audio_b64":")" + base::Base64Encode("ID3 mp3 bytes") + R"("})"}}, 502,
       "No audio in Qwen3 response", {}},
      {"audio that is no base64", {{200, R"({"audio_b64":"%%%"})"}}, 502, "No audio in Qwen3 response", {}},
  };
  for (const auto& c : cases) {
    Qwen3StandIn standin(c.replies);
    std::vector<int> waits;
    Qwen3Options options{.base_url = standin.url(), .wait = [&](const base::ContextPtr&, std::chrono::seconds d) {
                           waits.push_back(static_cast<int>(d.count()));
                           return base::OkStatus();
                         }};
    const SpeechOutcome out = GenerateQwen3(base::Background(), Qwen3Input{.text = "hi", .ref_text = "ref"}, options);
    EXPECT_EQ(out.status, c.status) << c.name;
    EXPECT_EQ(c.status == 200 ? out.audio_b64 : out.error, c.error) << c.name;
    EXPECT_EQ(waits, c.waits) << c.name;
    EXPECT_EQ(standin.requests().size(), c.replies.size()) << c.name;
  }
}

TEST(Qwen3Test, TheFormCarriesTheClipOrThePresetVoice) {
  rezaza::testing::TempDir dir;
  const std::string clip_bytes = SamplesToWAV(std::vector<float>{0.5f}, 16000);
  const std::string clip = (dir.path() / "kitt-voice-ref.wav").string();
  testing::PutFile(clip, clip_bytes);
  struct Case {
    std::string clip_path;
    std::vector<std::string> names;
  };
  for (const auto& c : std::vector<Case>{{clip, {"text", "ref_text", "ref_audio"}},
                                         {"", {"text", "ref_text", "ref_preset"}},
                                         {(dir.path() / "missing.wav").string(), {"text", "ref_text"}}}) {
    Qwen3StandIn standin({{200, R"({"audio_b64":")" + wavB64() + R"("})"}});
    const SpeechOutcome out = GenerateQwen3(base::Background(),
                                            Qwen3Input{.text = "Say this.", .ref_text = "The clip says this.", .clip_path = c.clip_path},
                                            Qwen3Options{.base_url = standin.url()});
    ASSERT_EQ(out.status, 200) << out.error;
    const auto requests = standin.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/generate");
    const auto parts = parseForm(requests[0].headers.at("content-type"), requests[0].body);
    std::vector<std::string> names;
    for (const auto& p : parts) names.push_back(p.name);
    EXPECT_EQ(names, c.names) << c.clip_path;
    ASSERT_GE(parts.size(), 2u);
    EXPECT_EQ(parts[0].value, "Say this.");
    EXPECT_EQ(parts[1].value, "The clip says this.");
    if (parts.size() == 3 && parts[2].name == "ref_audio") {
      EXPECT_EQ(parts[2].filename, "ref.wav");
      EXPECT_EQ(parts[2].value, clip_bytes);
    } else if (parts.size() == 3) {
      EXPECT_EQ(parts[2].value, "ref_audio_3");
    }
  }
}

TEST(Qwen3Test, NoAddressAndAnUnreachableServiceAreErrors) {
  SpeechOutcome out = GenerateQwen3(base::Background(), Qwen3Input{.text = "hi"}, Qwen3Options{});
  EXPECT_EQ(out.status, 502);
  EXPECT_EQ(out.error, "Qwen3 API failed: no Qwen3 service address is set (REZAZA_QWEN3_TTS_URL)");

  int waits = 0;
  out = GenerateQwen3(base::Background(), Qwen3Input{.text = "hi"},
                      Qwen3Options{.base_url = "http://127.0.0.1:1", .wait = [&](const base::ContextPtr&, std::chrono::seconds) {
                                     ++waits;
                                     return base::OkStatus();
                                   }});
  EXPECT_EQ(out.status, 502);
  EXPECT_TRUE(out.error.starts_with("Qwen3 API failed: ")) << out.error;
  EXPECT_EQ(waits, 3);
}

}  // namespace
}  // namespace rezaza::tts
