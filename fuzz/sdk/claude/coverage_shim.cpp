// libFuzzer's runtime no longer takes g++'s coverage (-fsanitize-coverage=trace-pc, the only
// kind g++ has; it stops with a notice): this defines the trace-pc hook in its place (linked
// first, with multiple definitions allowed) and turns the calls into the 8-bit counters
// libFuzzer reads, and takes the floating-point comparisons of g++'s trace-cmp, which
// libFuzzer does not define. Not instrumented itself.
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

extern "C" {

void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++coverage_counters[(pc ^ (pc >> 15)) % kCounters];
}

void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
