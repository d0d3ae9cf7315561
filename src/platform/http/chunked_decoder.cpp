#include "platform/http/request_parser.h"

#include <algorithm>

#include "base/try.h"

namespace rezaza::platform::http {

namespace {

// Longest chunk-size line (size and extensions) accepted.
constexpr std::size_t kMaxChunkLine = 4096;

base::Error ChunkError(std::string_view why, int status = 400) {
  return base::Error("http: malformed chunked body: " + std::string(why)).WithDetail(ParseFailure{status});
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Status ChunkedDecoder::EndLine(std::string_view line) {
  if (state_ == State::kSize) {
    std::uint64_t size = 0;
    std::size_t i = 0;
    for (; i < line.size() && HexValue(line[i]) >= 0; ++i) {
      if (i == 15) return ChunkError("chunk size too large", 413);
      size = size * 16 + static_cast<std::uint64_t>(HexValue(line[i]));
    }
    if (i == 0) return ChunkError("bad chunk size");
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && line[i] != ';') return ChunkError("bad chunk size");
    if (size == 0) {
      state_ = State::kTrailer;
      return base::OkStatus();
    }
    if (size > body_limit_ - total_) return ChunkError("body too large", 413);
    left_ = size;
    state_ = State::kData;
    return base::OkStatus();
  }
  // A trailer field, or the blank line that ends the body.
  if (line.empty()) {
    state_ = State::kDone;
    return base::OkStatus();
  }
  std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos || line[0] == ' ' || line[0] == '\t') {
    return ChunkError("bad trailer field");
  }
  return base::OkStatus();
}

base::Result<std::size_t> ChunkedDecoder::Put(std::string_view in, std::string* body) {
  std::size_t pos = 0;
  while (pos < in.size() && state_ != State::kDone) {
    if (state_ == State::kData) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size() - pos));
      body->append(in.substr(pos, n));
      pos += n;
      left_ -= n;
      total_ += n;
      if (left_ == 0) state_ = State::kDataEnd;
      continue;
    }
    // Control lines: every one must end in CRLF; a CR anywhere else or a bare LF is an
    // error, so no two readers can split the body differently.
    char c = in[pos++];
    if (state_ == State::kTrailer && ++trailer_bytes_ > trailer_limit_) {
      return ChunkError("trailer too large", 431);
    }
    if (line_.size() >= kMaxChunkLine) return ChunkError("chunk line too long");
    if (!line_.empty() && line_.back() == '\r') {
      if (c != '\n') return ChunkError("bare CR");
      line_.pop_back();
      if (state_ == State::kDataEnd) {
        if (!line_.empty()) return ChunkError("missing CRLF after chunk data");
        state_ = State::kSize;
      } else {
        RZ_TRY(EndLine(line_));
      }
      line_.clear();
      continue;
    }
    if (c == '\n') return ChunkError("bare LF");
    if (state_ == State::kDataEnd && c != '\r') return ChunkError("missing CRLF after chunk data");
    if (c == '\0') return ChunkError("NUL in chunk line");
    line_.push_back(c);
  }
  return pos;
}

}  // namespace rezaza::platform::http
