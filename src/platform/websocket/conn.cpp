/*
 * Speaks the WebSocket protocol over a byte stream, as server or client. Read gets messages from
 * ReadMessage, which joins the frames of ReadFrame, which asks Fill for buffered bytes; Fill also
 * sends the pings that fall due while it waits. Writers, including the pongs and close replies of
 * the reading side, take write_mu_, so frames do not interleave. A failed read or stream write is
 * kept and returned again by later calls. pending_ holds the tail of a partly sent batch and must
 * leave before other bytes. Sending a close frame ends writing and sets a deadline for reading.
 */
#include "platform/websocket/conn.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <fmt/core.h>

#include "base/try.h"
#include "base/utf8.h"

namespace rezaza::platform::websocket {

namespace {

constexpr int kOpContinuation = 0x0;
constexpr int kOpText = 0x1;
constexpr int kOpBinary = 0x2;
constexpr int kOpClose = 0x8;
constexpr int kOpPing = 0x9;
constexpr int kOpPong = 0xA;
// Below 126, so the length of a control frame fits the second header byte without an extended
// field.
constexpr std::size_t kMaxControlPayload = 125;
constexpr std::size_t kReadChunk = 16 << 10;
// How long our own close frame may take to be written.
constexpr auto kCloseWriteTimeout = std::chrono::seconds(1);

http::Deadline FromRep(http::Deadline::rep rep) { return http::Deadline(http::Deadline::duration(rep)); }

std::string_view CloseCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake error";
    default: return "";
  }
}

// Codes that only describe a local outcome, such as 1005 and 1006, may not arrive in a frame. 1001
// and 3000 pass, 1006, 1015 and 2000 do not.
bool ValidReceivedCloseCode(int code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

std::uint64_t NextMask(std::uint64_t& state) {
  // xorshift64*: masking keys only need to be unpredictable to the intermediaries.
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 2685821657736338717ULL;
}

// Unmasked text frames of `messages`, one each, appended to `out` (the server's side).
void AppendTextFrames(std::string& out, std::span<const std::string_view> messages) {
  std::size_t total = out.size();
  // 10 bytes is the largest unmasked header: 2 fixed and 8 of length. One reservation then covers
  // the whole batch.
  for (std::string_view m : messages) total += m.size() + 10;
  out.reserve(total);
  for (std::string_view m : messages) {
    out.push_back(static_cast<char>(0x80 | kOpText));
    const std::uint64_t len = m.size();
    if (len < 126) {
      out.push_back(static_cast<char>(len));
    } else if (len <= 0xFFFF) {
      // 126 announces a 16-bit length, high byte first: 300 bytes give the header 0x81, 126, 0x01,
      // 0x2C.
      out.push_back(static_cast<char>(126));
      out.push_back(static_cast<char>(len >> 8));
      out.push_back(static_cast<char>(len));
    } else {
      out.push_back(static_cast<char>(127));
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(len >> (8 * i)));
    }
    out.append(m);
  }
}

}  // namespace

// Code 1001 with reason "bye" reads "websocket: close 1001 (going away): bye"; a code without a
// name, such as 3000, leaves out the parentheses. The attached CloseInfo is what CloseCode looks
// for, so callers need not parse the text.
base::Error CloseError(int code, std::string_view reason) {
  std::string text = fmt::format("websocket: close {}", code);
  if (std::string_view name = CloseCodeName(code); !name.empty()) text += fmt::format(" ({})", name);
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return base::Error::OfKind(kCloseErrorKind, std::move(text))
      .WithDetail(CloseInfo{code, std::string(reason)});
}

int CloseCode(const base::Error& err) {
  const CloseInfo* info = base::FindDetail<CloseInfo>(err);
  // -1 marks an error that carries no close information, such as a timeout or a protocol error
  // found on this side.
  return info != nullptr ? info->code : -1;
}

Conn::Conn(std::shared_ptr<http::Stream> stream, std::string buffered, Role role, ConnOptions options)
    : stream_(std::move(stream)),
      role_(role),
      options_(options),
      rbuf_(std::move(buffered)),
      read_deadline_(http::kNoDeadline.time_since_epoch().count()),
      close_deadline_(http::kNoDeadline.time_since_epoch().count()),
      write_timeout_(options.write_timeout) {
  std::random_device rd;
  mask_state_ = (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ 0x9E3779B97F4A7C15ULL;
  if (options_.ping_interval > base::Clock::duration::zero()) {
    next_ping_ = base::DeadlineAfter(options_.ping_interval);
  }
  RenewReadDeadline();
}

// The stream is shared, so dropping this reference alone might not end it; the interrupt does.
Conn::~Conn() { stream_->Interrupt(); }

void Conn::SetReadDeadline(http::Deadline deadline) {
  read_deadline_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
}

// A timeout of zero leaves the deadline as it is, so one set through SetReadDeadline stays in
// force.
void Conn::RenewReadDeadline() {
  if (options_.read_timeout > base::Clock::duration::zero()) {
    SetReadDeadline(base::DeadlineAfter(options_.read_timeout));
  }
}

// Applies to messages written from now on. Pings, pongs and close frames have time limits of their
// own.
void Conn::SetWriteTimeout(base::Clock::duration timeout) {
  std::lock_guard lock(write_mu_);
  write_timeout_ = timeout;
}

// The handler runs inside Read, on the reading thread. No lock guards the member, so it is to be
// set before reading starts.
void Conn::SetPongHandler(std::function<void(std::string_view)> handler) {
  pong_handler_ = std::move(handler);
}

void Conn::SetPingHandler(std::function<void(std::string_view)> handler) {
  ping_handler_ = std::move(handler);
}

// Ends the stream without a close frame; WriteClose is the way to say goodbye first.
void Conn::Close() { stream_->Interrupt(); }

base::Result<Message> Conn::Read() {
  // Errors are final, even a timeout: the fragments gathered so far are lost with ReadMessage's
  // local message, so reading on could begin in the middle of one.
  if (read_err_) return *read_err_;
  auto msg = ReadMessage();
  if (!msg) read_err_ = msg.error();
  return msg;
}

// Tells the peer why before giving up. The result of that write is dropped, since the caller needs
// the original error more.
base::Error Conn::ProtocolError(std::string_view what) {
  (void)WriteClose(kCloseProtocolError);
  return base::Error(fmt::format("websocket: {}", what));
}

base::Error Conn::InvalidPayload(std::string_view what) {
  (void)WriteClose(kCloseInvalidPayload);
  return base::Error(fmt::format("websocket: {}", what));
}

// Ensures that at least `n` unread bytes follow rpos_. It may erase or reallocate rbuf_ and change
// rpos_, so pointers and offsets into the buffer do not survive a call.
base::Status Conn::Fill(std::size_t n) {
  char chunk[kReadChunk];
  while (rbuf_.size() - rpos_ < n) {
    const http::Deadline close_deadline = FromRep(close_deadline_.load(std::memory_order_acquire));
    const http::Deadline read_deadline =
        std::min(FromRep(read_deadline_.load(std::memory_order_relaxed)), close_deadline);
    // Pings stop once one has failed or a close frame has been sent, since nothing may follow that
    // frame.
    bool pinging = next_ping_ != http::kNoDeadline && !pings_failed_ && close_deadline == http::kNoDeadline;
    http::Deadline wait = pinging ? std::min(read_deadline, next_ping_) : read_deadline;
    auto got = stream_->ReadSome(chunk, sizeof chunk, wait);
    if (!got) {
      // A timeout is an error only when the read deadline has passed. With pings every 30 s and a
      // read timeout of 75 s, a silent peer is pinged at 30 and 60 s and given up at 75 s; a pong
      // would have moved the deadline on.
      if (base::HasKind(got.error(), http::kTimeoutKind) && pinging &&
          base::Clock::now() < read_deadline && base::Clock::now() >= next_ping_) {
        auto st = WriteFrame(kOpPing, {}, http::DeadlineOrNone(options_.ping_timeout));
        if (!st) pings_failed_ = true;  // the read deadline drops a dead peer
        next_ping_ = base::DeadlineAfter(options_.ping_interval);
        continue;
      }
      return got.error();
    }
    if (*got == 0) return CloseError(kCloseAbnormal, "unexpected EOF");
    // Consumed bytes are dropped cheaply when nothing is unread, otherwise only after more than 64
    // KiB of them, so that the remainder is not moved for every small frame.
    if (rpos_ > 0 && rpos_ == rbuf_.size()) {
      rbuf_.clear();
      rpos_ = 0;
    } else if (rpos_ > (64 << 10)) {
      rbuf_.erase(0, rpos_);
      rpos_ = 0;
    }
    rbuf_.append(chunk, *got);
  }
  return base::OkStatus();
}

// `message_size` is what the current message already holds, so that the read limit covers the sum
// of its fragments.
base::Result<Conn::Frame> Conn::ReadFrame(std::size_t message_size) {
  RZ_TRY(Fill(2));
  auto b0 = static_cast<unsigned char>(rbuf_[rpos_]);
  auto b1 = static_cast<unsigned char>(rbuf_[rpos_ + 1]);
  Frame f;
  f.fin = (b0 & 0x80) != 0;
  f.opcode = b0 & 0x0F;
  bool masked = (b1 & 0x80) != 0;
  std::uint64_t len = b1 & 0x7F;
  // Grows to 14 bytes at most: 2 fixed, 8 of length and 4 of mask.
  std::size_t header = 2;
  if (len == 126) header += 2;
  if (len == 127) header += 8;
  if (masked) header += 4;
  RZ_TRY(Fill(header));
  const auto* p = reinterpret_cast<const unsigned char*>(rbuf_.data() + rpos_);
  if ((b0 & 0x70) != 0) return ProtocolError("unexpected reserved bits");
  if (len == 126) {
    len = (std::uint64_t{p[2]} << 8) | p[3];
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
  }
  // The opcodes from 8 up are control frames; they may come between the fragments of a message, so
  // they must be short and whole.
  bool control = (f.opcode & 0x8) != 0;
  if (control && (len > kMaxControlPayload || !f.fin)) return ProtocolError("invalid control frame");
  if (role_ == Role::kServer && !masked) return ProtocolError("client frame is not masked");
  if (role_ == Role::kClient && masked) return ProtocolError("server frame is masked");
  // A 64-bit length must have its top bit clear; such a length would also wrap the sum
  // below around.
  if ((len >> 63) != 0) return ProtocolError("invalid payload length");
  // A length beyond the limit is refused before any of its payload is waited for.
  bool too_long = options_.read_limit != kNoReadLimit &&
                  len > options_.read_limit - std::min(message_size, options_.read_limit);
  // The subtraction cannot wrap, because the size is capped at the limit first. With a limit of
  // 1000 and 900 bytes held, a frame of 101 is refused and one of 100 is taken.
  if (!control && too_long) {
    (void)WriteClose(kCloseMessageTooBig);
    return base::Error("websocket: read limit exceeded");
  }
  // The key is copied and rpos_ moved past the header before the next Fill, which may invalidate
  // `p` and counts its bytes from rpos_.
  unsigned char key[4] = {0, 0, 0, 0};
  if (masked) std::memcpy(key, p + header - 4, 4);
  rpos_ += header;
  RZ_TRY(Fill(static_cast<std::size_t>(len)));
  f.payload.assign(rbuf_, rpos_, static_cast<std::size_t>(len));
  rpos_ += static_cast<std::size_t>(len);
  if (masked) {
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i & 3]);
  }
  return f;
}

base::Result<Message> Conn::ReadMessage() {
  Message msg;
  bool in_message = false;
  while (true) {
    Frame f = RZ_TRY(ReadFrame(msg.data.size()));
    switch (f.opcode) {
      case kOpContinuation:
        if (!in_message) return ProtocolError("continuation after final message frame");
        msg.data += f.payload;
        break;
      case kOpText:
      case kOpBinary:
        if (in_message) return ProtocolError("message start before final message frame");
        in_message = true;
        msg.type = f.opcode == kOpText ? MessageType::kText : MessageType::kBinary;
        msg.data = std::move(f.payload);
        break;
      case kOpPing: {
        (void)WriteFrame(kOpPong, f.payload, http::DeadlineOrNone(options_.ping_timeout));
        // The pong has been tried by now, so the handler need not answer. The `continue` skips the
        // end-of-message check below, which this frame's own FIN bit would otherwise trigger in
        // the middle of a message.
        if (ping_handler_) ping_handler_(f.payload);
        continue;
      }
      case kOpPong:
        // A pong proves that the peer lives and extends the read deadline, as a complete message
        // does; a ping or a lone fragment does not.
        RenewReadDeadline();
        if (pong_handler_) pong_handler_(f.payload);
        continue;
      case kOpClose: {
        int code = kCloseNoStatus;
        std::string reason;
        // The payload is either empty or starts with a two-byte code, so one byte alone is
        // malformed.
        if (f.payload.size() == 1) return ProtocolError("invalid close frame");
        if (f.payload.size() >= 2) {
          // High byte first: 0x03 0xE9 is 1001.
          code = (static_cast<unsigned char>(f.payload[0]) << 8) | static_cast<unsigned char>(f.payload[1]);
          reason = f.payload.substr(2);
          if (!ValidReceivedCloseCode(code)) return ProtocolError("invalid close code");
          if (!base::ValidUTF8(reason)) return InvalidPayload("invalid UTF-8 in close reason");
        }
        bool we_started;
        {
          // close_sent_ belongs to write_mu_, and the lock is released before WriteClose, which
          // takes it again.
          std::lock_guard lock(write_mu_);
          we_started = close_sent_;
        }
        // The peer's code is echoed, or 1000 when it gave none. If our close frame went out first,
        // this one is the reply and needs no answer.
        if (!we_started) (void)WriteClose(code == kCloseNoStatus ? kCloseNormal : code);
        stream_->Interrupt();
        return CloseError(code, reason);
      }
      default:
        return ProtocolError(fmt::format("unknown opcode {}", f.opcode));
    }
    if (f.fin) {
      // Checked on the joined text, because a character may be split between fragments: 0xC3
      // ending one and 0xA9 starting the next is valid.
      if (msg.type == MessageType::kText && !base::ValidUTF8(msg.data)) {
        return InvalidPayload("invalid UTF-8 in text message");
      }
      RenewReadDeadline();
      return msg;
    }
  }
}

base::Status Conn::WriteMessage(MessageType type, std::string_view data) {
  http::Deadline deadline;
  {
    std::lock_guard lock(write_mu_);
    // The clock starts before WriteFrame takes the lock, so time spent behind another writer
    // counts too.
    deadline = http::DeadlineOrNone(write_timeout_);
  }
  return WriteFrame(type == MessageType::kText ? kOpText : kOpBinary, data, deadline);
}

base::Status Conn::WriteTexts(std::span<const std::string_view> messages) {
  if (role_ == Role::kClient) {
    // Each client frame has its own mask.
    for (std::string_view m : messages) RZ_TRY(WriteMessage(MessageType::kText, m));
    return base::OkStatus();
  }
  std::lock_guard lock(write_mu_);
  if (write_err_) return *write_err_;
  if (close_sent_) return base::Error("websocket: close sent");
  const http::Deadline deadline = http::DeadlineOrNone(write_timeout_);
  RZ_TRY(FlushPendingLocked(deadline));
  // Reached after the flush, so an empty call still sends what TryWriteTexts left behind.
  if (messages.empty()) return base::OkStatus();
  std::string out;
  AppendTextFrames(out, messages);
  // The whole batch is one write with one deadline.
  base::Status st = stream_->Write(out, deadline);
  if (!st) write_err_ = st.error();
  return st;
}

// Sends without waiting. kNotNow means that nothing was taken and the caller still has the
// messages to send; kPartly means that they were accepted and must not be sent again.
base::Result<Conn::WriteNow> Conn::TryWriteTexts(std::span<const std::string_view> messages) {
  if (role_ == Role::kClient || stream_->is_tls()) return WriteNow::kNotNow;
  // A write under way (a pong, a ping, another writer) may be waiting for the peer.
  std::unique_lock lock(write_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return WriteNow::kNotNow;
  if (write_err_) return *write_err_;
  if (close_sent_) return base::Error("websocket: close sent");
  // Older bytes must go first, and flushing them could block.
  if (!pending_.empty()) return WriteNow::kNotNow;
  std::string out;
  AppendTextFrames(out, messages);
  auto written = stream_->WriteSomeNow(out);
  if (!written) {
    write_err_ = written.error();
    return written.error();
  }
  if (*written == out.size()) return WriteNow::kWritten;
  // If 600 of 1000 bytes went out, the other 400 are kept here. They leave with the next frame or
  // WriteTexts call; no timer sends them.
  pending_ = out.substr(*written);
  return WriteNow::kPartly;
}

// The caller holds write_mu_. After a failure the peer may have part of a frame, so the error is
// kept and no further write is tried.
base::Status Conn::FlushPendingLocked(http::Deadline deadline) {
  if (pending_.empty()) return base::OkStatus();
  base::Status st = stream_->Write(pending_, deadline);
  if (!st) {
    write_err_ = st.error();
    return st;
  }
  pending_.clear();
  return base::OkStatus();
}

base::Status Conn::WritePing(std::string_view payload) {
  if (payload.size() > kMaxControlPayload) return base::Error("websocket: invalid control frame");
  return WriteFrame(kOpPing, payload, http::DeadlineOrNone(options_.ping_timeout));
}

base::Status Conn::WriteClose(int code, std::string_view reason) {
  std::string payload;
  if (code != kCloseNoStatus) {
    // The code goes out high byte first: 1000 is 0x03 0xE8. With kCloseNoStatus the payload stays
    // empty.
    payload.push_back(static_cast<char>((code >> 8) & 0xFF));
    payload.push_back(static_cast<char>(code & 0xFF));
    payload.append(reason.substr(0, kMaxControlPayload - 2));
  }
  return WriteFrame(kOpClose, payload, base::DeadlineAfter(kCloseWriteTimeout));
}

// Expects control payloads to be within 125 bytes already: WritePing checks, WriteClose cuts the
// reason, and a pong repeats a payload that ReadFrame has limited.
base::Status Conn::WriteFrame(int opcode, std::string_view payload, http::Deadline deadline) {
  std::lock_guard lock(write_mu_);
  if (write_err_) return *write_err_;
  if (close_sent_) return base::Error("websocket: close sent");
  // What a TryWriteTexts left goes first: a frame may not start inside another.
  RZ_TRY(FlushPendingLocked(deadline));
  if (opcode == kOpClose) {
    // Set before the write, so that nothing follows even a close frame that fails. The deadline
    // stored next bounds how long Fill waits for the peer's reply.
    close_sent_ = true;
    close_deadline_.store(base::DeadlineAfter(kCloseReplyWait).time_since_epoch().count(),
                          std::memory_order_release);
  }
  // 14 bytes hold the longest header: 2 fixed, 8 of length and 4 of mask.
  unsigned char head[14];
  std::size_t n = 0;
  head[n++] = static_cast<unsigned char>(0x80 | opcode);
  unsigned char mask_bit = role_ == Role::kClient ? 0x80 : 0x00;
  std::uint64_t len = payload.size();
  if (len < 126) {
    head[n++] = static_cast<unsigned char>(mask_bit | len);
  } else if (len <= 0xFFFF) {
    head[n++] = mask_bit | 126;
    head[n++] = static_cast<unsigned char>(len >> 8);
    head[n++] = static_cast<unsigned char>(len);
  } else {
    head[n++] = mask_bit | 127;
    for (int i = 7; i >= 0; --i) head[n++] = static_cast<unsigned char>(len >> (8 * i));
  }
  base::Status st;
  if (role_ == Role::kClient) {
    std::uint64_t m = NextMask(mask_state_);
    unsigned char key[4] = {static_cast<unsigned char>(m), static_cast<unsigned char>(m >> 8),
                            static_cast<unsigned char>(m >> 16), static_cast<unsigned char>(m >> 24)};
    std::memcpy(head + n, key, 4);
    n += 4;
    // Masked in a copy, since the payload belongs to the caller. Byte i is combined with key byte
    // i mod 4, and the same operation in ReadFrame undoes it.
    std::string masked(payload);
    for (std::size_t i = 0; i < masked.size(); ++i) masked[i] = static_cast<char>(masked[i] ^ key[i & 3]);
    st = stream_->WriteAll({std::string_view(reinterpret_cast<char*>(head), n), masked}, deadline);
  } else {
    st = stream_->WriteAll({std::string_view(reinterpret_cast<char*>(head), n), payload}, deadline);
  }
  if (!st) write_err_ = st.error();
  return st;
}

}  // namespace rezaza::platform::websocket
