// The remote Qwen3 speech service: one multipart form POSTed to "<base URL>/generate", with the
// reference clip (or the name of one of the service's preset voices) and its transcript; the
// answer is JSON whose "audio_b64" holds a WAV file.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/httpclient/client.h"
#include "tts/system_voice.h"

namespace rezaza::tts {

// Environment variable holding the service's base URL (no default: the service is public
// but has no fixed address).
inline constexpr std::string_view kQwen3URLEnv = "REZAZA_QWEN3_TTS_URL";
inline constexpr int kQwen3Attempts = 3;
// The wait after the n-th failed attempt is n times this.
inline constexpr std::chrono::seconds kQwen3RetryStep{5};
inline constexpr std::chrono::seconds kQwen3AttemptTimeout{120};
// The largest answer read; a bigger one fails the request.
inline constexpr std::size_t kQwen3MaxAnswerBytes = std::size_t{64} << 20;
// The preset voice asked for when no reference clip is known.
inline constexpr std::string_view kQwen3PresetVoice = "ref_audio_3";

// Waits `delay` unless `ctx` ends first (then returns its error).
using RetryWait = std::function<base::Status(const base::ContextPtr& ctx, std::chrono::seconds delay)>;
base::Status WaitOnContext(const base::ContextPtr& ctx, std::chrono::seconds delay);

struct Qwen3Options {
  std::string base_url;  // "https://host"; "/generate" is appended
  RetryWait wait = WaitOnContext;
  std::chrono::milliseconds attempt_timeout = kQwen3AttemptTimeout;
};

struct Qwen3Input {
  std::string text;
  std::string ref_text;   // always sent
  std::string clip_path;  // empty: the preset voice
};

// The form body and its Content-Type, fields in order: "text", "ref_text", then the clip as
// file "ref_audio" named "ref.wav" when `clip_path` is set and readable, or "ref_preset" when
// no clip path is set (a clip that cannot be read adds neither).
struct MultipartForm {
  std::string content_type;
  std::string body;
};
base::Result<MultipartForm> BuildQwen3Form(const Qwen3Input& input);

// Up to three attempts; a transport error, 429 or a status of 500 and above is retried after
// 5, 10, 15 s. Answers: the service's base64 text unchanged with format "wav"; 502 "Failed to
// decode Qwen3 response", "No audio in Qwen3 response" (also for audio that is not a WAV
// file), "Qwen3 error %d: %s", "Qwen3 API failed: %v".
SpeechOutcome GenerateQwen3(const base::ContextPtr& ctx, const Qwen3Input& input, const Qwen3Options& options);

}  // namespace rezaza::tts
