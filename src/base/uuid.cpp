#include "base/uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/go_format.h"
#include "base/hex.h"

namespace rezaza::base {
namespace {

bool UuidHexPair(std::string_view s, size_t at, unsigned char* out) {
  int hi = HexDigitValue(s[at]);
  int lo = HexDigitValue(s[at + 1]);
  if (hi < 0 || lo < 0) return false;
  *out = static_cast<unsigned char>(hi << 4 | lo);
  return true;
}

bool UuidPrefixEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string CanonicalUuid(const std::array<unsigned char, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // the dash
    text[at++] = kHex[bytes[i] >> 4];
    text[at++] = kHex[bytes[i] & 0xf];
  }
  return text;
}

// Bumped in a forked child, so that each thread's buffer (copied into the child) is refilled
// there instead of handing out the parent's next ids again.
std::atomic<std::uint64_t> fork_generation{0};

void RegisterForkHandler() {
  static const int registered = [] {
    return ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
  }();
  (void)registered;
}

// Fills `out` from the kernel's random source. getrandom without flags waits only until the
// source is seeded at boot; a failure other than an interruption leaves no safe fallback.
void FillRandom(unsigned char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

// Random bytes for ids, one buffer per thread.
class RandomBuffer {
 public:
  void Take(unsigned char* out, std::size_t n) {
    const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    if (used_ + n > sizeof bytes_ || generation != generation_) {
      RegisterForkHandler();
      FillRandom(bytes_, sizeof bytes_);
      used_ = 0;
      generation_ = generation;
    }
    std::memcpy(out, bytes_ + used_, n);
    // What was handed out is not kept.
    std::memset(bytes_ + used_, 0, n);
    used_ += n;
  }

 private:
  unsigned char bytes_[16 * kUUIDsPerRefill];
  std::size_t used_ = sizeof bytes_;
  std::uint64_t generation_ = 0;
};

thread_local RandomBuffer random_buffer;

}  // namespace

std::string NewUUID() {
  std::array<unsigned char, 16> b;
  random_buffer.Take(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // variant RFC 4122
  return CanonicalUuid(b);
}

std::string NewUUIDv7() {
  std::array<unsigned char, 16> b;
  random_buffer.Take(b.data() + 6, 10);
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x70);  // version 7
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // variant RFC 4122
  return CanonicalUuid(b);
}

Result<std::string> ParseUUID(std::string_view s) {
  static constexpr size_t kDashed = 36;
  std::array<unsigned char, 16> bytes{};
  switch (s.size()) {
    case kDashed:
      break;
    case kDashed + 9: {
      std::string_view prefix = s.substr(0, 9);
      if (!UuidPrefixEqualFold(prefix, "urn:uuid:")) {
        return Error("invalid urn prefix: " + Quote(prefix));
      }
      s.remove_prefix(9);
      break;
    }
    case kDashed + 2:
      // The brace characters themselves are not checked, as in the usual Go parser.
      s = s.substr(1, kDashed);
      break;
    case 32:
      for (size_t i = 0; i < 16; ++i) {
        if (!UuidHexPair(s, 2 * i, &bytes[i])) return Error("invalid UUID format");
      }
      return CanonicalUuid(bytes);
    default:
      return Errorf("invalid UUID length: {}", s.size());
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return Error("invalid UUID format");
  }
  static constexpr std::array<size_t, 16> kOffsets = {0,  2,  4,  6,  9,  11, 14, 16,
                                                      19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 16; ++i) {
    if (!UuidHexPair(s, kOffsets[i], &bytes[i])) return Error("invalid UUID format");
  }
  return CanonicalUuid(bytes);
}

bool IsValidUUID(std::string_view text) { return ParseUUID(text).ok(); }

}  // namespace rezaza::base
