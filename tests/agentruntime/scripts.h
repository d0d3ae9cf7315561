// Fake command-line programs for the tests: small shell scripts written into a folder.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace rezaza::agentruntime::testing {

// Writes an executable /bin/sh script `name` with `body` into `dir` and returns its path.
inline std::string WriteScript(const rezaza::testing::TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir.Write(name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path.string();
}

}  // namespace rezaza::agentruntime::testing
