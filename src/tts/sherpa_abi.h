// The records of the sherpa-onnx C interface that the local speech engine passes, as laid
// out by the pinned version of the library (tests/tts/install-sherpa-onnx). Only the pocket
// model and the common fields are set; everything else stays zero, which the library reads
// as "not used" or "its default". The records are passed by pointer, so a field that a later
// version adds in the middle would shift what follows it: the pinned version is the one these
// match, and the tests check the layout against the real library.
#pragma once

#include <cstdint>

namespace rezaza::tts::sherpa_abi {

struct VitsConfig {
  const char* model, *lexicon, *tokens, *data_dir;
  float noise_scale, noise_scale_w, length_scale;
  const char* dict_dir;
};
struct MatchaConfig {
  const char* acoustic_model, *vocoder, *lexicon, *tokens, *data_dir;
  float noise_scale, length_scale;
  const char* dict_dir;
};
struct KokoroConfig {
  const char* model, *voices, *tokens, *data_dir;
  float length_scale;
  const char* dict_dir, *lexicon, *lang;
};
struct KittenConfig {
  const char* model, *voices, *tokens, *data_dir;
  float length_scale;
};
struct ZipvoiceConfig {
  const char* tokens, *encoder, *decoder, *vocoder, *data_dir, *lexicon;
  float feat_scale, t_shift, target_rms, guidance_scale;
};
struct PocketConfig {
  const char* lm_flow, *lm_main, *encoder, *decoder, *text_conditioner, *vocab_json, *token_scores_json;
  std::int32_t voice_embedding_cache_capacity;
};
struct SupertonicConfig {
  const char* duration_predictor, *text_encoder, *vector_estimator, *vocoder, *tts_json, *unicode_indexer,
      *voice_style;
};
struct ModelConfig {
  VitsConfig vits;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
  MatchaConfig matcha;
  KokoroConfig kokoro;
  KittenConfig kitten;
  ZipvoiceConfig zipvoice;
  PocketConfig pocket;
  SupertonicConfig supertonic;
};
struct TtsConfig {
  ModelConfig model;
  const char* rule_fsts;
  std::int32_t max_num_sentences;
  const char* rule_fars;
  float silence_scale;
};
struct GeneratedAudio {
  const float* samples;
  std::int32_t n;
  std::int32_t sample_rate;
};
struct GenerationConfig {
  float silence_scale;
  float speed;
  std::int32_t sid;
  const float* reference_audio;
  std::int32_t reference_audio_len;
  std::int32_t reference_sample_rate;
  const char* reference_text;
  std::int32_t num_steps;
  const char* extra;
};
struct WaveRecord {
  const float* samples;
  std::int32_t sample_rate;
  std::int32_t num_samples;
};

using ProgressFn = std::int32_t (*)(const float*, std::int32_t, float, void*);

}  // namespace rezaza::tts::sherpa_abi
