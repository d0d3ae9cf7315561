#include "mcp/request_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/fd_io.h"
#include "base/os_error.h"
#include "base/task.h"
#include "base/unique_fd.h"
#include "mcp/mcp_server.h"
#include "mcp/protocol.h"

namespace rezaza::mcp {
namespace {

constexpr std::size_t kReadChunk = 1 << 20;

// Reads lines from a descriptor on a task of its own and queues them for the loop.
class LineReader {
 public:
  // `on_end` runs on the reader's task once the input has ended or failed.
  LineReader(int fd, std::function<void()> on_end)
      : fd_(fd), on_end_(std::move(on_end)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    task_ = base::Task([this] { run(); });
  }
  ~LineReader() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake();
    task_.Join();
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line; none once the input has ended and every line was taken, or when `ctx`
  // ended first.
  std::optional<std::string> Next(const base::ContextPtr& ctx) {
    const auto id = ctx->OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::optional<std::string> line;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !lines_.empty() || ended_ || ctx->Done(); });
      if (!lines_.empty() && !ctx->Done()) {
        line = std::move(lines_.front());
        lines_.pop_front();
        queued_bytes_ -= line->size();
      }
    }
    ctx->RemoveCallback(id);
    if (line) wake();  // there may be room again
    return line;
  }

  // Why the input ended: OK for its end, else the read error.
  base::Status Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  bool hasRoom() {
    std::lock_guard lock(mu_);
    return lines_.size() < kMaxQueuedLines && queued_bytes_ < kMaxQueuedBytes;
  }

  void push(std::string line) {
    {
      std::lock_guard lock(mu_);
      queued_bytes_ += line.size();
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }

  void finish(base::Status err) {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      err_ = std::move(err);
    }
    cv_.notify_all();
    if (on_end_) on_end_();
  }

  // Moves every complete line of `pending_` to the queue; false when the rest is too long.
  bool splitLines() {
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = pending_.find('\n', scanned_);
      if (nl == std::string::npos) break;
      std::size_t end = nl;
      if (end > start && pending_[end - 1] == '\r') --end;
      if (end - start > kMaxLineBytes) return false;
      push(pending_.substr(start, end - start));
      start = nl + 1;
      scanned_ = start;
    }
    pending_.erase(0, start);
    scanned_ = pending_.size();
    return pending_.size() <= kMaxLineBytes;
  }

  void run() {
    std::string chunk(kReadChunk, '\0');
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      const bool room = hasRoom();
      // With the queue full the reader stops reading but still learns of the end of the
      // input: a pipe reports POLLHUP, a socket POLLRDHUP, whatever else is waiting.
      pollfd fds[2] = {{fd_, static_cast<short>(room ? (POLLIN | POLLRDHUP) : POLLRDHUP), 0},
                       {wake_.get(), POLLIN, 0}};
      if (base::PollRetrying(fds, 2, -1) < 0) return finish(base::Wrap(base::SyscallError("poll", errno), "error reading from stdin"));
      if (fds[1].revents != 0) {
        std::uint64_t n;
        (void)!::read(wake_.get(), &n, sizeof n);
      }
      if (fds[0].revents == 0) continue;
      if (!room) {
        if ((fds[0].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0) return finish(base::OkStatus());
        continue;
      }
      const ssize_t n = base::ReadRetrying(fd_, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EAGAIN) continue;
        return finish(base::Wrap(base::SyscallError("read /dev/stdin", errno), "error reading from stdin"));
      }
      if (n == 0) {
        // A last line without a line feed still counts.
        if (!pending_.empty()) {
          std::size_t end = pending_.size();
          push(pending_.substr(0, end));
          pending_.clear();
        }
        return finish(base::OkStatus());
      }
      pending_.append(chunk.data(), static_cast<std::size_t>(n));
      if (!splitLines()) {
        pending_.clear();
        pending_.shrink_to_fit();
        return finish(base::Error("error reading from stdin: bufio.Scanner: token too long"));
      }
    }
  }

  const int fd_;
  const std::function<void()> on_end_;
  base::UniqueFd wake_;  // wakes the reader: room in the queue, or stop
  std::string pending_;  // read, not yet a whole line (reader task only)
  std::size_t scanned_ = 0;

  std::mutex mu_;  // Guards everything below.
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::size_t queued_bytes_ = 0;
  bool ended_ = false;
  bool stopping_ = false;
  base::Status err_ = base::OkStatus();

  base::Task task_;  // Last: joined before the members it uses go away.
};

std::string nullIDError(int code, std::string message) {
  MCPResponse r{base::RawJson(), nullptr, MCPError{code, std::move(message)}};
  return EncodeResponse(r).value_or(std::string());
}

// The answer line of one request line, without its line feed; none for a notification.
std::optional<std::string> answer(MCPServer& server, std::string_view line, const base::ContextPtr& ctx,
                                  const base::ContextPtr& stop) {
  auto request = DecodeRequest(line);
  if (!request.ok()) return nullIDError(kParseError, "Parse error: " + request.error().message());
  MCPResponse response = server.HandleRequest(request->JSONRPC, request->ID, request->Method, request->Params, ctx, stop);
  if (!request->HasID) return std::nullopt;
  auto encoded = EncodeResponse(response);
  if (encoded.ok()) return std::move(*encoded);
  MCPResponse failed{request->ID, nullptr, MCPError{kInternalError, "Internal error: failed to marshal response"}};
  return EncodeResponse(failed).value_or(std::string());
}

}  // namespace

base::Status ServeLines(MCPServer& server, int in_fd, int out_fd, const base::ContextPtr& stop) {
  // Calls end with `stop` and, once the reader has seen the input end, with that.
  auto [input_ctx, end_input] = base::WithCancel(stop);
  LineReader reader(in_fd, [end = end_input] { end(); });
  for (;;) {
    std::optional<std::string> line = reader.Next(stop);
    if (!line) break;
    std::optional<std::string> out = answer(server, *line, input_ctx, stop);
    if (!out) continue;
    out->push_back('\n');
    if (!base::WriteAllNoSigpipe(out_fd, *out, "stdout").ok()) return base::OkStatus();
  }
  if (stop->Done()) return base::OkStatus();
  return reader.Err();
}

}  // namespace rezaza::mcp
