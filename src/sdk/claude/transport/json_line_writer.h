// Line framing of the CLI's input pipe: each line is written whole and flushed at once.
#pragma once

#include <cstddef>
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

  explicit JSONLineWriter(base::UniqueFd fd) : fd_(std::move(fd)) { buf_.reserve(kBufferSize); }

  // Writes `text`, a line feed, and flushes.
  base::Status WriteLine(std::string_view text);
  // Writes out what is buffered.
  base::Status Flush();

 private:
  base::Status Write(std::string_view data);

  base::UniqueFd fd_;
  std::string buf_;
};

}  // namespace rezaza::sdk::claude::transport
