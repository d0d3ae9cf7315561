// The end of a site generation: the outputs of the completed steps gathered into one
// FinalArtifacts record, checked, and written as the final files `index.html`, `styles.css`,
// `script.js` and `artifacts.json` in `<site-artifacts>/<project id>`.
//
// The site's HTML comes from the implementer's "html_content" when it gives one; otherwise
// from the site the implementer built: its "generated_path" (default `.output/public`),
// resolved inside the implementer's folder and opened without following any link, whose
// files are copied into the final folder (at most kMaxBuiltSiteBytes in kMaxBuiltSiteFiles
// files; links inside are skipped) with its `index.html` as the HTML.
//
// Threads: one aggregation per project at a time (the generation's own task).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/raw_json.h"
#include "base/result.h"
#include "base/time_value.h"

namespace rezaza::sitegenerator {

class SiteGenerator;

inline constexpr std::uint64_t kMaxBuiltSiteBytes = 200ull << 20;  // 200 MiB
inline constexpr std::size_t kMaxBuiltSiteFiles = 20000;
inline constexpr int kMaxBuiltSiteDepth = 64;
// The implementer's build output inside its folder when its answer names none.
inline constexpr std::string_view kDefaultGeneratedPath = ".output/public";

struct TimelineEntry {
  std::int64_t StepNumber = 0;  // "step_number"
  std::int64_t StartTime = 0;   // "start_time": Unix seconds
  std::int64_t EndTime = 0;     // "end_time": Unix seconds
  std::int64_t DurationSec = 0; // "duration_sec"
  std::string SessionID;        // "session_id"
};

struct FinalArtifacts {
  std::string ProjectID;                                 // "project_id"
  base::Time GeneratedAt;                                // "generated_at"
  std::string HTMLContent;                               // "html_content", omitempty
  std::string CSSContent;                                // "css_content", omitempty
  std::string JSContent;                                 // "js_content", omitempty
  base::RawJson DesignSpecs;                             // "design_specs", omitted when empty
  base::RawJson ImplementationDetails;                   // "implementation_details", omitted when empty
  // "all_specialist_outputs": the parsed output of each type ("null" for none).
  std::map<std::string, base::RawJson> AllSpecialistOutputs;
  std::map<std::string, TimelineEntry> GenerationTimeline;        // "generation_timeline"

  // Not written: the built site's folder (absolute, inside the implementer's folder) whose
  // files SaveFinalArtifacts copies; empty when the HTML came from the answer.
  std::string BuiltSiteDir;
  std::string BuiltSiteBase;  // the implementer's folder it lies in
};
void to_json(base::json::Value& j, const FinalArtifacts& a);
void to_json(base::json::Value& j, const TimelineEntry& e);

class OutputAggregator {
 public:
  explicit OutputAggregator(SiteGenerator& generator) : generator_(generator) {}

  // "failed to get project: %w", "failed to get steps: %w"; a project without completed
  // steps gives an empty record. A built site that cannot be read is logged and leaves the
  // HTML empty.
  base::Result<FinalArtifacts> AggregateSpecialistOutputs(std::string_view project_id);
  // "HTML content is empty", "no specialist outputs collected"; missing roles are warnings.
  base::Status ValidateArtifacts(const FinalArtifacts& artifacts);
  // Returns the final folder. "invalid project ID", "failed to create project directory: %w",
  // "failed to copy built site: %w", "failed to marshal artifacts: %w", "failed to save
  // artifacts metadata: %w"; a failed write of one content file is logged only.
  base::Result<std::string> SaveFinalArtifacts(std::string_view project_id, const FinalArtifacts& artifacts);

 private:
  void takeBuiltSite(std::string_view project_id, const std::string& generated_path, FinalArtifacts& artifacts);

  SiteGenerator& generator_;
};

// Copies the regular files and folders below the open folder `src` into `dst` (made 0755,
// files 0644), following no link (links are skipped), within the bounds above.
// "built site exceeds %d files", "built site exceeds %d bytes", "built site nests deeper than
// %d folders", and the system errors.
base::Status CopyBuiltSite(int src, const std::string& dst);

}  // namespace rezaza::sitegenerator
