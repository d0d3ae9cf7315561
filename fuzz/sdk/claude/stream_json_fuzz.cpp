// Fuzz target for the CLI's stdout road: the line reader splits the input into lines (with a
// small limit, so over-long lines are exercised too) and the decoder parses each one. A
// libFuzzer entry point (built by the CMakeLists.txt next to this file when REZAZA_FUZZ is
// on) and, in the unit tests, driven in-process over the corpus and a bounded number of
// mutations.
//
// Beyond "no crash", it checks properties the driver relies on:
//   - the reader hands out every byte: the lines, their endings and the dropped lines add up
//     to the input, and no line is longer than the limit;
//   - decoding is deterministic and does not depend on the bytes after the line (the
//     reader's spare bytes, a copy with other padding);
//   - a line that is not JSON never decodes (checked where the other JSON reader can judge
//     it: valid UTF-8 and no \u escapes, which the decoder tolerates on purpose).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "sdk/claude/transport/json_line_reader.h"
#include "sdk/claude/types/unmarshal.h"

namespace {

namespace claude = rezaza::sdk::claude;

// Small enough that the corpus reaches the limit; the reader's own buffer is larger.
constexpr std::int64_t kFuzzLineLimit = 4096;

[[noreturn]] void streamFuzzFail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "stream-json fuzz: %.*s for input of %zu bytes:\n", static_cast<int>(what.size()), what.data(),
               input.size());
  for (unsigned char c : input) std::fprintf(stderr, "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

std::string verdict(const rezaza::base::Result<claude::types::MessagePtr>& m) {
  return m ? "ok " + (*m)->GetMessageType() : "error " + m.error().message();
}

void checkLine(std::string_view line, std::size_t capacity, std::string_view input) {
  const auto in_place = claude::types::UnmarshalMessagePadded(line, capacity);
  // The same bytes with other padding after them.
  std::string copy(line);
  copy.append(claude::types::kLinePadding, 'e');
  const auto padded = claude::types::UnmarshalMessagePadded(std::string_view(copy.data(), line.size()), copy.size());
  const auto plain = claude::types::UnmarshalMessage(line);
  const std::string v = verdict(in_place);
  if (verdict(padded) != v || verdict(plain) != v) streamFuzzFail("decoding depends on the bytes after the line", input);
  if (in_place && rezaza::base::ValidUTF8(line) && line.find("\\u") == std::string_view::npos &&
      !nlohmann::json::accept(line)) {
    streamFuzzFail("a line that is not JSON decoded", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const int fd = ::memfd_create("stream-json-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  (void)::lseek(fd, 0, SEEK_SET);
  claude::transport::JSONLineReader reader(fd, kFuzzLineLimit);
  std::int64_t accounted = 0;
  for (;;) {
    auto line = reader.ReadLine();
    if (!line) {
      if (claude::transport::IsEndOfStream(line.error())) break;
      const auto* too_long = rezaza::base::FindDetail<claude::transport::LineTooLongError>(line.error());
      if (too_long == nullptr) streamFuzzFail("a read of a file failed", input);
      if (too_long->Size <= kFuzzLineLimit) streamFuzzFail("a line within the limit was dropped", input);
      accounted += too_long->Size;
      continue;
    }
    if (static_cast<std::int64_t>(line->size()) > kFuzzLineLimit) streamFuzzFail("a line over the limit", input);
    // The line, its ending (a line feed, a carriage return before it) or none at the end.
    std::int64_t ending = 0;
    const std::size_t after = static_cast<std::size_t>(accounted) + line->size();
    if (after < size && input[after] == '\r' && after + 1 < size && input[after + 1] == '\n') {
      ending = 2;
    } else if (after < size && (input[after] == '\n' || (input[after] == '\r' && after + 1 == size))) {
      ending = 1;  // a line feed, or a carriage return that ends the input
    }
    if (input.substr(static_cast<std::size_t>(accounted), line->size()) != *line) {
      streamFuzzFail("a line is not the input's bytes", input);
    }
    accounted += static_cast<std::int64_t>(line->size()) + ending;
    if (!line->empty()) checkLine(*line, line->size() + claude::transport::JSONLineReader::kSpareBytes, input);
  }
  ::close(fd);
  if (accounted != static_cast<std::int64_t>(size)) streamFuzzFail("the lines do not add up to the input", input);
  return 0;
}
