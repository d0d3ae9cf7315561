// One peer of the agent socket as the front writes to it: a WebSocket connection of
// "/agent/ws" in production, a recording stand-in in tests and the fuzz target. The
// front's tables hold connections by shared pointer and tell them apart by `id()`.
//
// Threads: WriteText and Close may be called from any thread; frames never interleave.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rezaza::platform::websocket {
class Conn;
}

namespace rezaza::server::agents {

// Every data frame on an agent socket connection is written within this deadline.
inline constexpr auto kAgentWriteDeadline = std::chrono::seconds(10);

class AgentConn {
 public:
  virtual ~AgentConn() = default;
  // Writes one text frame; the write's error, or OK.
  virtual base::Status WriteText(std::string_view frame) = 0;
  // Writes several text frames in order; the first failure ends it. By default one
  // WriteText each.
  virtual base::Status WriteTexts(std::span<const std::string_view> frames) {
    for (std::string_view f : frames) {
      if (auto st = WriteText(f); !st) return st;
    }
    return base::OkStatus();
  }
  // WriteTexts that never waits for the peer: kWritten when every frame went out,
  // kPartly when the rest waits in the connection (the next WriteTexts, even of no frames,
  // sends it first), kNotNow with nothing written when it cannot now. By default kNotNow.
  enum class WriteNow { kWritten, kPartly, kNotNow };
  virtual base::Result<WriteNow> TryWriteTexts(std::span<const std::string_view> frames) {
    (void)frames;
    return WriteNow::kNotNow;
  }
  // Closes the network connection at once, without a close frame. Idempotent.
  virtual void Close() = 0;
  virtual const std::string& RemoteAddr() const = 0;
  // The identity of the connection (the WebSocket connection's address in production).
  virtual const void* id() const = 0;
};

using AgentConnPtr = std::shared_ptr<AgentConn>;

// The agent socket's view of an upgraded WebSocket connection; sets its write timeout to
// kAgentWriteDeadline.
AgentConnPtr WrapWebSocket(const std::shared_ptr<platform::websocket::Conn>& conn);

}  // namespace rezaza::server::agents
