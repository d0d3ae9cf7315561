// A claude directory in a temporary folder, a fake keychain with fault switches, and the
// log lines of the store and of the plain line logger.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain/fake_keychain.h"
#include "secretstore/marker.h"
#include "secretstore/secret_store.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::secretstore {

// Base of the store tests. Each test gets its own directory and fake keychain, and the mode
// variable is unset so that the caller's environment cannot choose the backend. Both loggers
// capture this and append under mu_, and the accessors return copies taken under the same lock.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPlainLogger([this](std::string_view line) {
      std::lock_guard lock(mu_);
      plain_.emplace_back(line);
    });
  }
  void TearDown() override {
    SetPlainLogger(nullptr);
    SetPlatformKeychainForTesting(nullptr);
  }

  const std::string& dir() const { return dir_; }
  // Joins name and directory, so one name gives different accounts in two directories.
  std::string account(std::string_view name) const { return std::string(name) + "@" + dir_; }

  // Opens the store of the test's directory, as a new process start would.
  base::Result<std::shared_ptr<Store>> OpenWith(Mode mode, bool with_backend = true,
                                                platform::keychain::Probe probe = nullptr) {
    // Every call opens anew but shares fake_, so keychain items outlast a store as they would a
    // restart. Without a backend the store sees what a build lacking a keychain sees. Its lines go
    // to logs_, not to plain_.
    return Open(dir_, mode, with_backend ? fake_ : nullptr, std::move(probe), [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    });
  }

  Generator MakeGenerator(std::string value) {
    // Holds its own copy of value and counts its runs in generated_, which shows whether a key was
    // made or loaded.
    return [this, value]() -> base::Result<std::string> {
      ++generated_;
      return value;
    };
  }
  static Validator Length32() {
    return [](std::string_view v) -> base::Status {
      if (v.size() != 32) return base::Errorf("bad length {}", v.size());
      return base::OkStatus();
    };
  }

  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  std::vector<std::string> plain() {
    std::lock_guard lock(mu_);
    return plain_;
  }
  std::size_t CountLogsContaining(std::string_view part) {
    std::size_t n = 0;
    // Counts matching lines, not matches: a line adds 0 or 1. logs() takes the lock itself, so mu_
    // must not be held here, as it is not recursive.
    for (const auto& line : logs()) n += line.find(part) != std::string::npos;
    return n;
  }

  static std::optional<std::string> ReadFile(const std::string& path);
  static unsigned ModeOf(const std::string& path) {
    struct stat st {};
    // A failed stat gives 0, which no check for a real mode such as 0600 will match.
    if (::stat(path.c_str(), &st) != 0) return 0;
    // Drops the file type and keeps the permission bits with setuid, setgid and sticky.
    return st.st_mode & 07777;
  }
  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }
  std::vector<std::string> MarkedSecrets() {
    auto marker = ReadMarker(dir_);
    // An unreadable marker and an absent one both give an empty list; use ReadMarker where the
    // difference matters.
    if (!marker.ok() || !marker->has_value()) return {};
    return (*marker)->secrets;
  }

  testing::ScopedEnv no_env_{std::string(kModeEnvVar), std::nullopt};
  testing::TempDir tmp_;
  // Built from tmp_, so it must be declared after it. Files written as ".claude/..." through tmp_
  // land in this directory.
  std::string dir_ = (tmp_.path() / ".claude").string();
  std::shared_ptr<platform::keychain::FakeBackend> fake_ =
      std::make_shared<platform::keychain::FakeBackend>();
  int generated_ = 0;

 private:
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<std::string> plain_;
};

inline std::optional<std::string> StoreTest::ReadFile(const std::string& path) {
  // Binary mode keeps the bytes exact. A file that cannot be opened gives nullopt, an empty one an
  // empty string.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string data;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
  std::fclose(f);
  return data;
}

}  // namespace rezaza::secretstore
