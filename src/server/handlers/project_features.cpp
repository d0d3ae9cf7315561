// The feature routes of the projects API: Markdown notes kept as files in the project's
// `.claude/features` folder. Every step below the project folder opens the next element
// relative to the last without following a symbolic link, so a link planted inside the
// project (at `.claude`, at `features` or at a note) cannot send a read, write or delete
// outside the folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fd_io.h"
#include "base/files.h"
#include "base/json_codec.h"
#include "base/os_error.h"
#include "base/try.h"
#include "base/unique_fd.h"
#include "database/project.h"
#include "database/repository.h"
#include "fileops/open_below.h"
#include "server/handlers/project_handler.h"
#include "server/handlers/replies.h"

namespace rezaza::server::handlers {
namespace {

using Json = base::json::Value;

// The last path element of the route's name; none when it is empty, "." or "..".
std::optional<std::string> featureName(std::string_view raw) {
  // Works on the text after the last slash, so the file name built from it is a single path
  // element: "docs/plan" gives "plan", a name without a slash is taken whole, and "docs/" leaves
  // nothing and is refused. The openat and unlinkat calls below depend on this, because O_NOFOLLOW
  // guards only the last element of a path.
  auto slash = raw.rfind('/');
  std::string name(slash == std::string_view::npos ? raw : raw.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// The project's feature folder, opened link-free below the project folder.
base::Result<base::UniqueFd> openFeatureFolder(const std::string& project_path, bool create) {
  // The project path itself is opened the ordinary way, so links in it are followed; the link-free
  // rule starts below this descriptor. O_DIRECTORY makes a plain file at that path fail here.
  int root = ::open(project_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return base::PathError("open", project_path, errno);
  base::UniqueFd root_fd(root);
  // root_fd closes when this function returns, after the walk has used it, so the caller is left
  // owning just the feature folder. Save is the one caller that asks for missing folders to be
  // created; the others get an error they can test with isNotExist.
  return fileops::OpenFolderBelow(root_fd.get(), ".claude/features", base::JoinPath(project_path, ".claude/features"),
                                  create ? fileops::MissingFolders::kCreate : fileops::MissingFolders::kFail);
}

bool isNotExist(const base::Error& err) { return base::IsNotExist(err); }

struct SaveBody {
  static constexpr std::string_view kJsonTypeName = "handlers.SaveBody";
  std::string content;
};
void DecodeJson(base::json::ObjectDecoder& d, SaveBody& b) { d.Field("content", b.content); }

}  // namespace

// Answers with the note names alone, without the ".md" suffix, which is the form the other feature
// routes take and turn back into a file name.
base::Status ProjectHandler::HandleListFeatures(platform::http::Ctx& c) {
  auto project = repo_.GetProject(c.Param("id"));
  if (!project) return ReplyError(c, 404, "Project not found");
  auto folder = openFeatureFolder(project->Path, false);
  if (!folder) {
    // A project without a feature folder has no notes yet, which is an empty list and not an
    // error.
    if (isNotExist(folder.error())) return ReplyJSON(c, 200, Json{{"features", Json::array()}});
    return ReplyError(c, 500, folder.error().message());
  }
  // On success the DIR stream owns the descriptor and closedir closes it, so the UniqueFd has to
  // give it up here or it would be closed twice.
  DIR* dir = ::fdopendir(folder->Release());
  if (dir == nullptr) return ReplyError(c, 500, base::SyscallError("fdopendir", errno).message());
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    // This view points into the readdir entry, which the next readdir may overwrite; names that
    // are kept are copied into the vector below.
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !name.ends_with(".md")) continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report an entry's type, so it is looked up here. A link is judged
    // as itself, not by its target, and a failed lookup counts as not a folder, so the name stays
    // in the list.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    // Cuts the three characters of ".md": "plan.md" has 7, so the first 4 remain.
    if (!is_dir) names.emplace_back(name.substr(0, name.size() - 3));
  }
  ::closedir(dir);
  // readdir gives no fixed order. Sorting compares bytes, so "Zeta" comes before "alpha".
  std::sort(names.begin(), names.end());
  Json list = Json::array();
  for (const auto& n : names) list.push_back(Json{{"name", n}});
  return ReplyJSON(c, 200, Json{{"features", list}});
}

base::Status ProjectHandler::HandleGetFeature(platform::http::Ctx& c) {
  auto name = featureName(c.Param("name"));
  if (!name) return ReplyError(c, 400, "invalid feature name");
  auto project = repo_.GetProject(c.Param("id"));
  if (!project) return ReplyError(c, 404, "Project not found");
  auto folder = openFeatureFolder(project->Path, false);
  if (!folder) {
    if (isNotExist(folder.error())) return ReplyError(c, 404, "Feature not found");
    return ReplyError(c, 500, folder.error().message());
  }
  const std::string file = *name + ".md";
  // The full path serves error messages; the open below goes through the folder descriptor and the
  // bare file name.
  const std::string shown = base::JoinPath(base::JoinPath(project->Path, ".claude/features"), file);
  // With O_NOFOLLOW a link in the note's place fails to open, and as that is not ENOENT it is
  // answered with 500 instead of 404.
  int fd = ::openat(folder->get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return ReplyError(c, 404, "Feature not found");
    return ReplyError(c, 500, base::PathError("open", shown, err).message());
  }
  base::UniqueFd file_fd(fd);
  auto content = base::ReadFd(file_fd.get(), shown);
  if (!content) return ReplyError(c, 500, content.error().message());
  return ReplyJSON(c, 200, Json{{"name", *name}, {"content", *content}});
}

// Creates the note or replaces its whole content. The name and body are checked before the project
// lookup and before any folder is created, so a malformed request leaves nothing on disk.
base::Status ProjectHandler::HandleSaveFeature(platform::http::Ctx& c) {
  auto name = featureName(c.Param("name"));
  if (!name) return ReplyError(c, 400, "invalid feature name");
  auto body = base::json::DecodeText<SaveBody>(c.Body());
  if (!body) return ReplyError(c, 400, "Invalid request body");
  auto project = repo_.GetProject(c.Param("id"));
  if (!project) return ReplyError(c, 404, "Project not found");
  auto folder = openFeatureFolder(project->Path, true);
  if (!folder) return ReplyError(c, 500, folder.error().message());
  const std::string file = *name + ".md";
  const std::string shown = base::JoinPath(base::JoinPath(project->Path, ".claude/features"), file);
  // O_TRUNC drops the old text, so a shorter note keeps no tail of the longer one. The mode counts
  // only when the file is created, and the umask still applies to it.
  int fd = ::openat(folder->get(), file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return ReplyError(c, 500, base::PathError("open", shown, errno).message());
  base::UniqueFd file_fd(fd);
  if (auto st = base::WriteAllNoSigpipe(file_fd.get(), body->content, shown); !st) return ReplyError(c, 500, st.error().message());
  return ReplyJSON(c, 200, Json{{"name", *name}, {"content", body->content}});
}

base::Status ProjectHandler::HandleDeleteFeature(platform::http::Ctx& c) {
  auto name = featureName(c.Param("name"));
  if (!name) return ReplyError(c, 400, "invalid feature name");
  auto project = repo_.GetProject(c.Param("id"));
  if (!project) return ReplyError(c, 404, "Project not found");
  auto folder = openFeatureFolder(project->Path, false);
  if (!folder) {
    if (isNotExist(folder.error())) return ReplyError(c, 404, "Feature not found");
    return ReplyError(c, 500, folder.error().message());
  }
  const std::string file = *name + ".md";
  // With flags 0 this removes a file or a link itself, never the link's target, and it fails on a
  // directory.
  if (::unlinkat(folder->get(), file.c_str(), 0) != 0) {
    // Kept at once, since building the path and the reply below may change errno.
    int err = errno;
    if (err == ENOENT) return ReplyError(c, 404, "Feature not found");
    const std::string shown = base::JoinPath(base::JoinPath(project->Path, ".claude/features"), file);
    return ReplyError(c, 500, base::PathError("remove", shown, err).message());
  }
  return ReplyJSON(c, 200, Json{{"message", "Feature deleted"}});
}

}  // namespace rezaza::server::handlers
