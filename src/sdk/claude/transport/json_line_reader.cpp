#include "sdk/claude/transport/json_line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "base/context.h"
#include "base/os_error.h"

namespace rezaza::sdk::claude::transport {

base::Error NewLineTooLongError(std::int64_t size, std::int64_t max_size) {
  return base::Error::OfKind(kLineTooLongErrorKind,
                             fmt::format("JSON line exceeded maximum buffer size ({} bytes, limit {})", size, max_size))
      .WithDetail(LineTooLongError{.Size = size, .MaxSize = max_size});
}

bool IsEndOfStream(const base::Error& err) { return base::HasKind(err, kEndOfStreamKind); }
bool IsLineTooLong(const base::Error& err) { return base::HasKind(err, kLineTooLongErrorKind); }
bool IsReadCancelled(const base::Error& err) { return base::HasKind(err, kReadCancelledKind); }

JSONLineReader::JSONLineReader(int fd, std::int64_t max_size, int wake_fd, OnWake on_wake)
    : fd_(fd), wake_fd_(wake_fd), on_wake_(on_wake), max_size_(max_size), buf_(new char[kBufferSize + kSpareBytes]()) {}

base::Result<std::size_t> JSONLineReader::Fill() {
  for (;;) {
    if (woken_) {
      // Only what is already there, without waiting.
      pollfd fd = {fd_, POLLIN, 0};
      int n = ::poll(&fd, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || fd.revents == 0 || drained_ >= kMaxDrainBytes) {
        return base::Error::OfKind(kReadCancelledKind, "context canceled");
      }
    } else if (wake_fd_ >= 0) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::SyscallError("poll", errno);
      }
      if (fds[1].revents != 0) {
        if (on_wake_ == OnWake::kStop) return base::Error::OfKind(kReadCancelledKind, "context canceled");
        woken_ = true;
        continue;
      }
      if (fds[0].revents == 0) continue;
    }
    ssize_t n = ::read(fd_, buf_.get() + w_, kBufferSize - w_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SyscallError(fmt::format("read |{}", fd_), errno);
    }
    if (woken_) drained_ += static_cast<std::size_t>(n);
    return static_cast<std::size_t>(n);
  }
}

void JSONLineReader::Collect(std::string_view chunk) {
  size_ += static_cast<std::int64_t>(chunk.size());
  if (dropped_) return;
  // Past the limit plus a line ending the line can only be dropped: stop keeping it.
  if (static_cast<std::int64_t>(line_.size() + chunk.size()) > max_size_ + 2) {
    dropped_ = true;
    line_.clear();
    line_.shrink_to_fit();
    return;
  }
  line_.append(chunk);
}

bool JSONLineReader::HasBufferedLine() const { return std::memchr(buf_.get() + r_, '\n', w_ - r_) != nullptr; }

base::Result<std::string_view> JSONLineReader::ReadLine() {
  line_.clear();
  size_ = 0;
  dropped_ = false;
  std::string_view line;
  for (;;) {
    const char* start = buf_.get() + r_;
    const std::size_t avail = w_ - r_;
    if (const void* nl = std::memchr(start, '\n', avail)) {
      const std::size_t n = static_cast<const char*>(nl) - start + 1;
      r_ += n;
      if (line_.empty() && size_ == 0) {
        // The whole line is in the buffer: hand it out in place.
        size_ = static_cast<std::int64_t>(n);
        dropped_ = static_cast<std::int64_t>(n) > max_size_ + 2;
        line = std::string_view(start, n);
      } else {
        Collect(std::string_view(start, n));
        line = line_;
      }
      break;
    }
    // No line end buffered: keep the partial line at the front and read more.
    if (r_ > 0) {
      std::memmove(buf_.get(), start, avail);
      r_ = 0;
      w_ = avail;
    }
    if (w_ == kBufferSize) {
      Collect(std::string_view(buf_.get(), w_));
      r_ = w_ = 0;
    }
    auto got = Fill();
    // A drain that found the pipe empty ends the stream as its end would: an unterminated
    // last line is still handed out.
    const bool drained = !got && on_wake_ == OnWake::kDrain && IsReadCancelled(got.error()) && (size_ > 0 || w_ > r_);
    if (!got && !drained) {
      // Whatever was collected stays unread; the error ends the stream for the caller.
      return got.error();
    }
    if (drained || *got == 0) {
      if (size_ == 0 && w_ == r_) return base::Error::OfKind(kEndOfStreamKind, "EOF");
      // A last line without line feed.
      if (size_ == 0) {
        size_ = static_cast<std::int64_t>(w_ - r_);
        dropped_ = size_ > max_size_ + 2;
        line = std::string_view(buf_.get() + r_, w_ - r_);
      } else {
        Collect(std::string_view(buf_.get() + r_, w_ - r_));
        line = line_;
      }
      r_ = w_;
      break;
    }
    w_ += *got;
  }
  if (!dropped_) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  if (dropped_ || static_cast<std::int64_t>(line.size()) > max_size_) return NewLineTooLongError(size_, max_size_);
  if (line.data() == line_.data()) {
    // Spare bytes after a collected line, for in-place parsing.
    const std::size_t n = line.size();
    line_.resize(n + kSpareBytes);
    line = std::string_view(line_.data(), n);
  }
  return line;
}

}  // namespace rezaza::sdk::claude::transport
