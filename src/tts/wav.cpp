#include "tts/wav.h"

#include <cstdint>

namespace rezaza::tts {
namespace {

void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void putU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

}  // namespace

std::string SamplesToWAV(std::span<const float> samples, int sample_rate) {
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  const auto rate = static_cast<std::uint32_t>(sample_rate);
  std::string out;
  out.reserve(44 + data_size);
  out += "RIFF";
  putU32(out, 36 + data_size);
  out += "WAVE";
  out += "fmt ";
  putU32(out, 16);
  putU16(out, 1);  // integer PCM
  putU16(out, 1);  // one channel
  putU32(out, rate);
  putU32(out, rate * 2);
  putU16(out, 2);
  putU16(out, 16);
  out += "data";
  putU32(out, data_size);
  for (const float s : samples) {
    std::int16_t v;
    if (s != s) {  // NaN: silence rather than an undefined conversion
      v = 0;
    } else if (s > 1.0f) {
      v = 32767;
    } else if (s < -1.0f) {
      v = -32768;
    } else {
      v = static_cast<std::int16_t>(s * 32767.0f);  // truncates toward zero
    }
    putU16(out, static_cast<std::uint16_t>(v));
  }
  return out;
}

bool LooksLikeWAV(std::string_view bytes) {
  return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WAVE";
}

}  // namespace rezaza::tts
