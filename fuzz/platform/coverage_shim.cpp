// Hands coverage from g++'s -fsanitize-coverage=trace-pc to libFuzzer's runtime: each
// instrumented edge calls __sanitizer_cov_trace_pc, which counts its return address in a
// table of 8-bit counters that libFuzzer reads as it reads clang's inline counters. Built
// without instrumentation itself. (libFuzzer's own definition of the hook only says that
// trace-pc is unsupported; the build makes it weak so that this one is used.)
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* beg, const std::uintptr_t* end);

namespace {

// Slots of the counter table; edges share a slot when their addresses collide.
constexpr std::size_t kSlots = 1 << 16;
alignas(64) std::uint8_t counters[kSlots];
std::uintptr_t pcs[2 * kSlots];  // a made-up "pc" per slot, as libFuzzer wants a table of them

struct Register {
  Register() {
    for (std::size_t i = 0; i < kSlots; ++i) pcs[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
    __sanitizer_cov_pcs_init(pcs, pcs + 2 * kSlots);
  }
} registered;

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++counters[(pc ^ (pc >> 12)) & (kSlots - 1)];
}
