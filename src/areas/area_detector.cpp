/*
 * Turns a project's folder tree into proposed areas, and those into records for the user to
 * confirm. Detection answers from the cache when it can; otherwise it walks the tree, and each
 * folder that passes the depth and name checks goes to the rules in area_rules.h, which supply the
 * texts, patterns and confidence. The project type and the README are looked up on first need and
 * kept in plain members, so one detector must not be shared between threads without a lock. A
 * finished scan is stored in the cache, a failed one is not.
 */
#include "areas/area_detector.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/time_value.h"
#include "base/uuid.h"
#include "areas/ai_evaluator.h"
#include "areas/area_rules.h"
#include "areas/detection_cache.h"

namespace rezaza::database::areas {
namespace {

struct TypeMarkers {
  std::array<std::string_view, 3> markers;
  std::string_view type;
};

// The first row with a marker present wins, so order matters: a Nuxt project normally has a
// package.json too, and would be called "node" if that row came first. Rows with fewer than three
// markers are padded with empty views.
constexpr std::array<TypeMarkers, 6> kTypeMarkers = {{
    {{"go.mod"}, "go"},
    {{"nuxt.config.ts", "nuxt.config.js"}, "nuxt"},
    {{"package.json"}, "node"},
    {{"pyproject.toml", "requirements.txt", "setup.py"}, "python"},
    {{"Cargo.toml"}, "rust"},
    {{"pom.xml"}, "java"},
}};

// Uses lstat, so a marker that is a symbolic link counts even when its target is gone.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

AreaDetector::AreaDetector(std::string project_path, int max_depth, std::shared_ptr<DetectionCache> cache,
                           bool include_hints)
    : project_path_(std::move(project_path)),
      max_depth_(max_depth),
      cache_(std::move(cache)),
      include_hints_(include_hints) {}

// Defined here because the header only forward-declares AIContextGenerator, and destroying the
// unique_ptr needs the complete type from ai_evaluator.h.
AreaDetector::~AreaDetector() = default;

base::Status AreaDetector::EnableAIEnrichment(const std::string& api_key, const std::string& model) {
  if (api_key.empty()) return base::Error("API key is required for AI enrichment");
  // A project without a README is no error here; the generator then gets an empty text.
  auto readme = ReadREADME();
  if (project_type_.empty()) DetectProjectType();
  context_generator_ =
      NewAIContextGenerator(api_key, model, readme ? *readme : std::string(), project_type_);
  ai_enabled_ = true;
  return base::OkStatus();
}

std::string AreaDetector::DetectProjectType() {
  if (!project_type_.empty()) return project_type_;
  for (const auto& row : kTypeMarkers) {
    for (std::string_view marker : row.markers) {
      // Skips the padding: joined to the project path, an empty marker would test the folder
      // itself.
      if (marker.empty()) continue;
      if (exists(base::JoinPath(project_path_, marker))) {
        project_type_ = std::string(row.type);
        return project_type_;
      }
    }
  }
  return "generic";
}

base::Result<std::string> AreaDetector::ReadREADME() {
  // Empty means "not read yet", so an empty README is read again on each call. A candidate that
  // cannot be read falls through to the next name.
  if (!readme_content_.empty()) return readme_content_;
  for (std::string_view name : {"README.md", "README.txt", "README"}) {
    auto text = base::ReadFile(base::JoinPath(project_path_, name));
    if (text) {
      readme_content_ = std::move(*text);
      return readme_content_;
    }
  }
  return base::Error("no README file found");
}

base::Result<std::vector<DetectedArea>> AreaDetector::DetectAreas() {
  // The key is the path exactly as given to the constructor, not the cleaned one. A hit returns
  // before the folder is checked, so it can outlive the folder itself.
  if (cache_) {
    if (auto entry = cache_->Get(project_path_)) return entry->DetectedAreas;
  }

  struct stat st;
  // stat, unlike lstat, follows links, so the project path itself may be a symbolic link to a
  // folder.
  if (::stat(project_path_.c_str(), &st) != 0)
    return base::Wrap(base::PathError("stat", project_path_, errno), "failed to access project path");
  if (!S_ISDIR(st.st_mode)) return base::Error(fmt::format("project path is not a directory: {}", project_path_));

  std::vector<DetectedArea> found;
  const std::string root = base::CleanPath(project_path_);
  // Walk joins names with JoinPath below the clean root, so what follows the root and its
  // "/" is the folder's relative path.
  const std::size_t prefix = root == "." ? 0 : root == "/" ? 1 : root.size() + 1;
  auto walked = base::Walk(root, [&](const base::WalkEntry& entry,
                                     const base::Error* err) -> base::Result<base::WalkAction> {
    if (err != nullptr) {
      // Only an error at the root ends the scan, since nothing could be found below it.
      if (entry.path == root) return *err;
      return base::WalkAction::kSkipDir;  // an unreadable folder is passed over
    }
    if (!entry.is_dir() || entry.path == root) return base::WalkAction::kContinue;
    // With root "/srv/app" the prefix is 9, so "/srv/app/web/ui" gives "web/ui". The min keeps
    // substr from throwing on a path shorter than the prefix.
    std::string rel = entry.path.substr(std::min(prefix, entry.path.size()));
    auto segments = static_cast<int>(1 + std::count(rel.begin(), rel.end(), '/'));
    // "web/ui" has 2 segments and passes a max_depth of 2; "web/ui/forms" has 3, and its whole
    // subtree is skipped. The name is compared in its case on disk.
    if (segments > max_depth_ || isSkippedFolderName(entry.name)) return base::WalkAction::kSkipDir;
    // The walk goes on below a match, so "server" and "server/api" each give an area.
    if (auto area = examineFolder(entry.name, rel)) found.push_back(std::move(*area));
    return base::WalkAction::kContinue;
  });
  if (!walked) return base::Wrap(walked.error(), "failed to scan project");

  if (cache_) {
    DetectionCacheEntry entry;
    // A copy, because the entry is moved into the cache while `found` is still to be returned.
    entry.DetectedAreas = found;
    entry.ProjectType = project_type_;
    if (include_hints_) {
      for (const auto& area : found)
        entry.Hints[area.Name] = DetectionHint{.Reason = hintReason(area.SubdomainType, area.RelativePath),
                                               .Confidence = area.Confidence,
                                               .MatchedPattern = area.SubdomainType};
    }
    cache_->Set(project_path_, std::move(entry));
  }
  return found;
}

std::optional<DetectedArea> AreaDetector::examineFolder(const std::string& name, const std::string& rel_path) {
  const std::string lower_name = toLowerAscii(name);
  const std::string lower_path = toLowerAscii(rel_path);
  const AreaRule* rule = matchAreaRule(lower_name, lower_path);
  if (rule == nullptr) return std::nullopt;

  DetectedArea area;
  // The kind is worked out apart from the rule, and the two may differ: "docs/config" takes the
  // Documentation rule but the kind "config".
  area.SubdomainType = areaKind(lower_name, lower_path);
  area.DetectedType = DetectProjectType();
  area.ContextPrompt = contextPrompt(area.DetectedType, area.SubdomainType, rule->name, rel_path);
  area.FilePatterns = filePatterns(area.DetectedType, area.SubdomainType, rel_path);
  area.Confidence = areaConfidence(lower_name, lower_path);
  area.Name = fmt::format("{} ({})", rule->name, name);
  area.RelativePath = rel_path;
  area.Icon = std::string(rule->icon);
  area.Color = std::string(rule->color);
  area.Description = std::string(rule->description);
  return area;
}

std::vector<ProjectArea> AreaDetector::ConvertToProjectAreas(const std::string& project_id,
                                                             const std::vector<DetectedArea>& areas) const {
  std::vector<ProjectArea> out;
  out.reserve(areas.size());
  for (const auto& area : areas) {
    // One clock reading serves both timestamps, so a new record has them equal.
    const base::Time now = base::Time::Now();
    ProjectArea pa;
    pa.ID = base::NewUUID();
    pa.ProjectID = project_id;
    pa.Name = area.Name;
    pa.RelativePath = area.RelativePath;
    pa.Icon = area.Icon;
    pa.Color = area.Color;
    pa.Description = area.Description;
    pa.ContextPrompt = area.ContextPrompt;
    // Without patterns, or if they cannot be serialised, IncludePatterns keeps its default.
    if (!area.FilePatterns.empty()) {
      auto text = base::json::Marshal(base::json::Value(area.FilePatterns));
      if (text) pa.IncludePatterns = std::move(*text);
    }
    pa.CreatedAt = now;
    pa.UpdatedAt = now;
    out.push_back(std::move(pa));
  }
  return out;
}

}  // namespace rezaza::database::areas
