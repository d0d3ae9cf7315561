#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "base/os_error.h"
#include "fileops/open_below.h"

namespace rezaza::fileops {
namespace {

// Set once a call found the kernel without openat2, so later calls go straight to the walk.
std::atomic<bool> no_openat2{false};

base::Error outside(std::string_view shown, int err) {
  return base::Error::OfKind(kOutsideKind, base::PathError("open", shown, err).message());
}

}  // namespace

void UseWalkOnlyForTesting(bool on) { no_openat2 = on; }

base::Result<base::UniqueFd> OpenBeneath(int dir, std::string_view rel, int flags, std::string_view shown,
                                         unsigned mode) {
  std::string path(rel.empty() ? std::string_view(".") : rel);
  if (!no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
      if (fd >= 0) return base::UniqueFd(static_cast<int>(fd));
      const int err = errno;
      if (err == EINTR) continue;
      if (err == ENOSYS) {
        no_openat2 = true;
        break;
      }
      // EXDEV: a step out of `dir`; ELOOP without O_NOFOLLOW: a magic link (or a loop,
      // which leads nowhere either).
      if (err == EXDEV || (err == ELOOP && (flags & O_NOFOLLOW) == 0)) return outside(shown, err);
      // openat2 refuses to follow anything in some kernels' sandboxes; fall back then.
      if (err == EPERM || err == EAGAIN) break;
      return base::PathError("open", shown, err);
    }
  }
  // The walk takes no ".." at all; one that would have stayed inside is refused with the rest.
  for (std::size_t pos = 0; pos <= path.size();) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (std::string_view(path).substr(pos, slash - pos) == "..") return outside(shown, EXDEV);
    pos = slash + 1;
  }
  auto fd = OpenBelow(dir, path, flags & ~O_NOFOLLOW, shown);
  if (!fd.ok() && base::HasKind(fd.error(), kLinkInPathKind)) return outside(shown, ELOOP);
  return fd;
}

base::Result<base::UniqueFd> MakeFoldersBeneath(int dir, std::string_view rel, std::string_view shown) {
  base::UniqueFd current;
  std::string prefix;
  for (std::size_t pos = 0; pos <= rel.size();) {
    std::size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string name(rel.substr(pos, slash - pos));
    pos = slash + 1;
    if (name.empty() || name == ".") continue;
    const std::string next = prefix.empty() ? name : prefix + "/" + name;
    auto fd = OpenBeneath(dir, next, O_RDONLY | O_DIRECTORY, shown);
    if (!fd.ok() && base::HasKind(fd.error(), base::kNotExistKind)) {
      // Made inside the folder opened last, which is below `dir`; a name that is a dangling
      // link fails here with "file exists" or on the open after it.
      const int parent = current.valid() ? current.get() : dir;
      if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
        return base::PathError("mkdir", shown, errno);
      }
      fd = OpenBeneath(dir, next, O_RDONLY | O_DIRECTORY, shown);
    }
    if (!fd.ok()) return fd.error();
    current = std::move(*fd);
    prefix = next;
  }
  if (!current.valid()) return OpenBeneath(dir, ".", O_RDONLY | O_DIRECTORY, shown);
  return current;
}

}  // namespace rezaza::fileops
