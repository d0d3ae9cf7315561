// Project areas (src/areas): area detection from a project's folder and the model-backed
// evaluation and context of areas; nothing is stored here.
//
// Project-area detection: proposes the areas of a project (frontend, backend, database,
// tests, docs, ...) from its folder alone, without any model. It names the project's type
// from marker files, walks the folder tree a few levels deep (never following a symbolic
// link, never entering dependency or build folders) and turns each folder that matches a
// fixed area rule into a `DetectedArea`. `ConvertToProjectAreas` makes `ProjectArea`
// records for the user to confirm; nothing is stored here. The AI review of the result
// lives in ai_evaluator.h.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "database/project.h"

namespace rezaza::database::areas {

class AIContextGenerator;
class DetectionCache;

// One proposed area.
struct DetectedArea {
  std::string Name;          // the rule's name and the folder's own name: "Backend (server)"
  std::string RelativePath;  // below the project folder, "/"-separated, in the case on disk
  std::string Icon;
  std::string Color;
  std::string Description;
  std::string ContextPrompt;
  std::vector<std::string> FilePatterns;  // glob patterns of the area's files
  double Confidence = 0;                  // 0 to 1
  std::string DetectedType;               // the project type
  std::string SubdomainType;              // the area kind: "agents", "backend", "docs", ...

  bool operator==(const DetectedArea&) const = default;
};

// Detection works per request: a detector belongs to its caller and takes no lock. It
// remembers the project type (once found) and the README (once read) for its lifetime.
class AreaDetector {
 public:
  // `max_depth` is the deepest folder level examined, in path segments below the project
  // folder. `cache` may be null; `include_hints` stores a hint per area in cached entries.
  AreaDetector(std::string project_path, int max_depth, std::shared_ptr<DetectionCache> cache = nullptr,
               bool include_hints = false);
  ~AreaDetector();
  AreaDetector(const AreaDetector&) = delete;
  AreaDetector& operator=(const AreaDetector&) = delete;

  // Prepares the context generator with `api_key` (required: "API key is required for AI
  // enrichment") and `model` ("" for the default) and marks AI enrichment on; the caller
  // then runs the AI evaluator over the detected areas.
  base::Status EnableAIEnrichment(const std::string& api_key, const std::string& model);
  bool AIEnabled() const { return ai_enabled_; }

  // "go", "nuxt", "node", "python", "rust", "java" from marker files in the project folder,
  // else "generic" (which is not remembered, so a later call looks again).
  std::string DetectProjectType();

  // README.md, README.txt or README of the project folder, whole; "no README file found".
  base::Result<std::string> ReadREADME();

  // The areas of the tree in walk order (depth-first, names in byte order). Errors: "failed
  // to access project path: ...", "project path is not a directory: <path>", "failed to
  // scan project: ...". Unreadable folders inside the tree are passed over.
  base::Result<std::vector<DetectedArea>> DetectAreas();

  // One new `ProjectArea` per area, same order, each with a fresh id and the same time.
  std::vector<ProjectArea> ConvertToProjectAreas(const std::string& project_id,
                                                 const std::vector<DetectedArea>& areas) const;

 private:
  std::optional<DetectedArea> examineFolder(const std::string& name, const std::string& rel_path);

  const std::string project_path_;
  const int max_depth_;
  const std::shared_ptr<DetectionCache> cache_;
  const bool include_hints_;
  std::string project_type_;
  std::string readme_content_;
  std::unique_ptr<AIContextGenerator> context_generator_;
  bool ai_enabled_ = false;
};

}  // namespace rezaza::database::areas
