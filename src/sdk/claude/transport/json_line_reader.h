// Line framing of the CLI's output pipes: one line per call, bounded in size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace rezaza::sdk::claude::transport {

// Kind and detail of the error for a line longer than the limit. Its text is
// "JSON line exceeded maximum buffer size (%d bytes, limit %d)".
inline constexpr std::string_view kLineTooLongErrorKind = "LineTooLongError";
struct LineTooLongError {
  std::int64_t Size = 0;     // bytes of the whole dropped line, line ending included
  std::int64_t MaxSize = 0;  // the limit
};
base::Error NewLineTooLongError(std::int64_t size, std::int64_t max_size);

// Kind of the end-of-stream error (text "EOF"), and of the error returned when the wake
// descriptor became readable (text "context canceled").
inline constexpr std::string_view kEndOfStreamKind = "EOF";
inline constexpr std::string_view kReadCancelledKind = "ReadCancelled";
bool IsEndOfStream(const base::Error& err);
bool IsLineTooLong(const base::Error& err);
bool IsReadCancelled(const base::Error& err);

// Reads lines from one pipe through a 256 KB buffer. A line longer than the limit
// (without its line ending) is read to its end and dropped; memory stays bounded by the
// limit plus the buffer. Not thread-safe: one reader thread.
class JSONLineReader {
 public:
  // Four times a default pipe: fewer reads, and fewer wake-ups of a writer blocked on a
  // full pipe, for fast streams of large lines. Pages of it that no line reaches stay
  // untouched.
  static constexpr std::size_t kBufferSize = 256 * 1024;
  // Spare readable bytes after every returned line (for parsing in place).
  static constexpr std::size_t kSpareBytes = 64;

  // What a reader does once `wake_fd` became readable.
  enum class OnWake {
    kStop,   // stop at once
    kDrain,  // first hand out what the pipe already holds (up to kMaxDrainBytes)
  };
  static constexpr std::size_t kMaxDrainBytes = 1 << 20;

  // Reads `fd` (not owned). When `wake_fd` (not owned) becomes readable, a read that would
  // wait returns the kReadCancelled error instead.
  JSONLineReader(int fd, std::int64_t max_size, int wake_fd = -1, OnWake on_wake = OnWake::kStop);

  // One line without its line feed and one carriage return before it, valid until the next
  // call, followed by at least kSpareBytes readable bytes. A last line without line feed is
  // returned too. Errors: EOF (nothing more), LineTooLongError (the line was dropped; the
  // next call reads the next line), kReadCancelled, or the read failure.
  base::Result<std::string_view> ReadLine();

  // True when a whole line is buffered, so the next ReadLine will not wait.
  bool HasBufferedLine() const;

  std::int64_t max_size() const { return max_size_; }

 private:
  // Reads more bytes into buf_[w_...]; 0 at end of stream.
  base::Result<std::size_t> Fill();
  void Collect(std::string_view chunk);

  int fd_;
  int wake_fd_;
  OnWake on_wake_;
  bool woken_ = false;
  std::size_t drained_ = 0;
  std::int64_t max_size_;
  std::unique_ptr<char[]> buf_;
  std::size_t r_ = 0;  // next unread byte
  std::size_t w_ = 0;  // end of the buffered bytes
  std::string line_;   // a line that did not fit in the buffer in one piece
  std::int64_t size_ = 0;
  bool dropped_ = false;
};

}  // namespace rezaza::sdk::claude::transport
