// A detector over fake CLIs: shell scripts in a folder that stands for the PATH, a
// temporary home folder and a controlled environment.
#pragma once

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentruntime/cli_env.h"
#include "agentruntime/detector.h"
#include "base/files.h"
#include "base/glob.h"
#include "scripts.h"
#include "testing/temp_dir.h"

namespace rezaza::agentruntime::testing {

// A claude that prints `version` and answers `auth status` with `auth_json`.
inline std::string FakeClaude(const std::string& version, const std::string& auth_json, int auth_exit = 0) {
  // Both texts land inside single quotes in the shell script, so neither may contain one.
  // `auth_exit` affects only the `auth` branch; an argument that matches no branch prints nothing.
  return "case \"$1\" in\n"
         "  --version) echo '" + version + " (Claude Code)' ;;\n"
         "  auth) echo '" + auth_json + "'; exit " + std::to_string(auth_exit) + " ;;\n"
         "esac\n";
}

inline constexpr std::string_view kSignedInJson = R"({"loggedIn":true,"authMethod":"claude.ai"})";
inline constexpr std::string_view kSignedOutJson = R"({"loggedIn":false,"authMethod":"none"})";

// The option callbacks capture `this` and read the fixture's members when called, so a test may
// change env_ or stored_keys_ after building its detector. The detector must not outlive the
// fixture.
class DetectorTest : public ::testing::Test {
 protected:
  DetectorOptions Options() {
    return DetectorOptions{
        .runner = std::make_shared<ExecRunner>(),
        .look_path = [this](const std::string& name) -> base::Result<std::string> {
          // Looks in bin_ alone, so a CLI installed on the machine cannot slip in through the real
          // PATH. A file without the execute bit is not found here.
          std::string p = (bin_.path() / name).string();
          if (::access(p.c_str(), X_OK) == 0) return p;
          return base::Error("not found");
        },
        .is_file = [](const std::string& p) { return IsFile(p); },
        .glob = [](const std::string& pattern) { return base::Glob(pattern); },
        .home = [this] { return home_.str(); },
        .getenv =
            [this](const std::string& name) {
              auto it = env_.find(name);
              // An unset variable reads as empty; the process's own environment is not consulted.
              return it == env_.end() ? std::string() : it->second;
            },
        .keys = [this](const std::vector<std::string>& ids) {
          // The result follows the order of `ids`, not of stored_keys_: asked for a, b with b, a
          // stored, it returns a, b.
          std::vector<std::string> out;
          for (const auto& id : ids) {
            for (const auto& k : stored_keys_) {
              if (k == id) out.push_back(id);
            }
          }
          return out;
        },
    };
  }

  std::string OnPath(const std::string& name, const std::string& body) { return WriteScript(bin_, name, body); }
  // `rel` may name folders below the home folder, as in ".bun/bin/claude". Like OnPath, this
  // returns the path of the script.
  std::string InHome(const std::string& rel, const std::string& body) { return WriteScript(home_, rel, body); }

  rezaza::testing::TempDir bin_;
  rezaza::testing::TempDir home_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> stored_keys_;
};

}  // namespace rezaza::agentruntime::testing
