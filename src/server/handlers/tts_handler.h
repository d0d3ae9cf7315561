// The "/api/tts" routes: a posted text spoken by one of three engines and answered whole as a
// base64 audio file inside JSON.
//
//   "sherpa"  the local neural engine (tts/sherpa.h) with a pocket model from disk, in the voice
//             of the reference clip when there is one; made at the first request that needs it
//             and kept, success or failure, for the life of the process (a failure sends every
//             later such request to the system voice)
//   "macos"   the system voice (tts/system_voice.h: espeak-ng on this platform; the name is the
//             one the page sends)
//   "qwen3"   the remote Qwen3 service (tts/qwen3.h)
//
// The model folder and the clip are looked up once, at construction.
//
// Threads: requests run concurrently; one of them makes the local engine while the others
// that need it wait for the outcome; the engine itself serialises its generation calls.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"
#include "tts/qwen3.h"
#include "tts/sherpa.h"
#include "tts/system_voice.h"

namespace rezaza::server::handlers {

// The clip's file, in the folder "assets" of the agent configuration folder.
inline constexpr std::string_view kVoiceRefFile = "kitt-voice-ref.wav";
// What the clip says; sent to the remote engine with it.
inline constexpr std::string_view kVoiceRefText =
    "Hello, I am the voice of your workbench. I read your agents' messages aloud. Tell me what to read next.";
// Browser cache lifetime of the files under "/api/tts/models/f5-tts".
inline constexpr int kF5ModelCacheSeconds = 2592000;

struct TTSOptions {
  std::string claude_dir;   // the agent configuration folder ($HOME/.claude)
  std::string working_dir;  // where "models" is looked for first; empty: the process's
  std::string home;         // empty: $HOME
  std::string sherpa_library = tts::DefaultSherpaLibraryPath();
  tts::SystemVoiceOptions system_voice;
  tts::Qwen3Options qwen3;
};

class TTSHandler {
 public:
  explicit TTSHandler(TTSOptions options);
  TTSHandler(const TTSHandler&) = delete;
  TTSHandler& operator=(const TTSHandler&) = delete;

  // POST /generate {text, backend, voice}: {audio_b64, format, backend}.
  base::Status HandleTTS(platform::http::Ctx& c);
  // GET /status: which engines are there, without making the local one.
  base::Status HandleTTSStatus(platform::http::Ctx& c);

  const std::string& model_dir() const { return model_dir_; }
  const std::string& voice_ref_path() const { return voice_ref_path_; }
  const std::string& working_dir() const { return options_.working_dir; }

 private:
  struct Sherpa {
    std::unique_ptr<tts::SherpaLibrary::Engine> engine;
    std::optional<tts::Wave> reference;
    std::string error;  // why the engine could not be made; kept
  };
  Sherpa& initSherpa();
  base::Status generateSherpa(platform::http::Ctx& c, const std::string& text);
  base::Status generateMacOS(platform::http::Ctx& c, const std::string& text, const std::string& voice);
  base::Status generateQwen3(platform::http::Ctx& c, const std::string& text);

  const TTSOptions options_;
  std::string voice_ref_path_;
  std::string model_dir_;
  std::once_flag sherpa_once_;
  Sherpa sherpa_;  // written once under sherpa_once_
};

// The handler for the agent configuration folder `claude_dir`, with the remote service's
// address from $REZAZA_QWEN3_TTS_URL. Never fails.
std::unique_ptr<TTSHandler> NewTTSHandler(const std::string& claude_dir);

// POST /tts/generate, GET /tts/status, and the files of "<working dir>/models/f5-tts" under
// /tts/models/f5-tts when that folder exists now.
void RegisterTTS(platform::http::RouteGroup& api, TTSHandler& handler);

}  // namespace rezaza::server::handlers
