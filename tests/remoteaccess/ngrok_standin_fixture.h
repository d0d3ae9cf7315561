// The stand-in ngrok agent (tests/fixtures/ngrok_standin) put first on PATH as `ngrok`, with
// its personality and its records folder, for the tests of the ngrok provider.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace rezaza::remoteaccess::standin {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using rezaza::testing::Eventually;

inline std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StandinAgent {
 public:
  // `personality`: the stand-in's words (see its source); `on_path`: false leaves `ngrok`
  // off PATH altogether.
  explicit StandinAgent(std::string personality = "", bool on_path = true)
      : path_env_("PATH", (on_path ? bin_.str() + ":" : std::string()) + "/usr/bin:/bin"),
        personality_env_("REZAZA_NGROK_STANDIN", std::move(personality)),
        records_env_("REZAZA_NGROK_STANDIN_DIR", records_.str()) {
    fs::create_symlink(REZAZA_NGROK_STANDIN, bin_.path() / "ngrok");
  }

  // The start records so far ({"argv", "env", "config_path", "config", ...}), with "pid".
  std::vector<nlohmann::json> Starts() const {
    std::vector<nlohmann::json> out;
    for (const auto& entry : fs::directory_iterator(records_.path())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("start-")) continue;
      auto j = nlohmann::json::parse(ReadText(entry.path()), nullptr, false);
      if (j.is_discarded()) continue;  // still being written
      j["pid"] = std::stoi(name.substr(6));
      out.push_back(std::move(j));
    }
    return out;
  }

  // The latest start record, waiting for it.
  nlohmann::json LastStart(std::size_t count = 1) const {
    std::vector<nlohmann::json> starts;
    Eventually([&] {
      starts = Starts();
      return starts.size() >= count;
    });
    if (starts.size() < count) return nullptr;
    // Process ids are not in start order: the newest record on disk is the latest start.
    nlohmann::json newest;
    fs::file_time_type when{};
    for (auto& s : starts) {
      const auto t = fs::last_write_time(records_.path() / ("start-" + std::to_string(s["pid"].get<int>()) + ".json"));
      if (newest.is_null() || t > when) {
        newest = s;
        when = t;
      }
    }
    return newest;
  }

  // The relay ("public") address of the agent `pid`, once its endpoint is up.
  std::string PublicAddr(int pid) const {
    const fs::path p = records_.path() / ("public-" + std::to_string(pid));
    Eventually([&] { return fs::exists(p) && !ReadText(p).empty(); });
    return ReadText(p);
  }

  static bool Alive(int pid) { return ::kill(pid, 0) == 0; }

 private:
  rezaza::testing::TempDir bin_;
  rezaza::testing::TempDir records_;
  rezaza::testing::ScopedEnv path_env_;
  rezaza::testing::ScopedEnv personality_env_;
  rezaza::testing::ScopedEnv records_env_;
};

}  // namespace rezaza::remoteaccess::standin
