#include "tts/sherpa.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "tts/sherpa_abi.h"

#ifndef REZAZA_SHERPA_ONNX_LIB_DEFAULT
#define REZAZA_SHERPA_ONNX_LIB_DEFAULT ""
#endif

namespace rezaza::tts {
namespace {

constexpr int kEngineThreads = 4;
constexpr int kMaxSentences = 2;
constexpr float kSpeed = 0.95f;

}  // namespace

struct SherpaSymbols {
  using TtsConfig = sherpa_abi::TtsConfig;
  using GenerationConfig = sherpa_abi::GenerationConfig;
  using GeneratedAudio = sherpa_abi::GeneratedAudio;
  using WaveRecord = sherpa_abi::WaveRecord;
  using ProgressFn = sherpa_abi::ProgressFn;
  const void* (*create)(const TtsConfig*) = nullptr;
  void (*destroy)(const void*) = nullptr;
  const GeneratedAudio* (*generate)(const void*, const char*, const GenerationConfig*, ProgressFn, void*) = nullptr;
  void (*destroy_audio)(const GeneratedAudio*) = nullptr;
  const WaveRecord* (*read_wave)(const char*) = nullptr;
  void (*free_wave)(const WaveRecord*) = nullptr;
};

std::string DefaultSherpaLibraryPath() {
  if (const char* env = std::getenv(std::string(kSherpaLibraryEnv).c_str()); env != nullptr && *env != '\0') {
    return env;
  }
  const std::string pinned = REZAZA_SHERPA_ONNX_LIB_DEFAULT;
  std::error_code ec;
  if (!pinned.empty() && std::filesystem::exists(pinned, ec)) return pinned;
  return "libsherpa-onnx-c-api.so";
}

base::Result<std::shared_ptr<SherpaLibrary>> SherpaLibrary::Load(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return base::Errorf("cannot load sherpa-onnx library {}: {}", path, why != nullptr ? why : "unknown error");
  }
  auto symbols = std::make_unique<SherpaSymbols>();
  std::string missing;
  auto bind = [&](auto& fn, const char* name) {
    void* sym = dlsym(handle, name);
    if (sym == nullptr && missing.empty()) missing = name;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  bind(symbols->create, "SherpaOnnxCreateOfflineTts");
  bind(symbols->destroy, "SherpaOnnxDestroyOfflineTts");
  bind(symbols->generate, "SherpaOnnxOfflineTtsGenerateWithConfig");
  bind(symbols->destroy_audio, "SherpaOnnxDestroyOfflineTtsGeneratedAudio");
  bind(symbols->read_wave, "SherpaOnnxReadWave");
  bind(symbols->free_wave, "SherpaOnnxFreeWave");
  if (!missing.empty()) {
    dlclose(handle);
    return base::Errorf("cannot load sherpa-onnx library {}: it has no {}", path, missing);
  }
  return std::shared_ptr<SherpaLibrary>(new SherpaLibrary(handle, std::move(symbols)));
}

SherpaLibrary::SherpaLibrary(void* handle, std::unique_ptr<SherpaSymbols> symbols)
    : handle_(handle), symbols_(std::move(symbols)) {}

SherpaLibrary::~SherpaLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

std::optional<Wave> SherpaLibrary::ReadWave(const std::string& path) const {
  const sherpa_abi::WaveRecord* w = symbols_->read_wave(path.c_str());
  if (w == nullptr) return std::nullopt;
  Wave out;
  if (w->samples != nullptr && w->num_samples > 0) out.samples.assign(w->samples, w->samples + w->num_samples);
  out.sample_rate = w->sample_rate;
  symbols_->free_wave(w);
  return out;
}

base::Result<std::unique_ptr<SherpaLibrary::Engine>> SherpaLibrary::CreatePocketEngine(
    const std::shared_ptr<SherpaLibrary>& library, const std::string& model_dir) {
  auto file = [&](std::string_view name) { return base::JoinPath(model_dir, name); };
  const std::string lm_flow = file(kPocketLmFlow), lm_main = file(kPocketLmMain), encoder = file(kPocketEncoder),
                    decoder = file(kPocketDecoder), conditioner = file(kPocketTextConditioner),
                    vocab = file(kPocketVocab), scores = file(kPocketTokenScores);
  sherpa_abi::TtsConfig config{};
  config.model.pocket.lm_flow = lm_flow.c_str();
  config.model.pocket.lm_main = lm_main.c_str();
  config.model.pocket.encoder = encoder.c_str();
  config.model.pocket.decoder = decoder.c_str();
  config.model.pocket.text_conditioner = conditioner.c_str();
  config.model.pocket.vocab_json = vocab.c_str();
  config.model.pocket.token_scores_json = scores.c_str();
  config.model.num_threads = kEngineThreads;
  config.model.debug = 0;
  config.model.provider = "cpu";
  config.max_num_sentences = kMaxSentences;
  const void* tts = library->symbols_->create(&config);
  if (tts == nullptr) return base::Error("failed to create sherpa TTS engine");
  return std::unique_ptr<Engine>(new Engine(library, tts));
}

SherpaLibrary::Engine::~Engine() {
  if (tts_ != nullptr) library_->symbols_->destroy(tts_);
}

std::optional<Wave> SherpaLibrary::Engine::Generate(const std::string& text, const Wave* reference) {
  sherpa_abi::GenerationConfig config{};
  config.silence_scale = 0;
  config.speed = kSpeed;
  config.sid = 0;
  config.num_steps = 0;
  if (reference != nullptr && !reference->samples.empty()) {
    config.reference_audio = reference->samples.data();
    config.reference_audio_len = static_cast<std::int32_t>(reference->samples.size());
    config.reference_sample_rate = reference->sample_rate;
  }
  const SherpaSymbols& fn = *library_->symbols_;
  std::lock_guard lock(mu_);
  const sherpa_abi::GeneratedAudio* audio = fn.generate(tts_, text.c_str(), &config, nullptr, nullptr);
  if (audio == nullptr) return std::nullopt;
  std::optional<Wave> out;
  if (audio->samples != nullptr && audio->n > 0) {
    out.emplace();
    out->samples.assign(audio->samples, audio->samples + audio->n);
    out->sample_rate = audio->sample_rate;
  }
  fn.destroy_audio(audio);
  return out;
}

}  // namespace rezaza::tts
