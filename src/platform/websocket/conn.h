// WebSocket connections (RFC 6455) for the server's upgraded requests and for the client:
// text and binary messages, ping/pong, close codes, a read limit, a read deadline renewed
// by traffic, and writes serialised per connection with a deadline.
//
// Threading: one thread reads (Read, and the Set* calls that concern reading, from that
// thread or before it starts); any thread may write, and whole frames never interleave;
// Close is safe from any thread and ends a Read in progress at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/http/stream.h"

namespace rezaza::platform::websocket {

enum class MessageType { kText = 1, kBinary = 2 };

struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

// Close codes.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseUnsupportedData = 1003;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;
inline constexpr int kCloseInvalidPayload = 1007;
inline constexpr int kClosePolicyViolation = 1008;
inline constexpr int kCloseMessageTooBig = 1009;
inline constexpr int kCloseInternalError = 1011;

// The kind of the error a Read returns when the peer closed ("websocket: close 1000
// (normal): bye") or the connection broke without a close frame (code 1006); its
// CloseInfo detail carries the code and reason.
inline constexpr std::string_view kCloseErrorKind = "WebSocketClose";
struct CloseInfo {
  int code = kCloseNoStatus;
  std::string reason;
};
// The close code behind an error, or -1 when it is no close.
int CloseCode(const base::Error& err);
base::Error CloseError(int code, std::string_view reason);

inline constexpr auto kDefaultWriteTimeout = std::chrono::seconds(10);
inline constexpr auto kDefaultPingTimeout = std::chrono::seconds(10);
// Bytes of one message a connection reads unless told otherwise.
inline constexpr std::size_t kDefaultReadLimit = 16 << 20;
inline constexpr std::size_t kNoReadLimit = 0;
// After a close frame went out, a Read waits this long for the peer's close frame.
inline constexpr auto kCloseReplyWait = std::chrono::seconds(2);

struct ConnOptions {
  // Bytes per message; larger ones are refused with close 1009. kNoReadLimit: none.
  std::size_t read_limit = kDefaultReadLimit;
  base::Clock::duration write_timeout = kDefaultWriteTimeout;
  // Keep-alive: while a Read waits, a ping goes out every `ping_interval` (each with
  // `ping_timeout` to be written); a failed ping stops the pings but not the connection.
  base::Clock::duration ping_interval{};
  base::Clock::duration ping_timeout = kDefaultPingTimeout;
  // When set, the read deadline is now + read_timeout at the start and after every
  // message and pong, so a silent peer is dropped after that long.
  base::Clock::duration read_timeout{};
};

enum class Role { kServer, kClient };

class Conn {
 public:
  // Takes over an open stream after a completed handshake; `buffered` holds bytes the
  // peer sent already. Used by Accept and Dial.
  Conn(std::shared_ptr<http::Stream> stream, std::string buffered, Role role, ConnOptions options);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next message. Pings are answered and pongs handled inside. Fails with a close
  // error (kCloseErrorKind), "i/o timeout" at the read deadline (or kCloseReplyWait after
  // a close frame went out), "websocket: read limit exceeded" (after sending close 1009),
  // a protocol error (after sending close 1002), "websocket: invalid UTF-8 ..." for a
  // text message or close reason that is not UTF-8 (after sending close 1007), or "use of
  // closed network connection" after Close. Once it failed it keeps failing.
  base::Result<Message> Read();

  base::Status WriteText(std::string_view data) { return WriteMessage(MessageType::kText, data); }
  base::Status WriteBinary(std::string_view data) { return WriteMessage(MessageType::kBinary, data); }
  // One frame, within the write timeout. A failed write leaves the connection unusable
  // for writing; later writes fail at once.
  base::Status WriteMessage(MessageType type, std::string_view data);
  // Several text messages, one frame each, in order, within one write timeout: on the
  // server side written to the socket together, so a burst costs one system call. Fails as
  // WriteMessage does; after a failure the messages from the failed one on are not sent.
  base::Status WriteTexts(std::span<const std::string_view> messages);
  // WriteTexts that never waits (server side, plain sockets): the messages are framed as
  // WriteTexts frames them and the socket takes what it can at once; the rest waits here
  // and goes out ahead of the next write of any kind (a WriteTexts with no messages only
  // sends it). kNotNow, with nothing written, when this connection cannot (a client, TLS,
  // bytes still waiting from an earlier call, another write under way). Fails as
  // WriteTexts does.
  enum class WriteNow { kWritten, kPartly, kNotNow };
  base::Result<WriteNow> TryWriteTexts(std::span<const std::string_view> messages);
  base::Status WritePing(std::string_view payload = {});
  // Starts the closing handshake; later data writes fail with "websocket: close sent".
  base::Status WriteClose(int code, std::string_view reason = {});
  // Closes the network connection at once (no close frame). Idempotent.
  void Close();
  bool closed() const { return stream_->interrupted(); }

  void SetReadLimit(std::size_t bytes) { options_.read_limit = bytes; }
  // kNoDeadline clears it. Takes effect for the next wait of a Read.
  void SetReadDeadline(http::Deadline deadline);
  void SetWriteTimeout(base::Clock::duration timeout);
  // Called on the reading thread for every pong.
  void SetPongHandler(std::function<void(std::string_view payload)> handler);
  // Called on the reading thread for every ping, after the pong went out.
  void SetPingHandler(std::function<void(std::string_view payload)> handler);

  const std::string& remote_addr() const { return stream_->remote_addr(); }
  const std::string& subprotocol() const { return subprotocol_; }
  void set_subprotocol(std::string p) { subprotocol_ = std::move(p); }

 private:
  struct Frame {
    int opcode = 0;
    bool fin = false;
    std::string payload;
  };
  base::Result<Message> ReadMessage();
  base::Result<Frame> ReadFrame(std::size_t message_size);
  base::Status Fill(std::size_t n);
  base::Status WriteFrame(int opcode, std::string_view payload, http::Deadline deadline);
  // Sends what a TryWriteTexts left; write_mu_ held.
  base::Status FlushPendingLocked(http::Deadline deadline);
  base::Error ProtocolError(std::string_view what);
  base::Error InvalidPayload(std::string_view what);
  void RenewReadDeadline();

  std::shared_ptr<http::Stream> stream_;
  const Role role_;
  ConnOptions options_;
  std::string subprotocol_;

  // Reader state (reading thread only).
  std::string rbuf_;
  std::size_t rpos_ = 0;
  std::optional<base::Error> read_err_;
  http::Deadline next_ping_ = http::kNoDeadline;
  bool pings_failed_ = false;
  std::function<void(std::string_view)> pong_handler_;
  std::function<void(std::string_view)> ping_handler_;
  std::atomic<http::Deadline::rep> read_deadline_;
  // When our close frame went out plus kCloseReplyWait; kNoDeadline before.
  std::atomic<http::Deadline::rep> close_deadline_;

  std::mutex write_mu_;  // Guards everything below; held for a whole frame.
  base::Clock::duration write_timeout_;
  bool close_sent_ = false;
  std::optional<base::Error> write_err_;
  std::string pending_;  // bytes of framed messages a TryWriteTexts could not write yet
  std::uint64_t mask_state_;
};

}  // namespace rezaza::platform::websocket
