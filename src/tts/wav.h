// WAV files: float samples written as 16-bit PCM, and the check that bytes are a WAV file.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace rezaza::tts {

// A 44-byte RIFF/WAVE header (PCM, one channel, 16 bits, `sample_rate`) and the samples:
// above 1 gives 32767, below -1 gives -32768, else s * 32767 truncated toward zero.
std::string SamplesToWAV(std::span<const float> samples, int sample_rate);

// True when `bytes` begins as a RIFF/WAVE file does ("RIFF", a size, "WAVE").
bool LooksLikeWAV(std::string_view bytes);

}  // namespace rezaza::tts
