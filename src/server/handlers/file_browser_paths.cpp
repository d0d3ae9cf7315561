// Path containment of the project file browser and the tables keyed by file name.
//
// A checked path is never opened again by name: the check resolves every link once, and the
// open then walks the resolved path below the opened real root with O_NOFOLLOW, so a link an
// agent swaps in between check and open is refused instead of followed.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "base/files.h"
#include "base/os_error.h"
#include "fileops/open_below.h"
#include "server/handlers/file_browser_internal.h"

namespace rezaza::server::handlers::filebrowser {

namespace {

// Shared maker of the refusals from the path checks: the kind lets a caller tell them from open
// and stat failures, and the text is the message.
base::Error containment(std::string_view text) { return base::Error::OfKind(kContainmentKind, std::string(text)); }

// Go's filepath.Dir and Base of a cleaned absolute path.
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
// For "/" this gives an empty name, but evalSymlinksAllowMissing stops at the root before asking
// for it, because there parentOf returns its own argument.
std::string lastElement(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// With a null buffer, realpath allocates the result with malloc, hence the free deleter. errno is
// read right after the failure, since the callers use it to tell a missing file from other errors.
base::Result<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return base::PathError("lstat", path, errno);
  return std::string(resolved.get());
}

}  // namespace

bool isSkippedDirName(std::string_view name) { return name == ".git" || name == "node_modules"; }

// The last dot of the last element counts: "a/B.TAR.GZ" gives ".gz", "conf.d/Makefile" gives ""
// and ".gitignore" gives ".gitignore". The unsigned char parameter matters because tolower is
// undefined for negative values, which bytes above 127 can be as plain char.
std::string lowerExtension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(last.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

std::string detectLanguage(std::string_view path) {
  struct Row {
    std::string_view ext, language;
  };
  // ".rb" is ours: it leads Ruby files to the Ruby definition patterns.
  static constexpr std::array<Row, 16> kLanguages = {{
      {".go", "go"},     {".vue", "vue"},       {".ts", "typescript"}, {".js", "javascript"},
      {".json", "json"}, {".md", "markdown"},   {".css", "css"},       {".html", "html"},
      {".py", "python"}, {".rs", "rust"},       {".yaml", "yaml"},     {".yml", "yaml"},
      {".toml", "toml"}, {".sh", "bash"},       {".sql", "sql"},       {".rb", "ruby"},
  }};
  const std::string ext = lowerExtension(path);
  for (const Row& r : kLanguages) {
    // The whole extension must match: ".tsx" has no row and gives "text". symbolPatterns has no
    // entry for "text", so such a file is no candidate for findSymbol.
    if (r.ext == ext) return std::string(r.language);
  }
  return "text";
}

bool isBinaryContent(std::string_view bytes) {
  return bytes.substr(0, std::min<std::size_t>(bytes.size(), 512)).find('\0') != std::string_view::npos;
}

bool pathWithin(std::string_view base, std::string_view target) {
  const std::string b = base::CleanPath(base), t = base::CleanPath(target);
  if (b == t) return true;
  if (b.starts_with('/') != t.starts_with('/')) return false;
  if (b == "/") return true;
  if (b == ".") return t != ".." && !t.starts_with("../");
  // A shared prefix is not enough; the next byte must be a slash. With base "/srv/app",
  // "/srv/app/x" is inside while "/srv/app2" is not.
  return t.size() > b.size() && t.starts_with(b) && t[b.size()] == '/';
}

base::Result<std::string> evalSymlinksAllowMissing(std::string_view path) {
  std::string current = base::CleanPath(path);
  std::vector<std::string> missing;  // innermost last
  while (true) {
    auto resolved = realPath(current);
    if (resolved) {
      std::string out = std::move(*resolved);
      // The names were collected from the end of the path upwards, so they are appended in
      // reverse. If "/p/a" links to "/q" and "/p/a/new/x.txt" is missing, missing holds "x.txt",
      // "new" and the result is "/q/new/x.txt".
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = base::JoinPath(out, *it);
      return out;
    }
    // A link whose target is gone also counts as missing here and keeps its own name.
    // openBelowRealRoot meets that link later and sorts it out.
    if (!base::IsNotExist(resolved.error())) return resolved.error();
    const std::string parent = parentOf(current);
    // "/" and "." are their own parents, so the climb ends here.
    if (parent == current) return resolved.error();
    missing.push_back(lastElement(current));
    current = parent;
  }
}

base::Result<ResolvedPath> resolveProjectPath(std::string_view root_in, std::string_view requested) {
  std::string root(root_in);
  if (!root.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return containment("invalid project root");
    root = base::JoinPath(cwd, root);
  }
  root = base::CleanPath(root);
  // A path the system cannot name (a NUL would cut it short) is no path.
  if (requested.find('\0') != std::string_view::npos || requested.size() >= PATH_MAX) {
    return containment("invalid path");
  }
  ResolvedPath out;
  out.path = base::JoinPath(root, base::CleanPath(requested));
  // First check, on the text alone: "../x" under "/srv/app" becomes "/srv/x" and is refused before
  // the file system is asked about it.
  if (!pathWithin(root, out.path)) return containment("path outside project root");
  auto real_root = realPath(root);
  if (!real_root) return containment("invalid project root");
  out.real_root = std::move(*real_root);
  auto real = evalSymlinksAllowMissing(out.path);
  if (!real) return containment("invalid path");
  // Second check, with links resolved: "docs" passes the first one, but if it links to "/etc" it
  // is refused here. Both sides must be resolved, or a project reached through a link would seem
  // to lie outside itself.
  if (!pathWithin(out.real_root, *real)) return containment("path outside project root");
  // Drops the root and its slash: "/srv/app/src/a.go" under "/srv/app" loses 9 bytes and leaves
  // "src/a.go". The root "/" already ends in its slash, so there one byte goes.
  if (*real != out.real_root) out.rel = real->substr(out.real_root == "/" ? 1 : out.real_root.size() + 1);
  return out;
}

base::Result<base::UniqueFd> openBelowRealRoot(const std::string& real_root, std::string_view rel, bool folder) {
  int root_fd = ::open(real_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) {
    // The root was resolved earlier, so a link or a non-folder in its place means it was swapped
    // since. With O_DIRECTORY a link may be reported as ENOTDIR instead of ELOOP, so both count.
    if (errno == ELOOP || errno == ENOTDIR) return containment("path outside project root");
    return base::PathError("open", real_root, errno);
  }
  base::UniqueFd root_owner(root_fd);
  const std::string shown = base::JoinPath(real_root, rel);
  auto fd = folder ? fileops::OpenFolderBelow(root_fd, rel, shown)
                   : fileops::OpenBelow(root_fd, rel, O_RDONLY | O_NONBLOCK, shown);
  if (!fd && base::HasKind(fd.error(), fileops::kLinkInPathKind)) {
    // A link that leads nowhere names a missing file, as a stat through it would say.
    if (auto through = realPath(shown); !through && base::IsNotExist(through.error())) return through.error();
    return containment("path outside project root");
  }
  return fd;
}

base::Result<OpenedPath> openProjectPath(std::string_view root, std::string_view requested) {
  auto resolved = resolveProjectPath(root, requested);
  if (!resolved) return resolved.error();
  auto fd = openBelowRealRoot(resolved->real_root, resolved->rel, /*folder=*/false);
  if (!fd) return fd.error();
  OpenedPath out{.where = std::move(*resolved), .fd = std::move(*fd)};
  // Asking the descriptor rather than the path ties size and type to the file that was opened,
  // even if the name now leads elsewhere.
  if (::fstat(out.fd.get(), &out.st) != 0) return base::PathError("stat", out.where.path, errno);
  return out;
}

}  // namespace rezaza::server::handlers::filebrowser
