/*
 * Writes lines to the child's input pipe, each ended by a line feed. WriteLine picks between one
 * buffered write and two direct ones, and WriteAll repeats until every byte is out or an error
 * stops it.
 */
#include "sdk/claude/transport/json_line_writer.h"

#include <cerrno>

#include "base/fd_io.h"
#include "base/os_error.h"
#include "base/try.h"

namespace rezaza::sdk::claude::transport {
namespace {

constexpr std::string_view kPipeName = "|1";

}  // namespace

base::Status JSONLineWriter::WriteAll(std::string_view data, const WaitWritable& wait) {
  while (!data.empty()) {
    const ssize_t n = base::WriteNoSigpipe(fd_.get(), data.data(), data.size());
    if (n >= 0) {
      // A write may take only part of the data; the loop goes on with the rest.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    // Without a wait callback a full non-blocking pipe is returned as an error.
    if ((err == EAGAIN || err == EWOULDBLOCK) && wait) {
      RZ_TRY(wait());
      continue;
    }
    return base::SyscallError(std::string("write ").append(kPipeName), err);
  }
  return base::OkStatus();
}

base::Status JSONLineWriter::WriteLine(std::string_view text, const WaitWritable& wait) {
  // A short line goes out in one write with its line feed; a long one is not copied.
  if (text.size() + 1 <= kBufferSize) {
    buf_.assign(text).push_back('\n');
    return WriteAll(buf_, wait);
  }
  RZ_TRY(WriteAll(text, wait));
  return WriteAll("\n", wait);
}

}  // namespace rezaza::sdk::claude::transport
