#include "sdk/claude/transport/json_line_writer.h"

#include "base/fd_io.h"
#include "base/try.h"

namespace rezaza::sdk::claude::transport {
namespace {

constexpr std::string_view kPipeName = "|1";

}  // namespace

base::Status JSONLineWriter::Write(std::string_view data) {
  if (buf_.size() + data.size() <= kBufferSize) {
    buf_.append(data);
    return base::OkStatus();
  }
  RZ_TRY(Flush());
  if (data.size() >= kBufferSize) return base::WriteAllNoSigpipe(fd_.get(), data, kPipeName);
  buf_.append(data);
  return base::OkStatus();
}

base::Status JSONLineWriter::Flush() {
  if (buf_.empty()) return base::OkStatus();
  base::Status status = base::WriteAllNoSigpipe(fd_.get(), buf_, kPipeName);
  buf_.clear();
  return status;
}

base::Status JSONLineWriter::WriteLine(std::string_view text) {
  RZ_TRY(Write(text));
  RZ_TRY(Write("\n"));
  return Flush();
}

}  // namespace rezaza::sdk::claude::transport
