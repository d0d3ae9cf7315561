// Byte sinks for log lines: a log file opened for appending, a descriptor the sink does not
// own (standard error) and a fan-out over several sinks (Go's io.MultiWriter).
#pragma once

#include <sys/types.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rezaza::logging {

// Log files hold tool inputs and other private text, so they are readable by their owner only.
inline constexpr mode_t kLogFileMode = 0600;
inline constexpr mode_t kLogDirMode = 0755;

// Where a line writer's bytes go. Write hands all of `bytes` to the system in one write
// call when it takes them whole (a partial write is continued). Safe from any thread.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(std::string_view bytes) = 0;
};

// A file opened write-only for appending, created with kLogFileMode when missing and never
// truncated. Because every write appends, single writes from several writers (even other
// processes) each land whole. Safe from any thread; Close waits for writes in progress.
class LogFile final : public Writer {
 public:
  // Errors: Go's open texts ("open <path>: permission denied").
  static base::Result<std::shared_ptr<LogFile>> Open(std::string path);
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // After Close: "write <path>: file already closed".
  base::Status Write(std::string_view bytes) override;
  // Closes the file; a second call fails with "close <path>: file already closed".
  base::Status Close();
  bool IsOpen() const;
  const std::string& path() const { return path_; }

 private:
  LogFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  const std::string path_;
  mutable std::shared_mutex mu_;  // Shared by writes, exclusive for Close; guards fd_.
  int fd_;
};

// Writes to a descriptor that it neither owns nor closes (2 for standard error).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Status Write(std::string_view bytes) override;

 private:
  int fd_;
  std::string name_;  // for error texts, e.g. "/dev/stderr"
};

// Writes every chunk to each target in order. Unlike io.MultiWriter a failing target does
// not starve the ones after it; the first failure is returned.
class FanOutWriter final : public Writer {
 public:
  explicit FanOutWriter(std::vector<std::shared_ptr<Writer>> targets) : targets_(std::move(targets)) {}
  base::Status Write(std::string_view bytes) override;

 private:
  const std::vector<std::shared_ptr<Writer>> targets_;
};

// The process's standard-error descriptor as a Writer (whatever descriptor 2 is at the
// moment of each write).
std::shared_ptr<Writer> StandardError();

// Writes all of `bytes` to `fd`, continuing after partial writes and EINTR.
base::Status WriteAllFd(int fd, std::string_view bytes, std::string_view name);

}  // namespace rezaza::logging
