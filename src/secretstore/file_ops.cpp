#include "secretstore/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "base/files.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace rezaza::secretstore {
namespace {

// Makes a new directory entry durable. Some file systems refuse fsync on a folder; the
// content itself is already synced then, so that refusal is not an error.
void SyncParentDir(const std::string& path) {
  base::UniqueFd dfd(::open(ParentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
}

// Writes all of `data` to `fd` and syncs it; errors name `path`. A key file is written once
// and then seals data that is stored for good, and a move back from the keychain deletes
// the item right after: the bytes must be on disk first, or a power cut could leave an
// empty key file and the data sealed with the key unreadable.
base::Status WriteAllAndSync(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return base::PathError("sync", path, errno);
  return base::OkStatus();
}

base::Status WriteWithFlags(const std::string& path, std::string_view data, unsigned mode, int flags) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, static_cast<mode_t>(mode)));
  if (!fd) return base::PathError("open", path, errno);
  if (auto written = WriteAllAndSync(fd.get(), path, data); !written.ok()) return written;
  if (::close(fd.Release()) != 0) return base::PathError("close", path, errno);
  SyncParentDir(path);
  return base::OkStatus();
}

// File systems without hard links answer link() with one of these.
bool LinkUnsupported(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

}  // namespace

std::string ParentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsExist(const base::Error& err) {
  const auto* errno_detail = base::FindDetail<base::Errno>(err);
  return errno_detail != nullptr && errno_detail->value == EEXIST;
}

base::Status WriteFileInPlace(const std::string& path, std::string_view data, unsigned mode) {
  return WriteWithFlags(path, data, mode, O_CREAT | O_TRUNC);
}

base::Status CreateFileExclusive(const std::string& path, std::string_view data, unsigned mode) {
  // The bytes go to a temporary file beside `path` first, which is then linked to `path`
  // (link fails when `path` exists): another process starting at the same moment never
  // reads the file empty or half written, and a crash leaves no such file behind.
  std::string tmp = path + ".tmp-XXXXXX";
  base::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return base::PathError("open", path, errno);
  auto discard = [&](base::Error err) {
    fd.Reset();
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return discard(base::PathError("chmod", path, errno));
  if (auto written = WriteAllAndSync(fd.get(), path, data); !written.ok()) return discard(written.error());
  if (::close(fd.Release()) != 0) return discard(base::PathError("close", path, errno));
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    if (!LinkUnsupported(err)) return base::PathError("open", path, err);
    // Without hard links, create the file in place; a file we created but could not fill
    // would later be read as a damaged key, so it is removed again.
    auto written = WriteWithFlags(path, data, mode, O_CREAT | O_EXCL);
    if (!written.ok() && !IsExist(written.error())) ::unlink(path.c_str());
    return written;
  }
  ::unlink(tmp.c_str());
  SyncParentDir(path);
  return base::OkStatus();
}

base::Result<std::string> ReadKeyFile(const std::string& path, unsigned mode, unsigned* found_mode) {
  // O_NOFOLLOW: a link planted in place of the key would make us read, and seal new values
  // under, whatever file it points to.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    const int err = errno;
    if (err == ELOOP) return base::Errorf("{}: refusing symbolic link", path);
    return base::PathError("open", path, err);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("{}: not a regular file", path);
  if (st.st_uid != ::geteuid()) {
    return base::Errorf("{}: owned by uid {}, not by this user (uid {})", path, st.st_uid, ::geteuid());
  }
  *found_mode = st.st_mode & 07777;
  if (*found_mode != mode && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    return base::PathError("chmod", path, errno);
  }
  return base::ReadFd(fd.get(), path);
}

base::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::PathError("remove", path, errno);
  return base::OkStatus();
}

}  // namespace rezaza::secretstore
