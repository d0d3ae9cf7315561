// Area detection over a generated tree of 100,000 files in 2,000 folders (100 folders at the
// top, each with 20 sub-folders of 50 files, some folder names matching area rules), plus a
// link loop and a deep chain. Prints the time of one detection (best of five, warm cache)
// and the process's peak resident memory.
//
//   build/bench/areas/rezaza_areas_bench [files_per_folder]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "areas/area_detector.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const int files_per_folder = argc > 1 ? std::atoi(argv[1]) : 50;
  const char* names[] = {"api", "web", "docs", "lib", "tests", "pkg", "db", "misc", "auth", "ui"};
  char tmpl[] = "/tmp/rezaza-areas-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  std::size_t files = 0;
  for (int top = 0; top < 100; ++top) {
    fs::path t = root / (std::string(names[top % 10]) + std::to_string(top));
    for (int sub = 0; sub < 20; ++sub) {
      fs::path s = t / (sub % 10 == 0 ? std::string(names[sub % 10]) : "mod" + std::to_string(sub));
      fs::create_directories(s);
      for (int f = 0; f < files_per_folder; ++f, ++files) std::ofstream(s / ("f" + std::to_string(f) + ".go"));
    }
  }
  fs::create_directory_symlink(root, root / "api0" / "loop");
  fs::create_directories(root / "a/b/c/d/e/f/g/h/server");

  double best = 1e9;
  std::size_t areas = 0;
  for (int run = 0; run < 5; ++run) {
    auto start = std::chrono::steady_clock::now();
    rezaza::database::areas::AreaDetector detector(root.string(), 3);
    auto found = detector.DetectAreas();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!found) {
      std::fprintf(stderr, "detection failed: %s\n", found.error().message().c_str());
      return 1;
    }
    areas = found->size();
    best = std::min(best, ms);
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("files=%zu folders=2000 areas=%zu detect_ms=%.1f peak_rss_kb=%ld\n", files, areas, best, ru.ru_maxrss);
  fs::remove_all(root);
  return 0;
}
