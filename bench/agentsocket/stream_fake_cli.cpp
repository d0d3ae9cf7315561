// The agent CLI stand-in of the streaming bench: it answers initialize, reads the prompt,
// then writes assistant messages whose text starts with the CLOCK_MONOTONIC time of the
// write in nanoseconds (20 digits), and a result.
//
//   STREAM_FAKE_COUNT   messages to write
//   STREAM_FAKE_RATE    messages per second; 0: as fast as the pipe takes them
//   STREAM_FAKE_BYTES   text bytes per message (at least 20)
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

namespace {

void writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(9);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

long envLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atol(v) : fallback;
}

long long monotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main() {
  const long count = envLong("STREAM_FAKE_COUNT", 1000);
  const long rate = envLong("STREAM_FAKE_RATE", 0);
  const long bytes = std::max(20L, envLong("STREAM_FAKE_BYTES", 200));
  std::string line;
  // initialize, answered with its own request id.
  if (!std::getline(std::cin, line)) return 3;
  std::string request_id = "req_1";
  if (auto at = line.find("\"request_id\":\""); at != std::string::npos) {
    at += 14;
    request_id = line.substr(at, line.find('"', at) - at);
  }
  writeAll(R"({"type":"control_response","response":{"subtype":"success","request_id":")" + request_id +
           R"(","response":{}}})" "\n");
  if (!std::getline(std::cin, line)) return 3;  // the prompt

  const std::string head =
      R"({"type":"assistant","message":{"id":"msg_bench","type":"message","role":"assistant",)"
      R"("model":"claude-sonnet-5","content":[{"type":"text","text":")";
  const std::string tail =
      R"("}],"stop_reason":null,"usage":{"input_tokens":12,"output_tokens":1}},"parent_tool_use_id":null,)"
      R"("session_id":"18be249d-a505-484f-9385-6045d46d5e56"})" "\n";
  const std::string pad(static_cast<std::size_t>(bytes - 20), 'a');
  char stamp[32];
  std::string batch;
  const long per_batch = rate == 0 ? 64 : 1;
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  const long step_ns = rate == 0 ? 0 : 1000000000L / rate;
  for (long i = 0; i < count;) {
    if (step_ns != 0) {
      next.tv_nsec += step_ns;
      while (next.tv_nsec >= 1000000000L) {
        next.tv_nsec -= 1000000000L;
        ++next.tv_sec;
      }
      ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    batch.clear();
    for (long j = 0; j < per_batch && i < count; ++j, ++i) {
      std::snprintf(stamp, sizeof stamp, "%020lld", monotonicNanos());
      batch += head;
      batch += stamp;
      batch += pad;
      batch += tail;
    }
    writeAll(batch);
  }
  writeAll(R"({"type":"result","subtype":"success","duration_ms":1,"duration_api_ms":1,"is_error":false,)"
           R"("num_turns":1,"session_id":"18be249d-a505-484f-9385-6045d46d5e56","result":"done"})" "\n");
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
