#include "tts/qwen3.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/utf8.h"
#include "tts/wav.h"

namespace rezaza::tts {
namespace {

constexpr std::size_t kErrorBodyBytes = 200;

void addField(std::string& body, const std::string& boundary, std::string_view name, std::string_view value) {
  body += "--" + boundary + "\r\n";
  body += fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n\r\n", name);
  body.append(value);
  body += "\r\n";
}

}  // namespace

base::Status WaitOnContext(const base::ContextPtr& ctx, std::chrono::seconds delay) {
  if (ctx->WaitFor(delay)) return ctx->Err();
  return base::OkStatus();
}

base::Result<MultipartForm> BuildQwen3Form(const Qwen3Input& input) {
  auto random = base::RandomHex(16);
  if (!random) return random.error();
  const std::string boundary = "rezaza-" + *random;
  MultipartForm form;
  form.content_type = "multipart/form-data; boundary=" + boundary;
  addField(form.body, boundary, "text", input.text);
  addField(form.body, boundary, "ref_text", input.ref_text);
  if (!input.clip_path.empty()) {
    if (auto clip = base::ReadFile(input.clip_path)) {
      form.body += "--" + boundary + "\r\n";
      form.body += "Content-Disposition: form-data; name=\"ref_audio\"; filename=\"ref.wav\"\r\n";
      form.body += "Content-Type: application/octet-stream\r\n\r\n";
      form.body += *clip;
      form.body += "\r\n";
    }
  } else {
    addField(form.body, boundary, "ref_preset", kQwen3PresetVoice);
  }
  form.body += "--" + boundary + "--\r\n";
  return form;
}

SpeechOutcome GenerateQwen3(const base::ContextPtr& ctx, const Qwen3Input& input, const Qwen3Options& options) {
  auto form = BuildQwen3Form(input);
  if (!form) return {.status = 502, .error = "Qwen3 API failed: " + form.error().message()};
  std::string last_error = fmt::format("no Qwen3 service address is set ({})", kQwen3URLEnv);
  for (int attempt = 1; attempt <= kQwen3Attempts && !options.base_url.empty(); ++attempt) {
    platform::httpclient::Client client(platform::httpclient::ClientOptions{.timeout = options.attempt_timeout});
    platform::httpclient::Request req{.method = "POST", .url = options.base_url + "/generate"};
    req.headers.Set("Content-Type", form->content_type);
    req.body = form->body;
    req.timeout = options.attempt_timeout;
    std::string answer;
    bool too_large = false;
    auto res = client.Stream(ctx, req,
                             {.on_data = [&](std::string_view data) -> base::Status {
                               if (answer.size() + data.size() > kQwen3MaxAnswerBytes) {
                                 too_large = true;
                                 return base::Errorf("the answer exceeds {} bytes", kQwen3MaxAnswerBytes);
                               }
                               answer.append(data);
                               return base::OkStatus();
                             }});
    if (!res) {
      // The request's own end, or an answer too large to take, does not change on a retry.
      if (ctx->Done() || too_large) return {.status = 502, .error = "Qwen3 API failed: " + res.error().message()};
      last_error = res.error().message();
    } else if (res->status == 429 || res->status >= 500) {
      last_error = fmt::format("HTTP {}", res->status);
    } else if (res->status == 200) {
      const auto decoded = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
      if (!decoded.is_object() || (decoded.contains("audio_b64") && !decoded["audio_b64"].is_string())) {
        return {.status = 502, .error = "Failed to decode Qwen3 response"};
      }
      const std::string audio = decoded.value("audio_b64", "");
      auto bytes = base::Base64Decode(audio);
      if (audio.empty() || !bytes || !LooksLikeWAV(*bytes)) return {.status = 502, .error = "No audio in Qwen3 response"};
      return {.audio_b64 = audio};
    } else {
      return {.status = 502,
              .error = fmt::format("Qwen3 error {}: {}", res->status, base::UTF8Prefix(answer, kErrorBodyBytes))};
    }
    if (auto waited = options.wait(ctx, kQwen3RetryStep * attempt); !waited) {
      return {.status = 502, .error = "Qwen3 API failed: " + waited.error().message()};
    }
  }
  return {.status = 502, .error = "Qwen3 API failed: " + last_error};
}

}  // namespace rezaza::tts
