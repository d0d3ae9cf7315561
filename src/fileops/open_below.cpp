#include "fileops/open_below.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/os_error.h"

namespace rezaza::fileops {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The failure of opening `name` below `dir`: a symbolic link there is told apart, since
// O_NOFOLLOW reports it as ELOOP (or, for a folder open, as ENOTDIR).
base::Error openFailure(int dir, const char* name, std::string_view shown, int err) {
  base::Error e = base::PathError("open", shown, err);
  if (err == ELOOP || err == ENOTDIR) {
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return base::Error::OfKind(kLinkInPathKind, e.message());
    }
  }
  return e;
}

base::Result<base::UniqueFd> openBelow(int dir, std::string_view rel, int leaf_flags, bool leaf_is_folder,
                                       std::string_view shown, MissingFolders missing) {
  // The elements, without empty ones and ".".
  std::vector<std::string> names;
  for (std::size_t pos = 0; pos <= rel.size();) {
    std::size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view name = rel.substr(pos, slash - pos);
    if (name == "..") return base::PathError("open", shown, EINVAL);
    if (!name.empty() && name != ".") names.emplace_back(name);
    pos = slash + 1;
  }
  if (names.empty()) {
    int fd = ::openat(dir, ".", (leaf_is_folder ? kFolderFlags : leaf_flags | O_CLOEXEC));
    if (fd < 0) return base::PathError("open", shown, errno);
    return base::UniqueFd(fd);
  }
  base::UniqueFd current;
  int at = dir;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    const bool folder = !last || leaf_is_folder;
    const char* name = names[i].c_str();
    int fd = ::openat(at, name, folder ? kFolderFlags : leaf_flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && folder && missing == MissingFolders::kCreate) {
      if (::mkdirat(at, name, 0755) != 0 && errno != EEXIST) return base::PathError("mkdir", shown, errno);
      fd = ::openat(at, name, kFolderFlags);
    }
    if (fd < 0) return openFailure(at, name, shown, errno);
    current.Reset(fd);
    at = fd;
  }
  return current;
}

}  // namespace

base::Result<base::UniqueFd> OpenBelow(int dir, std::string_view rel, int leaf_flags, std::string_view shown,
                                       MissingFolders missing) {
  return openBelow(dir, rel, leaf_flags, /*leaf_is_folder=*/false, shown, missing);
}

base::Result<base::UniqueFd> OpenFolderBelow(int dir, std::string_view rel, std::string_view shown,
                                             MissingFolders missing) {
  return openBelow(dir, rel, 0, /*leaf_is_folder=*/true, shown, missing);
}

}  // namespace rezaza::fileops
