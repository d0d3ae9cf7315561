#include "secretstore/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace rezaza::secretstore {
namespace {

// Makes a new directory entry durable. Some file systems refuse fsync on a folder; the
// content itself is already synced then, so that refusal is not an error.
void SyncParentDir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
}

base::Status WriteWithFlags(const std::string& path, std::string_view data, unsigned mode, int flags) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, static_cast<mode_t>(mode)));
  if (!fd) return base::PathError("open", path, errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // A key file is written once and then seals data that is stored for good, and a move back
  // from the keychain deletes the item right after: the bytes must be on disk first, or a
  // power cut could leave an empty key file and the data sealed with the key unreadable.
  if (::fsync(fd.get()) != 0) return base::PathError("sync", path, errno);
  if (::close(fd.Release()) != 0) return base::PathError("close", path, errno);
  SyncParentDir(path);
  return base::OkStatus();
}

}  // namespace

bool IsExist(const base::Error& err) {
  const auto* errno_detail = base::FindDetail<base::Errno>(err);
  return errno_detail != nullptr && errno_detail->value == EEXIST;
}

base::Status WriteFileInPlace(const std::string& path, std::string_view data, unsigned mode) {
  return WriteWithFlags(path, data, mode, O_CREAT | O_TRUNC);
}

base::Status CreateFileExclusive(const std::string& path, std::string_view data, unsigned mode) {
  auto written = WriteWithFlags(path, data, mode, O_CREAT | O_EXCL);
  // A key file we created but could not fill would later be read as a damaged key.
  if (!written.ok() && !IsExist(written.error())) ::unlink(path.c_str());
  return written;
}

base::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::PathError("remove", path, errno);
  return base::OkStatus();
}

}  // namespace rezaza::secretstore
