// Line framing of the CLI's input pipe: each line is written whole and flushed at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace rezaza::sdk::claude::transport {

// Writes lines to the stdin pipe through a 4096-byte buffer. Owns the descriptor. Never
// raises SIGPIPE: a child that went away gives "write |1: broken pipe". Not thread-safe:
// callers serialise writes.
class JSONLineWriter {
 public:
  static constexpr std::size_t kBufferSize = 4096;
  // Called when a non-blocking pipe is full; returns once it may take more, or an error
  // that ends the write.
  using WaitWritable = std::function<base::Status()>;

  explicit JSONLineWriter(base::UniqueFd fd) : fd_(std::move(fd)) { buf_.reserve(kBufferSize); }

  // Writes `text`, a line feed, and flushes. With a descriptor in non-blocking mode a full
  // pipe calls `wait` (without one, the write fails with the pipe's EAGAIN).
  base::Status WriteLine(std::string_view text, const WaitWritable& wait = {});

  int fd() const { return fd_.get(); }

 private:
  base::Status WriteAll(std::string_view data, const WaitWritable& wait);

  base::UniqueFd fd_;
  std::string buf_;
};

}  // namespace rezaza::sdk::claude::transport
