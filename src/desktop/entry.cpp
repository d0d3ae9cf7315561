#include "desktop/entry.h"

#include <cstdio>

#include <fmt/core.h>

#include "buildinfo/version.h"

namespace rezaza::desktop {

int RunMain(std::span<const std::string_view> args) {
  if (!args.empty()) {
    std::string_view first = args.front();
    if (first == "--version") {
      fmt::print("{}\n", buildinfo::kVersion);
      return 0;
    }
    // The subcommands come with the command-line tool; until then every word is unknown.
    fmt::print(stderr, "Error: unknown command \"{}\" for \"{}\"\n", first, buildinfo::kName);
    return 1;
  }
  fmt::print("{} {}\n", buildinfo::kName, buildinfo::kVersion);
  fmt::print("would serve on http://127.0.0.1:3335\n");
  return 0;
}

}  // namespace rezaza::desktop
