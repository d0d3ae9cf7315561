// g++ has no -fsanitize=fuzzer: its -fsanitize-coverage=trace-pc calls this at every basic
// block of the instrumented files, and this turns the calls into the 8-bit counters that
// libFuzzer's runtime reads (the trace-cmp hooks libFuzzer implements itself). Not
// instrumented itself.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kCounters = 1 << 16;
alignas(64) std::uint8_t coverage_counters[kCounters];

__attribute__((constructor)) void registerCoverageCounters() {
  __sanitizer_cov_8bit_counters_init(coverage_counters, coverage_counters + kCounters);
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++coverage_counters[(pc ^ (pc >> 15)) % kCounters];
}
