// Two small model-backed helpers over the Claude Code CLI's one-shot query: `AIEvaluator`
// reviews the areas detection proposed and returns a shorter, re-weighed list;
// `AIContextGenerator` writes the context prompt of one area. Each call runs its own CLI
// child under a 30 s deadline below the caller's context; an API key reaches that child only,
// through its environment, never the program's own. Neither stores anything. Safe to use
// from several threads at once (calls share nothing).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "areas/area_detector.h"

namespace rezaza::database::areas {

// Deadline of one evaluation or generation, below the caller's context.
inline constexpr std::chrono::seconds kAICallTimeout{30};
// The most answer text collected from the model; a longer answer is cut here (so an
// evaluation answer that long is unreadable and leaves the areas as they were).
inline constexpr std::size_t kMaxAIAnswerBytes = 256 * 1024;
// The README bytes put into a context prompt before "...".
inline constexpr std::size_t kReadmePreviewBytes = 500;

class AIEvaluator {
 public:
  AIEvaluator(std::string api_key, std::string model, std::string readme, std::string project_type);

  // The areas kept, in the answer's order and with its confidences. Never fails: a query
  // that cannot start, an empty or unreadable answer give back `areas` unchanged.
  base::Result<std::vector<DetectedArea>> EvaluateDetectionQuality(const base::ContextPtr& ctx,
                                                                   const std::vector<DetectedArea>& areas) const;

  // The CLI the query starts ("" finds `claude` as the driver does); a seam for tests.
  void SetCLIPathForTesting(std::string path) { cli_path_ = std::move(path); }

 private:
  std::string api_key_;
  std::string model_;
  std::string readme_content_;
  std::string project_type_;
  std::string cli_path_;
};

class AIContextGenerator {
 public:
  AIContextGenerator(std::string api_key, std::string model, std::string readme, std::string project_type);

  // The trimmed answer. Errors: "failed to generate context: ..." when the query cannot
  // start, "no response from Claude" when no text came back.
  base::Result<std::string> GenerateContextPrompt(const base::ContextPtr& ctx, const std::string& area_name,
                                                  const std::string& area_type, const std::string& rel_path,
                                                  const std::string& description) const;

  void SetCLIPathForTesting(std::string path) { cli_path_ = std::move(path); }

 private:
  std::string api_key_;
  std::string model_;
  std::string readme_content_;
  std::string project_type_;
  std::string cli_path_;
};

// Both take the key from the argument, else $ANTHROPIC_API_KEY, else $CLAUDE_API_KEY (it
// may end empty), and the model from the argument, else "haiku".
std::unique_ptr<AIEvaluator> NewAIEvaluator(const std::string& api_key, const std::string& model,
                                            const std::string& readme, const std::string& project_type);
std::unique_ptr<AIContextGenerator> NewAIContextGenerator(const std::string& api_key, const std::string& model,
                                                          const std::string& readme,
                                                          const std::string& project_type);

// The evaluator's answer applied to `areas` (exposed for tests): the areas whose names
// contain a `remove` entry dropped, `confidence_adjustments` applied to copies, then the
// order of `keep` when it matches anything. An unreadable answer gives an error.
base::Result<std::vector<DetectedArea>> applyEvaluation(const std::string& answer,
                                                        const std::vector<DetectedArea>& areas);

}  // namespace rezaza::database::areas
