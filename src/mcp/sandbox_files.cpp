// Read, Write and Edit.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/fd_io.h"
#include "base/os_error.h"
#include "mcp/sandbox_internal.h"
#include "mcp/sandbox_tool_handlers.h"

namespace rezaza::mcp {
namespace {

using sandbox::Access;

constexpr std::size_t kFileReadChunk = 64 * 1024;

std::string missing(std::string_view name) { return fmt::format("Missing required parameter: {}", name); }

// The tool's error text for a failed open: the refusal as it stands, else `prefix` and the cause.
CallToolResult openError(const sandbox::OpenError& error, std::string_view prefix) {
  if (!error.wrap) return MCPErrorResult(error.text);
  return MCPErrorResult(fmt::format("{}: {}", prefix, error.text));
}

// Loops because write may take only part of the data. Of 10 bytes with 4 taken first, the second
// call gets the last 6. Empty data makes no call and returns OK.
base::Status writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::OkStatus();
}

// Read's numbered lines, gathered as the file streams by: only the lines asked for are kept,
// and the answer stops growing at the cap.
class LinePicker {
 public:
  // `offset` is the number of lines to skip and `limit` how many to keep, with 0 or less meaning
  // no limit. Offset 2 and limit 3 keep the lines where `lines_` is 2, 3 and 4, which are printed
  // as 3, 4 and 5.
  LinePicker(std::int64_t offset, std::int64_t limit) : offset_(offset), limit_(limit) {}

  // False once nothing more is wanted.
  bool Feed(std::string_view data) {
    while (!data.empty()) {
      const std::size_t nl = data.find('\n');
      const std::string_view piece = data.substr(0, nl);
      // A line split over several calls comes here once per piece; `started_` makes only the first
      // piece write the number.
      if (wanted()) appendLine(piece);
      if (nl == std::string_view::npos) return !done();
      endLine();
      data.remove_prefix(nl + 1);
      if (done()) return false;
    }
    return true;
  }
  // The answer once the file has ended (or nothing more was wanted).
  std::string Finish() {
    if (!done()) endLine();  // the last line, possibly empty
    // Every line met at or past the offset wrote its number.
    if (out_.empty()) return "(offset beyond end of file)";
    if (truncated_) out_ += kBashTruncatedNote;
    return std::move(out_);
  }

 private:
  bool wanted() const { return lines_ >= offset_ && (limit_ <= 0 || lines_ < offset_ + limit_) && !truncated_; }
  bool done() const { return truncated_ || (limit_ > 0 && lines_ >= offset_ + limit_); }
  void appendLine(std::string_view piece) {
    if (!started_) {
      out_ += fmt::format("{:6d}\t", lines_ + 1);
      started_ = true;
    }
    appendCapped(piece);
  }
  void endLine() {
    if (wanted()) {
      // Feed has written the number by now even for an empty line; it is missing only when Finish
      // ends a last line that got no piece.
      if (!started_) out_ += fmt::format("{:6d}\t", lines_ + 1);
      appendCapped("\n");
    }
    started_ = false;
    ++lines_;
  }
  void appendCapped(std::string_view text) {
    // Line numbers are added outside this check, so `out_` can already be past the cap; the
    // comparison keeps the unsigned subtraction from wrapping round to a huge room.
    const std::size_t room = kSandboxOutputCap > out_.size() ? kSandboxOutputCap - out_.size() : 0;
    out_.append(text.substr(0, room));
    // Text that fits exactly does not count as cut: with 5 bytes of room, 5 bytes pass and a sixth
    // sets the flag, after which wanted() is false and done() true.
    if (text.size() > room) truncated_ = true;
  }

  const std::int64_t offset_;
  const std::int64_t limit_;
  std::int64_t lines_ = 0;  // lines ended so far
  bool started_ = false;    // the current line's number is written
  bool truncated_ = false;
  std::string out_;
};

}  // namespace

// Streams the checked file through a LinePicker until the file ends or the picker wants no more,
// so memory holds one piece and the capped answer rather than the whole file.
CallToolResult handleReadTool(const std::string& work_dir, const Arguments& args, const SandboxContext& context) {
  const std::optional<std::string> path = args.String("file_path");
  if (!path || path->empty()) return MCPErrorResult(missing("file_path"));
  const sandbox::Protection protection = sandbox::LoadProtection(context.home, work_dir, context.sandboxed);
  sandbox::OpenError error;
  auto file = sandbox::OpenChecked(work_dir, *path, Access::kRead, protection, &error);
  if (!file.ok()) return openError(error, "Failed to read file");

  // A negative offset reads from the first line.
  const std::int64_t offset = std::max<std::int64_t>(0, args.Integer("offset").value_or(0));
  const std::optional<double> limit_number = args.Number("limit");
  const std::int64_t limit = limit_number && *limit_number > 0 ? args.Integer("limit").value_or(0) : 0;
  LinePicker picker(offset, limit);
  std::string buf(kFileReadChunk, '\0');
  for (;;) {
    // Looked at between reads, so a cancelled call ends before the next piece.
    if (context.ctx && context.ctx->Done()) {
      return MCPErrorResult(fmt::format("Failed to read file: {}", context.ctx->Err().error().message()));
    }
    const ssize_t n = base::ReadRetrying(file->fd.get(), buf.data(), buf.size());
    if (n < 0) return MCPErrorResult(fmt::format("Failed to read file: {}", base::PathError("read", *path, errno).message()));
    if (n == 0) break;
    if (!picker.Feed(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
  }
  return TextResult(picker.Finish());
}

// Parameters are checked first because the kWrite open already changes the disk: it empties an
// existing file or makes a new one, with its folders. An empty `content` is allowed and leaves an
// empty file; only a missing one is refused.
CallToolResult handleWriteTool(const std::string& work_dir, const Arguments& args, const SandboxContext& context) {
  const std::optional<std::string> path = args.String("file_path");
  if (!path || path->empty()) return MCPErrorResult(missing("file_path"));
  const std::optional<std::string> content = args.String("content");
  if (!content) return MCPErrorResult(missing("content"));
  const sandbox::Protection protection = sandbox::LoadProtection(context.home, work_dir, context.sandboxed);
  sandbox::OpenError error;
  auto file = sandbox::OpenChecked(work_dir, *path, Access::kWrite, protection, &error);
  if (!file.ok()) return openError(error, error.folder ? "Failed to create directory" : "Failed to write file");
  const std::string resolved = resolveFilePath(work_dir, *path);
  if (auto st = writeAll(file->fd.get(), *content, resolved); !st.ok()) {
    return MCPErrorResult(fmt::format("Failed to write file: {}", st.error().message()));
  }
  return TextResult(fmt::format("Successfully wrote {} bytes to {}", content->size(), resolved));
}

// Replaces the single occurrence of `old_string`: the whole file is read into memory, changed
// there, and written back through a second open. The size and uniqueness checks come before that
// second open, since it empties the file.
CallToolResult handleEditTool(const std::string& work_dir, const Arguments& args, const SandboxContext& context) {
  const std::optional<std::string> path = args.String("file_path");
  if (!path || path->empty()) return MCPErrorResult(missing("file_path"));
  const std::optional<std::string> old_string = args.String("old_string");
  if (!old_string) return MCPErrorResult(missing("old_string"));
  const std::optional<std::string> new_string = args.String("new_string");
  if (!new_string) return MCPErrorResult(missing("new_string"));
  const sandbox::Protection protection = sandbox::LoadProtection(context.home, work_dir, context.sandboxed);
  sandbox::OpenError error;
  // Checked as a write (the protected folders refuse it), read before it is replaced.
  auto file = sandbox::OpenChecked(work_dir, *path, Access::kRead, protection, &error);
  if (!file.ok()) return openError(error, "Failed to read file");
  // The kRead open above lets through paths that are only write-protected, so the question is
  // asked again as a write before any content is read.
  if (protection.Denied(file->real_path, true)) return MCPErrorResult(protection.RefusalText(file->real_path, *path));
  struct stat st;
  if (::fstat(file->fd.get(), &st) != 0) {
    return MCPErrorResult(fmt::format("Failed to read file: {}", base::PathError("stat", *path, errno).message()));
  }
  if (st.st_size > kEditMaxFileBytes) {
    return MCPErrorResult(fmt::format("Failed to read file: {} is larger than {} bytes, too large to edit", *path,
                                      kEditMaxFileBytes));
  }
  std::string text;
  std::string buf(kFileReadChunk, '\0');
  for (;;) {
    const ssize_t n = base::ReadRetrying(file->fd.get(), buf.data(), buf.size());
    if (n < 0) return MCPErrorResult(fmt::format("Failed to read file: {}", base::PathError("read", *path, errno).message()));
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
    // The file may grow after the size was taken.
    if (static_cast<std::int64_t>(text.size()) > kEditMaxFileBytes) {
      return MCPErrorResult(fmt::format("Failed to read file: {} is larger than {} bytes, too large to edit", *path,
                                        kEditMaxFileBytes));
    }
  }

  std::size_t count = 0;
  std::size_t first = std::string::npos;
  // An empty string matches at each position, the end included: 3 bytes give a count of 4 and the
  // not-unique error. Only an empty file gives 1, and then the new text becomes its content.
  if (old_string->empty()) {
    count = text.size() + 1;
    first = 0;
  } else {
    // Matches are counted without overlap, the search going on after the whole match: "aa" is
    // found twice in "aaaa" but once in "aaa".
    for (std::size_t at = text.find(*old_string); at != std::string::npos;
         at = text.find(*old_string, at + old_string->size())) {
      if (count++ == 0) first = at;
    }
  }
  if (count == 0) return MCPErrorResult("old_string not found in file");
  if (count > 1) {
    return MCPErrorResult(
        fmt::format("old_string found {} times \u2014 must be unique. Provide more context.", count));
  }
  text.replace(first, old_string->size(), *new_string);

  const std::string resolved = resolveFilePath(work_dir, *path);
  // Opened by path again, with the checks repeated, since the first descriptor is for reading
  // only. The file is emptied here, so `text` must already be complete.
  auto out = sandbox::OpenChecked(work_dir, *path, Access::kWrite, protection, &error);
  if (!out.ok()) return openError(error, "Failed to write file");
  if (auto w = writeAll(out->fd.get(), text, resolved); !w.ok()) {
    return MCPErrorResult(fmt::format("Failed to write file: {}", w.error().message()));
  }
  return TextResult(fmt::format("Successfully edited {}", resolved));
}

}  // namespace rezaza::mcp
