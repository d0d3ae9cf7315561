// Helpers shared by the GPU tests: running a program to its end and reading file modes.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/run_capture.h"

namespace rezaza::gpu::testing {

// The program's combined output; fails the calling test when it cannot start.
inline base::Result<base::Captured> RunProgram(std::string path, std::vector<std::string> args,
                                               std::optional<std::vector<std::string>> env = std::nullopt,
                                               base::Stdio stderr_mode = base::Stdio::kStdout) {
  return base::RunCapture(base::Background(), {.path = std::move(path),
                                               .args = std::move(args),
                                               .env = std::move(env),
                                               .stdout_mode = base::Stdio::kPipe,
                                               .stderr_mode = stderr_mode});
}

inline int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace rezaza::gpu::testing
