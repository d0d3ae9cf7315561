/*
 * Sends log bytes to descriptors through one loop that carries on after short or interrupted
 * writes. LogFile runs that loop under a shared lock, so writers proceed side by side while Close
 * waits for them and then marks the descriptor as gone.
 */
#include "logging/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/error.h"
#include "base/os_error.h"

namespace rezaza::logging {

base::Status WriteAllFd(int fd, std::string_view bytes, std::string_view name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", name, errno);
    }
    // If 10 of 25 bytes were taken, the next round sends the remaining 15.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::OkStatus();
}

base::Result<std::shared_ptr<LogFile>> LogFile::Open(std::string path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return base::PathError("open", path, errno);
  return std::shared_ptr<LogFile>(new LogFile(std::move(path), fd));
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status LogFile::Write(std::string_view bytes) {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return base::Error("write " + path_ + ": file already closed");
  return WriteAllFd(fd_, bytes, path_);
}

base::Status LogFile::Close() {
  std::unique_lock lock(mu_);
  if (fd_ < 0) return base::Error("close " + path_ + ": file already closed");
  int fd = fd_;
  // Cleared before closing, so the destructor cannot close the same number again after it may have
  // been reused for another file.
  fd_ = -1;
  // On Linux the descriptor is released even when close reports EINTR, so that counts as closed
  // and is not retried.
  if (::close(fd) != 0 && errno != EINTR) return base::PathError("close", path_, errno);
  return base::OkStatus();
}

bool LogFile::IsOpen() const {
  std::shared_lock lock(mu_);
  return fd_ >= 0;
}

base::Status FdWriter::Write(std::string_view bytes) { return WriteAllFd(fd_, bytes, name_); }

base::Status FanOutWriter::Write(std::string_view bytes) {
  base::Status first = base::OkStatus();
  for (const auto& target : targets_) {
    base::Status st = target->Write(bytes);
    // Only the first failure is kept; the loop goes on so that later targets still get the bytes.
    if (!st.ok() && first.ok()) first = std::move(st);
  }
  return first;
}

std::shared_ptr<Writer> StandardError() {
  static const std::shared_ptr<Writer> stderr_writer = std::make_shared<FdWriter>(2, "/dev/stderr");
  return stderr_writer;
}

}  // namespace rezaza::logging
