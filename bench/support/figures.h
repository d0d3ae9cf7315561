// What the bench programs share: the process's CPU time (beside every rate), peak memory,
// a timed run's median and spread, and a shell step that must succeed.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace rezaza::bench {

enum class WithChildren { kNo, kYes };

// User plus system CPU seconds of this process (and of its waited-for children when asked).
inline double CpuSeconds(WithChildren children = WithChildren::kNo) {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    if (who == RUSAGE_CHILDREN && children == WithChildren::kNo) continue;
    rusage u{};
    ::getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

inline long PeakRssKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Figure {
  double median_ms = 0, min_ms = 0, max_ms = 0, cpu_ms = 0;  // cpu_ms: per call, children included
};

// `runs` calls of `fn` (at least one).
inline Figure Measure(int runs, const std::function<void()>& fn) {
  runs = std::max(runs, 1);
  std::vector<double> ms;
  const double cpu0 = CpuSeconds(WithChildren::kYes);
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const double cpu = (CpuSeconds(WithChildren::kYes) - cpu0) * 1000 / runs;
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front(), ms.back(), cpu};
}

inline void PrintFigure(const char* what, const Figure& f, int width = 44) {
  std::printf("%-*s median %9.3f ms  (min %9.3f, max %9.3f)  cpu %9.3f ms/call\n", width, what, f.median_ms, f.min_ms,
              f.max_ms, f.cpu_ms);
}

// A set-up step: the bench stops when it fails.
inline void Sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

}  // namespace rezaza::bench
