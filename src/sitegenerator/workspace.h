// The workspace of a site project: `<sites>/<project id>` with the folders `template`,
// `design`, `implementation` and `optimized` and the file `metadata.json`. The designer works
// in `design`, the implementer in `implementation`.
//
// Threads: safe from any thread; two projects never share a folder.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/result.h"
#include "base/time_value.h"

namespace rezaza::database {
class Database;
}  // namespace rezaza::database

namespace rezaza::logging {
class Logger;
}  // namespace rezaza::logging

namespace rezaza::sitegenerator {

inline constexpr std::string_view kWorkspaceVersion = "1.0";

struct ProjectWorkspace {
  std::string ProjectID;           // "project_id"
  std::string RootPath;            // "root_path"
  std::string TemplatePath;        // "template_path"
  std::string DesignPath;          // "design_path"
  std::string ImplementationPath;  // "implementation_path"
  std::string OptimizedPath;       // "optimized_path"
  std::string MetadataPath;        // "metadata_path"

  bool operator==(const ProjectWorkspace&) const = default;
};
void to_json(base::json::Value& j, const ProjectWorkspace& w);

// True for "lp_" followed by a UUID in its 36-character lower-case form: the only ids this
// component builds paths or log files from.
bool IsValidSiteProjectID(std::string_view id);

// The text of `metadata.json` made at `created`: two-space indentation, keys in ascending
// order, "created_at" as local RFC 3339 to the second.
std::string WorkspaceMetadataText(std::string_view project_id, const base::Time& created);

class WorkspaceManager {
 public:
  // `logger` may be null (nothing is logged); `db` is kept for the workspace's owner.
  WorkspaceManager(std::string base_dir, database::Database* db, logging::Logger* logger);

  // Makes the root and its four folders (0755, parents as needed) and writes
  // `metadata.json` (0644) afresh. Errors: "invalid project ID", "failed to create root
  // directory: %w", "failed to create directory %s: %w", "failed to write metadata file: %w".
  base::Result<ProjectWorkspace> CreateWorkspace(std::string_view project_id);
  // The paths of an existing workspace; makes nothing. "invalid project ID", "workspace does
  // not exist for project %s".
  base::Result<ProjectWorkspace> GetWorkspace(std::string_view project_id) const;

  const std::string& BaseDir() const { return base_dir_; }

 private:
  ProjectWorkspace paths(std::string_view project_id) const;

  std::string base_dir_;
  database::Database* db_;
  logging::Logger* logger_;
};

}  // namespace rezaza::sitegenerator
