#include "base/temp_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "base/files.h"

namespace rezaza::base {

Result<TempFolder> TempFolder::Make(std::string_view prefix) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return Error(fmt::format("failed to find temporary folder: {}", ec.message()));
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp makes the folder 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Error(fmt::format("failed to create temporary folder: {}", std::strerror(errno)));
  }
  return TempFolder(std::move(pattern));
}

TempFolder::TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, std::string());
  }
  return *this;
}

TempFolder::~TempFolder() { Remove(); }

void TempFolder::Remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

Result<std::string> TempFolder::WriteFile(std::string_view name, std::string_view data) const {
  const std::string path = JoinPath(path_, name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(fmt::format("failed to create {}: {}", path, std::strerror(errno)));
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return Error(fmt::format("failed to write {}: {}", path, std::strerror(err)));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Error(fmt::format("failed to write {}: {}", path, std::strerror(errno)));
  return path;
}

}  // namespace rezaza::base
