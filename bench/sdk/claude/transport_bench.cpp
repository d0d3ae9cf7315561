// Throughput and memory of the Claude CLI driver's stdout road: a fake CLI writes N
// assistant messages as fast as its pipe takes them, the transport reads, frames and parses
// them and a consumer takes the typed messages off the queue.
//
//   rezaza_sdk_claude_bench            all scenarios
//   rezaza_sdk_claude_bench raw        only the fake's own output rate (the harness limit)
//
// For each scenario it prints messages/s, MB/s of stream and the process's peak resident
// memory; the long run also prints the resident memory sampled every 100,000 messages.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "sdk/claude/log/logger.h"
#include "sdk/claude/transport/subprocess_cli_transport.h"
#include "sdk/claude/types/messages.h"

namespace {

using rezaza::base::Background;
namespace claude = rezaza::sdk::claude;

using Clock = std::chrono::steady_clock;

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

long PeakResidentKb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string WriteScript(long count, long text_bytes) {
  char path[] = "/tmp/rezaza-bench-XXXXXX";
  int fd = ::mkstemp(path);
  std::string script = "flood " + std::to_string(count) + " " + std::to_string(text_bytes) + "\n";
  if (::write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) std::perror("write");
  ::close(fd);
  return path;
}

// The fake's own rate: its stdout drained without framing or parsing.
// Returns the bytes of one line.
double RawRate(long count, long text_bytes) {
  const std::string script = WriteScript(count, text_bytes);
  std::vector<std::string> env = {"FAKE_CLAUDE_SCRIPT=" + script};
  auto child = rezaza::base::Spawn({.path = REZAZA_FAKE_CLAUDE, .env = env, .stdout_mode = rezaza::base::Stdio::kPipe});
  if (!child) {
    std::fprintf(stderr, "spawn: %s\n", child.error().message().c_str());
    return 0;
  }
  std::vector<char> buf(1 << 20);
  std::size_t bytes = 0;
  const auto start = Clock::now();
  for (;;) {
    ssize_t n = ::read(child->stdout_fd(), buf.data(), buf.size());
    if (n <= 0) break;
    bytes += static_cast<std::size_t>(n);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (void)child->Wait();
  ::unlink(script.c_str());
  std::printf("fake output only    text=%6ld B  N=%8ld  %10.0f msg/s  %8.1f MB/s\n", text_bytes, count, count / secs,
              bytes / secs / 1e6);
  return static_cast<double>(bytes) / static_cast<double>(count);
}

void DriverRate(long count, long text_bytes, double line_bytes, bool sample_memory) {
  const std::string script = WriteScript(count, text_bytes);
  auto transport = claude::transport::NewSubprocessCLITransport(
      REZAZA_FAKE_CLAUDE, "", {{"FAKE_CLAUDE_SCRIPT", script}}, claude::log::NewLogger(false), "", nullptr);
  const long rss_before = ResidentKb();
  const auto start = Clock::now();
  if (auto connected = transport->Connect(Background()); !connected) {
    std::fprintf(stderr, "connect: %s\n", connected.error().message().c_str());
    return;
  }
  auto queue = transport->ReadMessages(Background());
  long received = 0;
  std::size_t text = 0;
  std::vector<long> samples;
  while (auto message = queue->Receive()) {
    const auto* assistant = dynamic_cast<const claude::types::AssistantMessage*>(message->get());
    if (assistant != nullptr && !assistant->Content.empty()) {
      if (const auto* block = dynamic_cast<const claude::types::TextBlock*>(assistant->Content[0].get())) {
        text += block->Text.size();
      }
    }
    ++received;
    if (sample_memory && received % 100000 == 0) samples.push_back(ResidentKb());
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (void)transport->Close(Background());
  ::unlink(script.c_str());
  std::printf("driver -> consumer  text=%6ld B  N=%8ld  %10.0f msg/s  %8.1f MB/s  peak RSS %5.1f MB  (RSS before %4.1f MB)%s\n",
              text_bytes, received, received / secs, received * line_bytes / secs / 1e6, PeakResidentKb() / 1024.0,
              rss_before / 1024.0, text == static_cast<std::size_t>(received) * text_bytes ? "" : "  TEXT MISMATCH");
  if (!samples.empty()) {
    std::printf("  RSS every 100,000 messages (MB):");
    for (long kb : samples) std::printf(" %.1f", kb / 1024.0);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool raw_only = argc > 1 && std::string_view(argv[1]) == "raw";
  const double small = RawRate(100000, 200);
  const double large = RawRate(10000, 10240);
  if (raw_only) return 0;
  DriverRate(100000, 200, small, false);
  DriverRate(10000, 10240, large, false);
  DriverRate(1000000, 200, small, true);
  return 0;
}
