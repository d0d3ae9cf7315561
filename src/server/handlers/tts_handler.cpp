/*
 * Turns text into spoken audio over HTTP through one of three backends, and reports which of them
 * can be used. The constructor looks up the voice clip and the model folder once, and the later
 * choices rest on those two paths. HandleTTS cleans the text, picks a backend and hands over to
 * its generate method; they finish in replyAudio, so clients get one answer shape. The Sherpa
 * engine is loaded at its first use and falls back to the system voice if that fails. RegisterTTS
 * adds the routes, and one for model files if their folder exists.
 */
#include "server/handlers/tts_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/files.h"
#include "base/unique_fd.h"
#include "platform/http/file_sender.h"
#include "server/handlers/replies.h"
#include "tts/markdown.h"
#include "tts/wav.h"

namespace rezaza::server::handlers {
namespace http = platform::http;
namespace fs = std::filesystem;

namespace {

// The error_code form does not throw for a path that cannot be read; it reads as false. A link to
// a regular file counts, a directory does not.
bool fileExists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Gives "" on failure, for instance when the working folder was deleted; modelDirUnder takes that
// as no root.
std::string currentDir() {
  std::error_code ec;
  auto dir = fs::current_path(ec);
  return ec ? std::string() : dir.string();
}

// The pocket model folder under "<root>/models", when it holds the marker file.
std::string modelDirUnder(const std::string& root) {
  if (root.empty()) return {};
  const std::string dir = base::JoinPath(base::JoinPath(root, "models"), tts::kPocketModelFolder);
  return fileExists(base::JoinPath(dir, tts::kPocketEncoder)) ? dir : std::string();
}

base::Status replyAudio(http::Ctx& c, const tts::SpeechOutcome& out, std::string_view backend) {
  // An outcome other than 200 becomes an error reply with the backend's own status and text, so
  // its audio is not looked at.
  if (out.status != 200) return ReplyError(c, out.status, out.error);
  base::json::Value body = base::json::Value::object();
  // A backend may deliver base64 already, which is passed through; raw bytes are encoded here.
  body["audio_b64"] = out.audio_b64.empty() ? base::Base64Encode(out.audio) : out.audio_b64;
  body["format"] = out.format;
  body["backend"] = std::string(backend);
  return ReplyJSON(c, 200, body);
}

// A string member of the body: absent or null reads as "", another type is a bad body.
bool stringMember(const nlohmann::json& body, const char* key, std::string& out) {
  auto it = body.find(key);
  // Leaves out untouched, so it reads as "" just because HandleTTS passes in fresh strings.
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// The argument is moved from here, so the body must read options_ and not options.
TTSHandler::TTSHandler(TTSOptions options) : options_(std::move(options)) {
  const std::string assets_clip = base::JoinPath(base::JoinPath(options_.claude_dir, "assets"), kVoiceRefFile);
  if (fileExists(assets_clip)) voice_ref_path_ = assets_clip;
  std::string home = options_.home;
  if (home.empty()) {
    const char* env = std::getenv("HOME");
    home = env != nullptr ? env : "";
  }
  const std::string work = options_.working_dir.empty() ? currentDir() : options_.working_dir;
  // The first root whose folder holds the marker file wins: working folder, then claude_dir, then
  // the one under the home folder. The search runs once, so a model installed later is not seen by
  // this handler.
  for (const std::string& root : {work, options_.claude_dir,
                                  home.empty() ? std::string() : base::JoinPath(home, "projects/rezaza")}) {
    model_dir_ = modelDirUnder(root);
    if (!model_dir_.empty()) break;
  }
}

std::unique_ptr<TTSHandler> NewTTSHandler(const std::string& claude_dir) {
  TTSOptions options{.claude_dir = claude_dir};
  if (const char* url = std::getenv(std::string(tts::kQwen3URLEnv).c_str()); url != nullptr) {
    // A variable that is set but empty replaces the base URL as well. The loop removes each
    // trailing slash, so "/v1//" becomes "/v1".
    options.qwen3.base_url = url;
    while (options.qwen3.base_url.ends_with('/')) options.qwen3.base_url.pop_back();
  }
  return std::make_unique<TTSHandler>(std::move(options));
}

TTSHandler::Sherpa& TTSHandler::initSherpa() {
  // Concurrent first requests wait here until one of them has finished loading. A failure is kept
  // in sherpa_.error and counts as done, so it is not retried during the handler's life.
  std::call_once(sherpa_once_, [this] {
    if (model_dir_.empty()) {
      sherpa_.error = "pocket TTS model not found";
      return;
    }
    auto library = tts::SherpaLibrary::Load(options_.sherpa_library);
    if (!library) {
      sherpa_.error = library.error().message();
      return;
    }
    auto engine = tts::SherpaLibrary::CreatePocketEngine(*library, model_dir_);
    if (!engine) {
      sherpa_.error = engine.error().message();
      return;
    }
    // A set engine is the sign of success that generateSherpa tests, so it is stored after the
    // steps that can fail. The reference clip is optional and does not affect that.
    sherpa_.engine = std::move(*engine);
    if (!voice_ref_path_.empty()) sherpa_.reference = (*library)->ReadWave(voice_ref_path_);
  });
  return sherpa_;
}

base::Status TTSHandler::HandleTTS(http::Ctx& c) {
  auto body = c.ParseJSON();
  std::string text, backend, voice;
  // The order matters: the body is read as an object only once it is known to have parsed and to
  // be one.
  if (!body || !body->is_object() || !stringMember(*body, "text", text) || !stringMember(*body, "backend", backend) ||
      !stringMember(*body, "voice", voice)) {
    return ReplyError(c, 400, "Invalid request body");
  }
  if (text.empty()) return ReplyError(c, 400, "Text is required");
  // The cap is applied first, so markdown marks count towards it and the spoken text can come out
  // shorter.
  text = tts::StripMarkdownForTTS(tts::CapSpokenText(text));
  if (voice.empty()) voice = "samantha";

  std::printf("[TTS] Request: voice=%s, backend=%s, modelDir=%s, voiceRef=%s, textLen=%zu\n", voice.c_str(),
              backend.c_str(), model_dir_.c_str(), voice_ref_path_.c_str(), text.size());
  if (backend.empty() || backend == "auto") {
    // Sherpa is chosen for the voice "kitt" alone, and only with both model and clip present. With
    // a model but no clip, "kitt" goes to macos; so does an empty voice, which has become
    // "samantha" by now.
    backend = voice == "kitt" && !model_dir_.empty() && !voice_ref_path_.empty() ? "sherpa" : "macos";
    std::printf("[TTS] Auto-selected backend: %s\n", backend.c_str());
  }
  // Standard output may be buffered when it goes to a file or pipe; without the flush these lines
  // could appear long after a slow generation.
  std::fflush(stdout);
  if (backend == "macos") return generateMacOS(c, text, voice);
  if (backend == "qwen3") return generateQwen3(c, text);
  if (backend == "sherpa") return generateSherpa(c, text);
  return ReplyError(c, 400, "Unknown backend: " + backend);
}

base::Status TTSHandler::generateSherpa(http::Ctx& c, const std::string& text) {
  Sherpa& sherpa = initSherpa();
  if (!sherpa.engine) {
    std::printf("[TTS] Sherpa init failed: %s, falling back to macOS\n", sherpa.error.c_str());
    std::fflush(stdout);
    // The requested voice is not known here, so the fallback uses a fixed one. The answer then
    // names "macos" as its backend, which lets a client notice.
    return generateMacOS(c, text, "samantha");
  }
  std::printf("[TTS] Sherpa initialized, ref wave: %s, generating speech for %zu chars\n",
              sherpa.reference ? "true" : "false", text.size());
  std::fflush(stdout);
  // A null reference is passed when no clip was found or read. The pointer goes into sherpa_,
  // which lives as long as the handler.
  auto audio = sherpa.engine->Generate(text, sherpa.reference ? &*sherpa.reference : nullptr);
  // Once the engine is loaded there is no fallback: an error or an empty result is answered with
  // 500.
  if (!audio || audio->samples.empty()) return ReplyError(c, 500, "Sherpa TTS generation failed");
  // Sets the audio alone and relies on the default status and format of SpeechOutcome, which
  // replyAudio reads.
  return replyAudio(c, {.audio = tts::SamplesToWAV(audio->samples, audio->sample_rate)}, "sherpa");
}

base::Status TTSHandler::generateMacOS(http::Ctx& c, const std::string& text, const std::string& voice) {
  return replyAudio(c, tts::SpeakWithSystemVoice(c.Context(), text, voice, options_.system_voice), "macos");
}

base::Status TTSHandler::generateQwen3(http::Ctx& c, const std::string& text) {
  // The clip path is empty when the constructor found no clip; the reference text is sent either
  // way.
  const tts::Qwen3Input input{.text = text, .ref_text = std::string(kVoiceRefText), .clip_path = voice_ref_path_};
  return replyAudio(c, tts::GenerateQwen3(c.Context(), input, options_.qwen3), "qwen3");
}

base::Status TTSHandler::HandleTTSStatus(http::Ctx& c) {
  const bool has_model = !model_dir_.empty();
  const bool has_clip = !voice_ref_path_.empty();
  const bool has_voice = tts::SystemVoiceAvailable(options_.system_voice.program);
  base::json::Value sherpa = base::json::Value::object();
  // Says that the model folder was found, not that the engine loads: nothing is initialised here,
  // so a status request stays cheap. For qwen3 no server is contacted and the value is fixed.
  sherpa["available"] = has_model;
  sherpa["kitt_voice"] = has_clip;
  sherpa["model_dir"] = model_dir_;
  base::json::Value macos = base::json::Value::object();
  macos["available"] = has_voice;
  base::json::Value qwen3 = base::json::Value::object();
  qwen3["available"] = true;
  qwen3["kitt_voice"] = has_clip;
  base::json::Value backends = base::json::Value::object();
  backends["sherpa"] = std::move(sherpa);
  backends["macos"] = std::move(macos);
  backends["qwen3"] = std::move(qwen3);
  base::json::Value body = base::json::Value::object();
  body["backends"] = std::move(backends);
  // Needs model and clip for "sherpa", as the automatic choice does. With a model alone the answer
  // is "macos" if a system voice exists, else "none"; qwen3 is not recommended.
  body["recommended"] = has_model && has_clip ? "sherpa" : has_voice ? "macos" : "none";
  return ReplyJSON(c, 200, body);
}

void RegisterTTS(http::RouteGroup& api, TTSHandler& h) {
  auto g = api.Group("/tts");
  g.Post("/generate", [&h](http::Ctx& c) { return h.HandleTTS(c); });
  g.Get("/status", [&h](http::Ctx& c) { return h.HandleTTSStatus(c); });

  const std::string work = h.working_dir().empty() ? currentDir() : h.working_dir();
  std::error_code ec;
  // Resolving links in the root once lets the prefix test below compare two resolved paths. If the
  // folder is missing now, the route is not registered, and adding the folder later takes a new
  // registration.
  const fs::path folder = fs::weakly_canonical(fs::path(work) / "models" / "f5-tts", ec);
  if (ec || !fs::is_directory(folder, ec)) return;
  g.Get("/models/f5-tts/*", [root = folder.string()](http::Ctx& c) -> base::Status {
    const std::string rel(c.Param("*"));
    // Only files inside the folder: no "..", no absolute path, no link that leads out.
    std::error_code err;
    // Resolves ".." and links before the test. With the root "/w/models/f5-tts", "../x" becomes
    // "/w/models/x" and fails it; an absolute rel replaces the root and fails too.
    const fs::path path = fs::weakly_canonical(fs::path(root) / rel, err);
    const std::string p = path.string();
    // The slash after root keeps out siblings such as "f5-tts-old". A NUL is refused because
    // open() would stop at it and use a shorter path than the one tested.
    if (err || rel.empty() || rel.find('\0') != std::string::npos || !p.starts_with(root + "/")) return c.SendStatus(404);
    base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // Type and size are taken from the open descriptor, so they belong to the very file that is
    // sent, even if the path is replaced meanwhile.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return c.SendStatus(404);
    c.Set("Cache-Control", fmt::format("public, max-age={}", kF5ModelCacheSeconds));
    return http::SendFile(c, std::move(fd), static_cast<std::uint64_t>(st.st_size), p);
  });
}

}  // namespace rezaza::server::handlers
