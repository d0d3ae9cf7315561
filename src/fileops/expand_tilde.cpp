#include "fileops/expand_tilde.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/files.h"
#include "base/os_error.h"

namespace rezaza::fileops {

base::Result<std::string> ExpandTildePath(std::string_view path) {
  if (path.empty()) return std::string();
  if (path == "~" || path.starts_with("~/")) {
    auto home = base::HomeDir();
    if (!home) return base::Wrap(home.error(), "failed to get home directory");
    if (path == "~") return *home;
    return base::JoinPath(*home, path.substr(2));
  }
  if (path.starts_with('/')) return std::string(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr)
    return base::Wrap(base::SyscallError("getwd", errno), "failed to convert to absolute path");
  return base::JoinPath(cwd, path);
}

}  // namespace rezaza::fileops
