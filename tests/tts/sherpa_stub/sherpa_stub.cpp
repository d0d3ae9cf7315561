// A library with the sherpa-onnx functions the local speech engine calls, for the tests: it
// makes an "engine" when the pocket model's first file exists, speaks one sample of 0.5 per
// byte of text at 24000 Hz, reads any existing file as a clip of three samples at 16000 Hz,
// and reports what it was handed through StubReport().
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "tts/sherpa_abi.h"

using namespace rezaza::tts::sherpa_abi;  // NOLINT

namespace {
std::string g_report;
int g_token = 0;
const float kClip[3] = {0.25f, -0.25f, 0.5f};

bool exists(const char* path) {
  struct stat st {};
  return path != nullptr && ::stat(path, &st) == 0;
}
std::string text(const char* s) { return s != nullptr ? s : "(null)"; }
}  // namespace

extern "C" {

__attribute__((visibility("default"))) const void* SherpaOnnxCreateOfflineTts(const TtsConfig* c) {
  g_report = "threads=" + std::to_string(c->model.num_threads) + " provider=" + text(c->model.provider) +
             " sentences=" + std::to_string(c->max_num_sentences) + " lm_flow=" + text(c->model.pocket.lm_flow) +
             " tokens=" + text(c->model.pocket.token_scores_json);
  return exists(c->model.pocket.lm_flow) ? &g_token : nullptr;
}

__attribute__((visibility("default"))) void SherpaOnnxDestroyOfflineTts(const void*) {}

__attribute__((visibility("default"))) const GeneratedAudio* SherpaOnnxOfflineTtsGenerateWithConfig(
    const void*, const char* txt, const GenerationConfig* g, ProgressFn, void*) {
  char speed[32];
  std::snprintf(speed, sizeof speed, "%.2f", g->speed);
  g_report = std::string("speed=") + speed + " ref=" + std::to_string(g->reference_audio_len) + "@" +
             std::to_string(g->reference_sample_rate) + " text=" + text(txt);
  const std::string t = text(txt);
  if (t == "say nothing") return nullptr;
  auto* samples = new float[t.size() + 1];
  for (std::size_t i = 0; i < t.size(); ++i) samples[i] = 0.5f;
  return new GeneratedAudio{samples, static_cast<std::int32_t>(t.size()), 24000};
}

__attribute__((visibility("default"))) void SherpaOnnxDestroyOfflineTtsGeneratedAudio(const GeneratedAudio* a) {
  if (a == nullptr) return;
  delete[] a->samples;
  delete a;
}

__attribute__((visibility("default"))) const WaveRecord* SherpaOnnxReadWave(const char* path) {
  if (!exists(path)) return nullptr;
  return new WaveRecord{kClip, 16000, 3};
}

__attribute__((visibility("default"))) void SherpaOnnxFreeWave(const WaveRecord* w) { delete w; }

__attribute__((visibility("default"))) const char* StubReport() { return g_report.c_str(); }

}  // extern "C"
