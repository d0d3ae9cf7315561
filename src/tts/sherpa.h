// The local neural speech engine: the sherpa-onnx C library, loaded at run time with dlopen,
// running a "pocket" model from a folder on disk, optionally in the voice of a reference clip.
//
// The library does not promise that one engine may be used from several threads at once, so
// an engine serialises its generation calls under a lock of its own.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rezaza::tts {

// The model folder's name, and the seven files of a pocket model inside it.
inline constexpr std::string_view kPocketModelFolder = "sherpa-onnx-pocket-tts-int8-2026-01-26";
inline constexpr std::string_view kPocketLmFlow = "lm_flow.int8.onnx";
inline constexpr std::string_view kPocketLmMain = "lm_main.int8.onnx";
inline constexpr std::string_view kPocketEncoder = "encoder.onnx";  // also the folder's marker
inline constexpr std::string_view kPocketDecoder = "decoder.int8.onnx";
inline constexpr std::string_view kPocketTextConditioner = "text_conditioner.onnx";
inline constexpr std::string_view kPocketVocab = "vocab.json";
inline constexpr std::string_view kPocketTokenScores = "token_scores.json";

// Environment variable naming the library file; absent: DefaultSherpaLibraryPath().
inline constexpr std::string_view kSherpaLibraryEnv = "REZAZA_SHERPA_ONNX_LIB";

// The library to load: $REZAZA_SHERPA_ONNX_LIB, else the build's pinned copy when it exists,
// else "libsherpa-onnx-c-api.so" from the system's library path.
std::string DefaultSherpaLibraryPath();

// Audio as the library hands it over: float samples of one channel and their rate.
struct Wave {
  std::vector<float> samples;
  int sample_rate = 0;
};

struct SherpaSymbols;

// The loaded library. Stays loaded while any engine made from it lives.
class SherpaLibrary {
 public:
  // dlopen of `path` and the five functions the engine uses; fails with "cannot load
  // sherpa-onnx library <path>: <reason>".
  static base::Result<std::shared_ptr<SherpaLibrary>> Load(const std::string& path);
  ~SherpaLibrary();
  SherpaLibrary(const SherpaLibrary&) = delete;
  SherpaLibrary& operator=(const SherpaLibrary&) = delete;

  // A WAV file read into samples; nullopt when the library cannot read it.
  std::optional<Wave> ReadWave(const std::string& path) const;

  class Engine;
  // An engine for the pocket model in `model_dir`: 4 threads, "cpu", at most 2 sentences a
  // batch. Fails with "failed to create sherpa TTS engine" when the library makes none.
  static base::Result<std::unique_ptr<Engine>> CreatePocketEngine(const std::shared_ptr<SherpaLibrary>& library,
                                                                  const std::string& model_dir);

 private:
  explicit SherpaLibrary(void* handle, std::unique_ptr<SherpaSymbols> symbols);
  void* handle_;
  std::unique_ptr<SherpaSymbols> symbols_;
};

class SherpaLibrary::Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Speech for `text` at speed 0.95, in the voice of `reference` when given; nullopt when the
  // library returns nothing or no samples.
  std::optional<Wave> Generate(const std::string& text, const Wave* reference);

 private:
  friend class SherpaLibrary;
  Engine(std::shared_ptr<SherpaLibrary> library, const void* tts) : library_(std::move(library)), tts_(tts) {}
  std::shared_ptr<SherpaLibrary> library_;
  const void* tts_;
  std::mutex mu_;  // One generation at a time.
};

}  // namespace rezaza::tts
