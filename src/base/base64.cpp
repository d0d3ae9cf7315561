/*
 * Converts between bytes and base64 text, three bytes to four symbols of six bits each. The
 * variant picks the alphabet and, separately, whether padding is written or required. Decoding
 * looks symbols up in tables built at compile time from the same alphabets the encoder uses, so
 * the two directions cannot drift apart.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace rezaza::base {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kBase64Invalid = 0xff;

bool IsUrlBase64(Base64 v) { return v == Base64::kUrl || v == Base64::kRawUrl; }
bool IsPaddedBase64(Base64 v) { return v == Base64::kStd || v == Base64::kUrl; }

// Covers all 256 byte values, so any input byte can index it without a range check. Unused entries
// cannot stay 0, since 0 is the value of 'A'; 0xff lies above the largest symbol value, 63.
constexpr std::array<uint8_t, 256> MakeDecodeMap(std::string_view alphabet) {
  std::array<uint8_t, 256> map{};
  for (auto& m : map) m = kBase64Invalid;
  for (size_t i = 0; i < alphabet.size(); ++i) map[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return map;
}

constexpr auto kStdDecode = MakeDecodeMap(kStdAlphabet);
constexpr auto kUrlDecode = MakeDecodeMap(kUrlAlphabet);

Error Base64CorruptInput(size_t offset) { return Errorf("illegal base64 data at input byte {}", offset); }

bool IsBase64Newline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Base64Encode(std::string_view data, Base64 variant) {
  std::string_view alphabet = IsUrlBase64(variant) ? kUrlAlphabet : kStdAlphabet;
  bool pad = IsPaddedBase64(variant);
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 symbols, of which an unpadded variant uses 6.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // The cast to uint8_t comes first because char may be signed: 0xff would otherwise widen to
  // 0xffffffff and spoil the neighbouring bits.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // A short tail is filled with zero bits. "M" (0x4d) gives symbols 19 and 16, "TQ", then "=="
    // when padded.
    uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) {
      out += alphabet[v >> 6 & 63];
      if (pad) out += '=';
    } else if (pad) {
      out += "==";
    }
  }
  return out;
}

// Works quantum by quantum (four symbols) the way Go's decoder does, so that the offsets in
// errors are the same.
Result<std::string> Base64Decode(std::string_view src, Base64 variant) {
  const auto& map = IsUrlBase64(variant) ? kUrlDecode : kStdDecode;
  const bool padded = IsPaddedBase64(variant);
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (true) {
    uint8_t quantum[4] = {0, 0, 0, 0};
    size_t len = 4;  // symbols in this quantum
    bool last = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // One symbol holds six bits, less than a byte, and a padded variant needs full quanta. For
        // "QUI" with padding required, si and j are both 3, so the error names offset 0.
        if (j == 1 || padded) return Base64CorruptInput(si - j);
        len = j;
        last = true;
        break;
      }
      char in = src[si++];
      uint8_t v = map[static_cast<uint8_t>(in)];
      if (v != kBase64Invalid) {
        quantum[j] = v;
        continue;
      }
      if (IsBase64Newline(in)) {
        // Cancels the loop's ++j, so a newline uses no symbol slot; at j == 0 the unsigned wrap is
        // undone by that increment.
        --j;
        continue;
      }
      if (!padded || in != '=') return Base64CorruptInput(si - 1);
      // Padding: only after two or three symbols, and "==" after two.
      if (j < 2) return Base64CorruptInput(si - 1);
      if (j == 2) {
        while (si < src.size() && IsBase64Newline(src[si])) ++si;
        if (si == src.size()) return Base64CorruptInput(src.size());
        if (src[si] != '=') return Base64CorruptInput(si - 1);
        ++si;
      }
      while (si < src.size() && IsBase64Newline(src[si])) ++si;
      if (si < src.size()) return Base64CorruptInput(si);  // data after the padding
      // Two symbols yield one byte and three yield two; the leftover low bits are dropped.
      len = j;
      last = true;
      break;
    }
    uint32_t v = uint32_t{quantum[0]} << 18 | uint32_t{quantum[1]} << 12 |
                 uint32_t{quantum[2]} << 6 | uint32_t{quantum[3]};
    out += static_cast<char>(v >> 16);
    if (len >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (len == 4) out += static_cast<char>(v & 0xff);
    if (last) return out;
  }
}

}  // namespace rezaza::base
