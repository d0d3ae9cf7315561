// Small file checks shared by the server tests.
#pragma once

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "base/files.h"

namespace rezaza::server::testing_helpers {

// The permission bits of `path` (0 when it cannot be examined, with a test failure).
inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The file's content, "" when it cannot be read.
inline std::string Slurp(const std::string& path) {
  auto text = base::ReadFile(path);
  return text.ok() ? *text : std::string();
}

}  // namespace rezaza::server::testing_helpers
