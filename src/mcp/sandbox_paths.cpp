// The path rules of the file tools: the text check, the open beneath the working folder and
// the program's protected paths.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/files.h"
#include "base/go_format.h"
#include "base/os_error.h"
#include "fileops/open_below.h"
#include "mcp/sandbox_internal.h"
#include "mcp/sandbox_tools.h"
#include "policy/sandbox_settings.h"

namespace rezaza::mcp {

// A relative path is taken from the working folder and an absolute one as it stands: with "/w",
// "sub/a" becomes "/w/sub/a". Nothing is refused here; validateFilePath does that.
std::string resolveFilePath(const std::string& work_dir, std::string_view path) {
  if (path.starts_with('/')) return base::CleanPath(path);
  return base::CleanPath(base::JoinPath(work_dir, path));
}

base::Result<std::string> validateFilePath(const std::string& work_dir, std::string_view path) {
  const std::string resolved = resolveFilePath(work_dir, path);
  const std::string root = base::CleanPath(work_dir);
  // The added slash keeps "/workshop/a" from passing for "/work". A root of "/" is let through
  // first, because no cleaned path would start with "//".
  if (root == "/" || resolved == root || resolved.starts_with(root + "/")) return resolved;
  return base::Error(fmt::format("path {} is outside the working directory", base::Quote(path)));
}

namespace sandbox {
namespace {

namespace agents = server::agents;

std::string outsideText(std::string_view path) {
  return fmt::format("path {} is outside the working directory", base::Quote(path));
}

std::string protectedText(std::string_view path) {
  return fmt::format("path {} is protected: it holds Rezaza's own configuration or secrets", base::Quote(path));
}

std::string sandboxWriteText(std::string_view path) {
  return fmt::format("path {} is write-protected in a sandboxed session", base::Quote(path));
}

// The path, its link-resolved form, and (for a file not made yet) its resolved folder
// joined with its name, which is what the real path of a new file will read.
void addResolved(std::vector<std::string>& out, const std::string& path) {
  for (const std::string& form : agents::withResolved(path)) out.push_back(form);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  const std::string parent = agents::cleanAbs(path.substr(0, slash));
  const std::string joined = base::JoinPath(parent, path.substr(slash + 1));
  if (std::find(out.begin(), out.end(), joined) == out.end()) out.push_back(joined);
}

bool within(const std::string& path, const std::vector<std::string>& folders) {
  for (const std::string& f : folders)
    if (agents::pathWithin(path, f)) return true;
  return false;
}

// The failure of an open as the tool reports it.
base::Error openFailure(const base::Error& err, std::string_view path, OpenError* error) {
  // A path can pass the text check and still lead out, through a link for instance; it then gets
  // the same words as one refused by its text. Other failures set `wrap`, so the handler adds its
  // own prefix.
  if (base::HasKind(err, fileops::kOutsideKind)) {
    error->text = outsideText(path);
    error->wrap = false;
  } else {
    error->text = err.message();
    error->wrap = true;
  }
  return base::Error(error->text);
}

base::Error refuse(std::string text, OpenError* error) {
  error->text = std::move(text);
  error->wrap = false;
  return base::Error(error->text);
}

// Opens the file behind an O_PATH descriptor for reading or writing, through /proc (the
// descriptor names the checked file, not a path that could be swapped).
base::Result<base::UniqueFd> reopen(int fd, int flags) {
  // An O_PATH descriptor can be neither read nor written, so a second open is needed. O_TRUNC in
  // `flags` takes effect here.
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  const int out = ::open(proc.c_str(), flags | O_CLOEXEC | O_NOCTTY);
  if (out < 0) return base::SyscallError("open", errno);
  return base::UniqueFd(out);
}

}  // namespace

bool Protection::Denied(const std::string& path, bool write) const {
  if (path.empty()) return true;  // nothing known of it: keep out
  // Files are matched by their exact path and folders by what lies in them, for reads and writes
  // alike; the two lists on the last line count only for writes.
  for (const std::string& f : denied_files)
    if (path == f) return true;
  if (within(path, denied_dirs)) return true;
  return write && (within(path, write_protected) || within(path, sandbox_writes));
}

// Expects a path that Denied has refused and picks the reason. The sandbox text is used only when
// `sandbox_writes` alone bars the path; an unknown path or one barred by another list gets the
// protected text.
std::string Protection::RefusalText(const std::string& path, std::string_view shown) const {
  if (!path.empty() && !Denied(path, false) && !within(path, write_protected) && within(path, sandbox_writes)) {
    return sandboxWriteText(shown);
  }
  return protectedText(shown);
}

// The arguments of pathWithin are the other way round from within(): here the protected path is
// the inner one. Lists that bar only writes are left out, as Denied does not apply them to reads.
bool Protection::AnyBelow(const std::string& folder) const {
  for (const auto* group : {&denied_dirs, &denied_files}) {
    for (const std::string& p : *group)
      if (agents::pathWithin(p, folder)) return true;
  }
  return false;
}

Protection LoadProtection(const std::string& home, const std::string& work_dir, bool sandboxed) {
  Protection out;
  const agents::ProtectedPaths paths = agents::rezazaProtectedPaths(home, work_dir);
  for (const auto& p : paths.denied_dirs) addResolved(out.denied_dirs, p);
  for (const auto& p : paths.denied_files) addResolved(out.denied_files, p);
  for (const auto& p : paths.write_protected_dirs) addResolved(out.write_protected, p);
  if (sandboxed) {
    for (const auto& p : agents::sandboxWriteProtected(home, work_dir, {})) addResolved(out.sandbox_writes, p);
  }
  return out;
}

std::string FdPath(int fd) {
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
  // readlink adds no terminating NUL and cuts silently, so a full buffer may hold an incomplete
  // path and counts as unknown. Denied refuses the empty result.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  std::string out(buf, static_cast<std::size_t>(n));
  // A file removed while open reads "<path> (deleted)": no longer a path to compare.
  if (out.ends_with(" (deleted)") || !out.starts_with('/')) return {};
  return out;
}

base::Result<base::UniqueFd> OpenWorkDir(const std::string& work_dir) {
  const int fd = ::open(work_dir.empty() ? "." : work_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", work_dir, errno);
  return base::UniqueFd(fd);
}

std::string RelativeToWorkDir(const std::string& work_dir, const std::string& resolved) {
  const std::string root = base::CleanPath(work_dir);
  if (resolved == root) return ".";
  // The root "/" is itself the slash: "/etc" gives "etc", where the line below would also drop the
  // e. For "/w", "/w/a/b" gives "a/b".
  if (root == "/") return resolved.substr(1);
  return resolved.substr(root.size() + 1);
}

// Finds the file without opening its content, asks `protection` about the real path behind it, and
// only then opens it for use. When writing a file that is not there yet, the real path is built
// from its folder instead.
base::Result<OpenedFile> OpenChecked(const std::string& work_dir, std::string_view path, Access access,
                                     const Protection& protection, OpenError* error) {
  // The system calls would end the path at a NUL, so the open would not be of the checked path.
  if (path.find('\0') != std::string_view::npos) return openFailure(base::PathError("open", path, EINVAL), path, error);
  auto resolved = validateFilePath(work_dir, path);
  if (!resolved.ok()) return refuse(resolved.error().message(), error);
  auto root = OpenWorkDir(work_dir);
  if (!root.ok()) return openFailure(root.error(), path, error);
  const std::string rel = RelativeToWorkDir(work_dir, *resolved);
  const bool write = access == Access::kWrite;

  OpenedFile out;
  // O_PATH does not open the content, so a refused file is neither emptied nor, if it is a pipe,
  // waited on.
  auto found = fileops::OpenBeneath(root->get(), rel, O_PATH, *resolved);
  if (!found.ok() && write && base::HasKind(found.error(), base::kNotExistKind)) {
    // A new file: its folder is made (beneath) and checked before the file is.
    const std::size_t slash = rel.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : rel.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    auto parent = fileops::MakeFoldersBeneath(root->get(), folder, *resolved);
    if (!parent.ok()) {
      // Called for what it puts in `error`. `folder` follows `wrap`, so a path leading outside is
      // reported as a refusal and not as a failure to make folders.
      openFailure(parent.error(), path, error);
      error->folder = error->wrap;
      return base::Error(error->text);
    }
    const std::string parent_path = FdPath(parent->get());
    // The file has no real path to read yet, so it is built from the folder's. An unknown folder
    // keeps it empty, which Denied refuses; a joined name could pass as an ordinary path.
    const std::string real = parent_path.empty() ? std::string() : base::JoinPath(parent_path, leaf);
    if (protection.Denied(real, true)) {
      return refuse(protection.RefusalText(real, path), error);
    }
    // O_EXCL fails if something took the name since the lookup, a link included, so an existing
    // file is not written unchecked.
    const int fd = ::openat(parent->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return openFailure(base::PathError("open", *resolved, errno), path, error);
    out.fd.Reset(fd);
    out.real_path = real;
    out.created = true;
    return out;
  }
  if (!found.ok()) return openFailure(found.error(), path, error);

  struct stat st;
  if (::fstat(found->get(), &st) != 0) return openFailure(base::PathError("stat", *resolved, errno), path, error);
  // Without openat2 a final link is opened as the link itself: it leads somewhere unchecked.
  if (S_ISLNK(st.st_mode)) return refuse(outsideText(path), error);
  out.real_path = FdPath(found->get());
  if (protection.Denied(out.real_path, write)) return refuse(protection.RefusalText(out.real_path, path), error);
  // Folders, pipes and devices stop here, before an open that could block or act on them.
  if (!S_ISREG(st.st_mode)) {
    return openFailure(base::Error(fmt::format("{} is not a regular file", *resolved)), path, error);
  }
  // The first step that touches an existing file's content: O_TRUNC empties it only now that the
  // checks above have passed.
  auto opened = reopen(found->get(), write ? O_WRONLY | O_TRUNC : O_RDONLY);
  if (!opened.ok()) return openFailure(base::Wrap(opened.error(), *resolved), path, error);
  out.fd = std::move(*opened);
  return out;
}

// Follows the steps of OpenChecked for reading, but makes nothing and accepts other kinds of file
// as well as folders.
base::Result<OpenedFile> OpenCheckedFolder(const std::string& work_dir, std::string_view path,
                                           const Protection& protection, OpenError* error) {
  if (path.find('\0') != std::string_view::npos) return openFailure(base::PathError("open", path, EINVAL), path, error);
  auto resolved = validateFilePath(work_dir, path);
  if (!resolved.ok()) return refuse(resolved.error().message(), error);
  auto root = OpenWorkDir(work_dir);
  if (!root.ok()) return openFailure(root.error(), path, error);
  auto found = fileops::OpenBeneath(root->get(), RelativeToWorkDir(work_dir, *resolved), O_PATH, *resolved);
  if (!found.ok()) return openFailure(found.error(), path, error);
  struct stat st;
  if (::fstat(found->get(), &st) != 0) return openFailure(base::PathError("stat", *resolved, errno), path, error);
  if (S_ISLNK(st.st_mode)) return refuse(outsideText(path), error);
  OpenedFile out;
  out.real_path = FdPath(found->get());
  if (protection.Denied(out.real_path, false)) return refuse(protectedText(path), error);
  if (S_ISDIR(st.st_mode)) {
    auto dir = reopen(found->get(), O_RDONLY | O_DIRECTORY);
    if (!dir.ok()) return openFailure(base::Wrap(dir.error(), *resolved), path, error);
    out.fd = std::move(*dir);
  } else {
    // Not a folder: the O_PATH descriptor is handed on as it is. It names the file but cannot be
    // read, so the content needs an open of its own.
    out.fd = std::move(*found);
  }
  return out;
}

}  // namespace sandbox
}  // namespace rezaza::mcp
