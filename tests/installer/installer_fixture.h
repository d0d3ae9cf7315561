// A controlled machine for the installer: PATH is one temporary folder (holding only bash
// and the fake programs a test writes), HOME and TMPDIR are temporary folders too.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "installer/claude_installer.h"
#include "testing/temp_dir.h"

namespace rezaza::installer::testing {

class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest() { std::filesystem::create_symlink("/bin/bash", bin_.path() / "bash"); }

  // An executable script `name` on the PATH; its commands find the system's tools.
  std::string Fake(const std::string& name, const std::string& body) { return Script(bin_, name, body); }
  static std::string Script(const rezaza::testing::TempDir& dir, const std::string& name, const std::string& body) {
    auto path = dir.Write(name, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  // A fake claude that reports `version`; `dir` defaults to the PATH folder.
  std::string ClaudeBody(const std::string& version = "2.1.347") {
    return "echo '" + version + " (Claude Code)'\n";
  }
  // A line that, run by a fake installer, puts a fake claude on the PATH.
  std::string InstallsClaude() {
    const std::string target = (bin_.path() / "claude").string();
    return "printf '#!/bin/sh\\necho \"2.1.347 (Claude Code)\"\\n' > '" + target + "'\nchmod 755 '" + target + "'\n";
  }
  std::string Marker(const std::string& name) const { return (markers_.path() / name).string(); }
  bool Exists(const std::string& path) const { return std::filesystem::exists(path); }
  // The temporary install scripts left in TMPDIR.
  int LeftoverScripts() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      if (e.path().filename().string().starts_with("claude-install-")) ++n;
    }
    return n;
  }
  InstallerSettings Settings(const std::string& url, const std::string& sha256) const {
    return {.script_url = url, .script_sha256 = sha256, .docs_url = "https://docs.example/setup"};
  }

  rezaza::testing::TempDir bin_;
  rezaza::testing::TempDir home_;
  rezaza::testing::TempDir tmp_;
  rezaza::testing::TempDir markers_;
  rezaza::testing::ScopedEnv path_{"PATH", bin_.str()};
  rezaza::testing::ScopedEnv home_env_{"HOME", home_.str()};
  rezaza::testing::ScopedEnv tmp_env_{"TMPDIR", tmp_.str()};
  rezaza::testing::ScopedEnv prefix_{"NPM_CONFIG_PREFIX", std::nullopt};
  rezaza::testing::ScopedEnv prefix_lower_{"npm_config_prefix", std::nullopt};
  std::ostringstream out_;
};

}  // namespace rezaza::installer::testing
