// Streams chunks of about 200 bytes (content deltas and tool-call deltas in turn) from the
// loopback stand-in as fast as it writes them, through ChatCompletionStream to a consumer
// thread, and reports MB/s, events/s and CPU time per event; then downloads the same bytes
// with the plain HTTP client (libcurl, no parsing) as the physical anchor of the run.
//
//   rezaza_llmclient_bench [megabytes=1024] [runs=3]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "chat_completions_standin.h"
#include "llmclient/client.h"
#include "platform/httpclient/client.h"
#include "support/figures.h"

namespace {

using rezaza::bench::CpuSeconds;
using rezaza::fixtures::ChatCompletionsStandIn;
namespace llm = rezaza::llmclient;
namespace httpclient = rezaza::platform::httpclient;

long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// One pair of lines, a content delta and a tool-call argument delta, each about 200 bytes.
std::string PairOfChunks() {
  std::string text(100, 'w');
  std::string content = ChatCompletionsStandIn::ContentChunk(text);
  std::string args(88, 'a');
  std::string tool = ChatCompletionsStandIn::ToolCallChunk(0, "", "", args);
  // Many pairs per write, as a fast server's socket buffer delivers them.
  std::string block;
  for (int i = 0; i < 64; ++i) block += content + tool;
  return block;
}

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  ChatCompletionsStandIn standin;
  const std::string block = PairOfChunks();
  const std::int64_t repeat = megabytes * 1'000'000 / static_cast<std::int64_t>(block.size());
  const double bytes = static_cast<double>(repeat) * static_cast<double>(block.size());
  fmt::print("{} MB per run in lines of {} and {} bytes\n", bytes / 1e6,
             ChatCompletionsStandIn::ContentChunk(std::string(100, 'w')).size() - 2,
             ChatCompletionsStandIn::ToolCallChunk(0, "", "", std::string(88, 'a')).size() - 2);

  auto client = llm::NewClient(standin.base_url(), "k", "m");
  for (int run = 0; run < runs; ++run) {
    standin.Push({.pieces = {ChatCompletionsStandIn::RoleChunk()},
                  .repeated = block,
                  .repeat = repeat});
    llm::ChatCompletionRequest req;
    req.Messages.push_back({.Role = "user", .Content = llm::TextContent("go")});
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto stream = client->ChatCompletionStream(rezaza::base::Background(), req);
    if (!stream) {
      fmt::print(stderr, "stream: {}\n", stream.error().message());
      return 1;
    }
    std::int64_t events = 0;
    std::int64_t text_bytes = 0;
    std::thread consumer([&] {
      while (auto ev = (*stream)->Receive()) {
        ++events;
        text_bytes += static_cast<std::int64_t>(ev->Text.size());
      }
    });
    consumer.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    fmt::print("client: {:.0f} MB/s, {:.0f} events/s, {:.0f} ns CPU per event (all threads, stand-in included), "
               "{} events, peak RSS {} KiB\n",
               bytes / 1e6 / secs, events / secs, cpu * 1e9 / static_cast<double>(events), events, PeakKiB());
  }

  httpclient::Client http;
  for (int run = 0; run < runs; ++run) {
    standin.Push({.pieces = {ChatCompletionsStandIn::RoleChunk()}, .repeated = block, .repeat = repeat});
    httpclient::Request req{.method = "POST", .url = standin.base_url() + "/chat/completions", .body = "{}"};
    req.decompress = false;
    std::int64_t got = 0;
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto res = http.Stream(rezaza::base::Background(), req,
                           {.on_response = nullptr, .on_data = [&](std::string_view d) {
                              got += static_cast<std::int64_t>(d.size());
                              return rezaza::base::OkStatus();
                            }});
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    if (!res) {
      fmt::print(stderr, "download: {}\n", res.error().message());
      return 1;
    }
    fmt::print("plain download: {:.0f} MB/s, {:.2f} s CPU, {} bytes\n", got / 1e6 / secs, cpu, got);
  }
  return 0;
}
