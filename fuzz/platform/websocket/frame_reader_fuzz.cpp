// Fuzz target for WebSocket frame reading: the bytes arrive over a socket pair at a
// connection in the server role (frames must be masked) and in the client role (frames
// must not be). A libFuzzer entry point and, in the unit tests, driven in-process over
// the corpus and a bounded number of mutations.
//
// Beyond "no crash", it checks properties the sockets rely on:
//   - every message read stays within the read limit, and every text message is UTF-8;
//   - reading ends with an error once the bytes are used up, never by waiting for more
//     than the peer sent (the read deadline is not what ends it);
//   - no more messages come out than the bytes could hold (two bytes per frame at least).
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "platform/http/stream.h"
#include "platform/websocket/conn.h"

namespace {

namespace http = rezaza::platform::http;
namespace websocket = rezaza::platform::websocket;

constexpr std::size_t kFuzzReadLimit = 1024;
constexpr auto kFuzzReadWait = std::chrono::seconds(5);

[[noreturn]] void frameFuzzFail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "frame reader fuzz: %.*s for input of %zu bytes:\n", static_cast<int>(what.size()),
               what.data(), input.size());
  for (unsigned char c : input) std::fprintf(stderr, "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

void readAll(std::string_view input, websocket::Role role) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  rezaza::base::UniqueFd peer(sv[1]);
  // Small inputs fit the socket buffer whole; the peer then says it is done.
  if (::write(peer.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
  ::shutdown(peer.get(), SHUT_WR);
  websocket::Conn conn(http::Stream::FromSocket(rezaza::base::UniqueFd(sv[0])), {}, role,
                       {.read_limit = kFuzzReadLimit, .write_timeout = std::chrono::milliseconds(100),
                        .ping_timeout = std::chrono::milliseconds(100)});
  conn.SetReadDeadline(rezaza::base::DeadlineAfter(kFuzzReadWait));
  std::size_t messages = 0;
  while (true) {
    auto msg = conn.Read();
    if (!msg) {
      if (rezaza::base::HasKind(msg.error(), http::kTimeoutKind)) frameFuzzFail("read waited for bytes never sent", input);
      break;
    }
    if (++messages > input.size() / 2) frameFuzzFail("more messages than frames", input);
    if (msg->data.size() > kFuzzReadLimit) frameFuzzFail("message beyond the read limit", input);
    if (msg->type == websocket::MessageType::kText && !rezaza::base::ValidUTF8(msg->data)) {
      frameFuzzFail("text message is not UTF-8", input);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;  // beyond what one write into the socket pair is sure to take
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  readAll(input, websocket::Role::kServer);
  readAll(input, websocket::Role::kClient);
  return 0;
}
