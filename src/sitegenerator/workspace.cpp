#include "sitegenerator/workspace.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/json_codec.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "logging/logger.h"

namespace rezaza::sitegenerator {

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr std::string_view kIDPrefix = "lp_";
constexpr std::size_t kUUIDTextLength = 36;

}  // namespace

void to_json(base::json::Value& j, const ProjectWorkspace& w) {
  j = base::json::Value::object();
  base::json::Put(j, "project_id", w.ProjectID);
  base::json::Put(j, "root_path", w.RootPath);
  base::json::Put(j, "template_path", w.TemplatePath);
  base::json::Put(j, "design_path", w.DesignPath);
  base::json::Put(j, "implementation_path", w.ImplementationPath);
  base::json::Put(j, "optimized_path", w.OptimizedPath);
  base::json::Put(j, "metadata_path", w.MetadataPath);
}

bool IsValidSiteProjectID(std::string_view id) {
  if (!id.starts_with(kIDPrefix)) return false;
  const std::string_view uuid = id.substr(kIDPrefix.size());
  if (uuid.size() != kUUIDTextLength) return false;
  // Only the canonical lower-case form: the id names a folder and a log file.
  auto parsed = base::ParseUUID(uuid);
  return parsed.ok() && *parsed == uuid;
}

std::string WorkspaceMetadataText(std::string_view project_id, const base::Time& created) {
  // Members added in ascending key order, as the file is documented.
  base::json::Value meta = base::json::Value::object();
  meta["created_at"] = base::FormatRFC3339(created.Local());
  meta["project_id"] = std::string(project_id);
  meta["workspace_version"] = std::string(kWorkspaceVersion);
  return base::json::Dump(meta, {.indent = "  "});
}

WorkspaceManager::WorkspaceManager(std::string base_dir, database::Database* db, logging::Logger* logger)
    : base_dir_(std::move(base_dir)), db_(db), logger_(logger) {}

ProjectWorkspace WorkspaceManager::paths(std::string_view project_id) const {
  const std::string root = base::JoinPath(base_dir_, project_id);
  return ProjectWorkspace{
      .ProjectID = std::string(project_id),
      .RootPath = root,
      .TemplatePath = base::JoinPath(root, "template"),
      .DesignPath = base::JoinPath(root, "design"),
      .ImplementationPath = base::JoinPath(root, "implementation"),
      .OptimizedPath = base::JoinPath(root, "optimized"),
      .MetadataPath = base::JoinPath(root, "metadata.json"),
  };
}

base::Result<ProjectWorkspace> WorkspaceManager::CreateWorkspace(std::string_view project_id) {
  if (!IsValidSiteProjectID(project_id)) return base::Error("invalid project ID");
  if (logger_) logger_->Info("Creating workspace for project {}", project_id);
  ProjectWorkspace w = paths(project_id);
  if (auto st = base::MkdirAll(w.RootPath, kFolderMode); !st) {
    return base::Wrap(st.error(), "failed to create root directory");
  }
  for (const std::string* dir : {&w.TemplatePath, &w.DesignPath, &w.ImplementationPath, &w.OptimizedPath}) {
    if (auto st = base::MkdirAll(*dir, kFolderMode); !st) {
      return base::Wrap(st.error(), fmt::format("failed to create directory {}", *dir));
    }
  }
  if (auto st = base::WriteFileAtomic(w.MetadataPath, WorkspaceMetadataText(project_id, base::Time::Now()), kFileMode);
      !st) {
    return base::Wrap(st.error(), "failed to write metadata file");
  }
  if (logger_) logger_->Info("Workspace created at {}", w.RootPath);
  return w;
}

base::Result<ProjectWorkspace> WorkspaceManager::GetWorkspace(std::string_view project_id) const {
  if (!IsValidSiteProjectID(project_id)) return base::Error("invalid project ID");
  ProjectWorkspace w = paths(project_id);
  struct stat st {};
  // Only a root that is certainly missing counts as missing.
  if (::stat(w.RootPath.c_str(), &st) != 0 && errno == ENOENT) {
    return base::Errorf("workspace does not exist for project {}", project_id);
  }
  return w;
}

}  // namespace rezaza::sitegenerator
