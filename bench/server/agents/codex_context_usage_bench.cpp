// The context usage of a Codex session answered from its rollout file: readCodexContextUsage,
// which reads from the file's end back to the last token count, beside a forward read of the
// same file that decodes every token-count line to the end (what a line-by-line reader
// does), both on a rollout made here in the CLI's form. Each read runs with the file in the
// page cache (warm) and after it was evicted (cold, posix_fadvise DONTNEED).
//
// Run: build/bench/server/agents/rezaza_codex_context_usage_bench [MB] [runs] [folder]
// Prints wall-clock and CPU time of each read, median of the runs.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/codex_context_usage.h"
#include "support/figures.h"

namespace {

using rezaza::bench::CpuSeconds;

namespace agents = rezaza::server::agents;
using Clock = std::chrono::steady_clock;

std::string tokenCount(std::int64_t total) {
  return fmt::format(
      R"({{"timestamp":"2026-01-01T00:00:00.000Z","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{0},"cached_input_tokens":0,"output_tokens":5,"reasoning_output_tokens":0,"total_tokens":{0}}},"last_token_usage":{{"input_tokens":{0},"cached_input_tokens":0,"output_tokens":5,"reasoning_output_tokens":0,"total_tokens":{0}}},"model_context_window":258400}},"rate_limits":null}}}})",
      total);
}

// A rollout of about `bytes`: turns of a user message, a long tool output and a token
// count, and a last turn whose answer follows its count.
void writeRollout(const std::string& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string output(8000, 'o');
  const std::string message = R"({"timestamp":"2026-01-01T00:00:00.000Z","type":"response_item","payload":{"type":"function_call_output","call_id":"call_1","output":")" + output + "\"}}";
  std::size_t written = 0;
  std::int64_t n = 0;
  while (written < bytes) {
    const std::string count = tokenCount(1000 + n++);
    out << message << '\n' << count << '\n';
    written += message.size() + count.size() + 2;
  }
  out << R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"done"}]}})" << '\n';
}

// The forward read: every line, the last token count decides.
std::optional<std::int64_t> forwardRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::optional<std::int64_t> answer;
  while (std::getline(in, line)) {
    if (line.find("token_count") == std::string::npos) continue;
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("type", "") != "event_msg") continue;
    const auto& payload = j["payload"];
    if (!payload.is_object() || payload.value("type", "") != "token_count" || payload["info"].is_null()) continue;
    answer = payload["info"]["last_token_usage"].value("total_tokens", std::int64_t{0});
  }
  return answer;
}

void evict(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

struct Timing {
  double wall_ms, cpu_ms;
};

template <class Fn>
Timing median(int runs, bool cold, const std::string& path, Fn&& fn) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    if (cold) evict(path);
    const double c0 = CpuSeconds();
    const auto t0 = Clock::now();
    fn();
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    cpu.push_back((CpuSeconds() - c0) * 1000);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string folder = argc > 3 ? argv[3] : std::filesystem::temp_directory_path().string();
  const std::string path = folder + "/rezaza-bench-rollout.jsonl";
  writeRollout(path, mb << 20);
  const auto size = std::filesystem::file_size(path);

  std::optional<std::int64_t> backward_answer, forward_answer;
  for (const bool cold : {false, true}) {
    const Timing back = median(runs, cold, path, [&] {
      auto usage = agents::readCodexContextUsage(path, "gpt-5.5");
      backward_answer = usage ? std::optional(usage->TotalTokens) : std::nullopt;
    });
    const Timing fwd = median(std::max(1, runs / 2), cold, path, [&] { forward_answer = forwardRead(path); });
    std::printf("%s, %.1f MB: from the end %.3f ms wall, %.3f ms CPU; forward %.0f ms wall, %.0f ms CPU (%.0f MB/s)\n",
                cold ? "cold" : "warm", static_cast<double>(size) / 1e6, back.wall_ms, back.cpu_ms, fwd.wall_ms,
                fwd.cpu_ms, static_cast<double>(size) / 1e6 / (fwd.wall_ms / 1000));
  }
  std::printf("answers: from the end %lld, forward %lld\n", static_cast<long long>(backward_answer.value_or(-1)),
              static_cast<long long>(forward_answer.value_or(-1)));
  std::filesystem::remove(path);
  return backward_answer == forward_answer ? 0 : 1;
}
