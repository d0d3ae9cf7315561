/*
 * Puts two kinds of question to Claude: which detected project areas to keep, and what short
 * guidance suits one area. Both build a prompt, send it through askOnce and get back trimmed text.
 * An evaluation is then decoded and applied to the area list, whereas a context prompt is returned
 * as it came. They differ on failure: the evaluator falls back to the list it was given, the
 * generator returns an error. The factory functions at the end fill in a missing key or model
 * before construction.
 */
#include "areas/ai_evaluator.h"

#include <cstdlib>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/json_codec.h"
#include "base/try.h"
#include "sdk/claude/one_shot_query.h"
#include "sdk/claude/types/content_blocks.h"
#include "sdk/claude/types/messages.h"
#include "sdk/claude/types/options.h"

namespace rezaza::database::areas {
namespace {

namespace claude = sdk::claude;

// The decoded form of the answer that evaluationPrompt asks for. applyEvaluation acts on keep,
// remove and confidence_adjustments.
struct EvaluationAnswer {
  static constexpr std::string_view kJsonTypeName = "areas.EvaluationAnswer";
  std::vector<std::string> keep;
  std::vector<std::string> remove;
  std::map<std::string, std::string> merge_suggestions;
  std::map<std::string, double> confidence_adjustments;
  std::string notes;
};

// These keys must match the ones spelled out in evaluationPrompt; renaming one on one side only
// would separate the request from the decoder.
void DecodeJson(base::json::ObjectDecoder& d, EvaluationAnswer& a) {
  d.Field("keep", a.keep)
      .Field("remove", a.remove)
      .Field("merge_suggestions", a.merge_suggestions)
      .Field("confidence_adjustments", a.confidence_adjustments)
      .Field("notes", a.notes);
}

// A given key wins, then the two variables in the order listed. A variable that is set but empty
// is skipped, and "" means no key was found, in which case askOnce sets none for the child.
std::string keyOrEnv(const std::string& given) {
  if (!given.empty()) return given;
  for (const char* name : {"ANTHROPIC_API_KEY", "CLAUDE_API_KEY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// Changes ASCII letters only and ignores the locale; other bytes, including those of multi-byte
// UTF-8 characters, pass through untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Text of nothing but white space becomes "", which both callers of askOnce treat as no answer.
std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// Runs one query and joins the text blocks of its assistant messages. The key goes into the
// child's environment only. Fails only when the query cannot start.
base::Result<std::string> askOnce(const base::ContextPtr& parent, const std::string& prompt,
                                  const std::string& model, const std::string& api_key,
                                  const std::string& cli_path) {
  auto options = claude::types::NewClaudeAgentOptions();
  options->WithModel(model);
  // An empty key or path leaves its option unset instead of passing on an empty value.
  if (!api_key.empty()) options->WithEnvVar("ANTHROPIC_API_KEY", api_key);
  if (!cli_path.empty()) options->WithCLIPath(cli_path);

  // One deadline covers both starting the query and receiving its messages. Both ways out below
  // call cancel.
  auto [ctx, cancel] = base::WithTimeout(parent, kAICallTimeout);
  auto query = claude::QueryOnce(ctx, prompt, options);
  if (!query) {
    cancel();
    return query.error();
  }
  std::string text;
  bool full = false;
  // The queue closes after the result, when the child's output ends or when the deadline
  // ends the query; whatever text came before counts.
  while (auto msg = (*query)->Messages()->Receive()) {
    auto* assistant = dynamic_cast<const claude::types::AssistantMessage*>(msg->get());
    // After the size limit is reached the loop still receives until the queue closes, but stores
    // nothing more.
    if (assistant == nullptr || full) continue;
    for (const auto& block : assistant->Content) {
      auto* tb = dynamic_cast<const claude::types::TextBlock*>(block.get());
      if (tb == nullptr) continue;
      // The limit counts bytes over all messages together. With 10 bytes left, a 25-byte block
      // adds its first 10. The subtraction can't wrap, because text never grows past the limit.
      if (text.size() + tb->Text.size() > kMaxAIAnswerBytes) {
        text.append(tb->Text, 0, kMaxAIAnswerBytes - text.size());
        full = true;
        // Leaves only the block loop; the flag is what makes later messages be skipped.
        break;
      }
      text += tb->Text;
    }
  }
  cancel();
  return trimSpace(text);
}

// Lists the areas numbered from 1 and then fixes the JSON shape of the answer. Confidence is shown
// as a whole percentage, so 0.85 appears as 85%, but the sample answer uses a fraction such as
// 0.8, the scale that applyEvaluation stores back.
std::string evaluationPrompt(const std::string& project_type, const std::vector<DetectedArea>& areas) {
  std::string p =
      "You are a project structure expert. Evaluate these detected project areas and identify:\n"
      "1. Areas that are too granular/nested (should be merged or removed)\n"
      "2. Areas that lack importance or have low value as distinct areas\n"
      "3. Recommended confidence adjustments\n"
      "4. Which areas should definitely be kept\n"
      "\n";
  p += fmt::format("Project Type: {}\n\nDetected Areas:\n", project_type);
  for (std::size_t i = 0; i < areas.size(); ++i) {
    const auto& a = areas[i];
    p += fmt::format("{}. Name: {}\n   Path: {}\n   Type: {}\n   Confidence: {:.0f}%\n   Description: {}\n\n", i + 1,
                     a.Name, a.RelativePath, a.SubdomainType, a.Confidence * 100, a.Description);
  }
  p += "Return a JSON object with:\n"
       "{\n"
       "  \"keep\": [\"area names to definitely keep\"],\n"
       "  \"remove\": [\"area names that are too granular or not distinct\"],\n"
       "  \"merge_suggestions\": {\"area1\": \"merge with area2\"},\n"
       "  \"confidence_adjustments\": {\"area_name\": 0.8},\n"
       "  \"notes\": \"brief analysis of the project structure\"\n"
       "}\n"
       "\n"
       "Be pragmatic: aim for 4-8 main areas unless the project is very large or complex.\n"
       "Return ONLY valid JSON, no additional text.";
  return p;
}

}  // namespace

// Filters, adjusts and then orders the areas, working on copies so the input stays as it was. An
// entry of the answer matches when it occurs inside an area's name, ignoring ASCII case: "api"
// matches the area "API Gateway", but "API Gateway" does not match an area called "API".
base::Result<std::vector<DetectedArea>> applyEvaluation(const std::string& answer,
                                                        const std::vector<DetectedArea>& areas) {
  auto decoded = base::json::DecodeText<EvaluationAnswer>(answer);
  // The error tells EvaluateDetectionQuality to warn and keep its original list.
  if (!decoded) return decoded.error();
  const EvaluationAnswer& a = *decoded;

  std::vector<DetectedArea> kept;
  for (const auto& area : areas) {
    const std::string name = lower(area.Name);
    bool drop = false;
    // Removal comes before the keep list is looked at, so an area matched by both is dropped.
    for (const auto& r : a.remove)
      if (name.find(lower(r)) != std::string::npos) drop = true;
    if (drop) continue;
    DetectedArea copy = area;
    // The map is walked in key order and a later match overwrites an earlier one: with "api" at
    // 0.6 and "gateway" at 0.9, "API Gateway" ends at 0.9.
    for (const auto& [key, value] : a.confidence_adjustments)
      if (name.find(lower(key)) != std::string::npos) copy.Confidence = value;
    kept.push_back(std::move(copy));
  }
  // Without a keep list, all areas that survived removal are returned in their original order.
  if (a.keep.empty()) return kept;

  std::vector<DetectedArea> ordered;
  // From here the answer decides the order: each entry takes the first surviving area it matches,
  // and survivors that no entry picks are left out.
  for (const auto& k : a.keep) {
    const std::string want = lower(k);
    for (const auto& area : kept) {
      if (lower(area.Name).find(want) != std::string::npos) {
        ordered.push_back(area);
        break;
      }
    }
  }
  // If no keep entry matched, the survivors are returned instead of an empty list. The result is
  // still empty when removal dropped every area.
  return ordered.empty() ? kept : ordered;
}

AIEvaluator::AIEvaluator(std::string api_key, std::string model, std::string readme, std::string project_type)
    : api_key_(std::move(api_key)),
      model_(std::move(model)),
      readme_content_(std::move(readme)),
      project_type_(std::move(project_type)) {}

// Each path returns a list, so a failed query or an undecodable answer shows up as a printed
// message and the unchanged areas, not as an error to the caller.
base::Result<std::vector<DetectedArea>> AIEvaluator::EvaluateDetectionQuality(
    const base::ContextPtr& ctx, const std::vector<DetectedArea>& areas) const {
  // Nothing to judge, so no query is spent.
  if (areas.empty()) return areas;
  auto answer = askOnce(ctx, evaluationPrompt(project_type_, areas), model_, api_key_, cli_path_);
  if (!answer) {
    fmt::print("⚠️  warning: failed to evaluate detections with AI: {}\n", answer.error().message());
    return areas;
  }
  // An empty answer is caught before decoding, so it keeps the areas without printing a parse
  // failure.
  if (answer->empty()) return areas;
  auto result = applyEvaluation(*answer, areas);
  if (!result) {
    fmt::print("failed to parse evaluation response: {}\n", result.error().message());
    return areas;
  }
  return result;
}

AIContextGenerator::AIContextGenerator(std::string api_key, std::string model, std::string readme,
                                       std::string project_type)
    : api_key_(std::move(api_key)),
      model_(std::move(model)),
      readme_content_(std::move(readme)),
      project_type_(std::move(project_type)) {}

// Has no fallback text to offer, so unlike the evaluator it passes failures to the caller. Project
// type, README and description are left out of the prompt when empty.
base::Result<std::string> AIContextGenerator::GenerateContextPrompt(const base::ContextPtr& ctx,
                                                                    const std::string& area_name,
                                                                    const std::string& area_type,
                                                                    const std::string& rel_path,
                                                                    const std::string& description) const {
  std::string p =
      "You are a code context generation expert. Generate a concise, actionable context prompt for a "
      "developer working on a specific project area.\n\nProject Information:\n";
  if (!project_type_.empty()) p += fmt::format("- Project Type: {}\n", project_type_);
  if (!readme_content_.empty()) {
    p += "- Project README Preview:\n";
    // A README of exactly the limit still goes in whole; a longer one is cut at that byte count
    // and marked with "...".
    if (readme_content_.size() > kReadmePreviewBytes) {
      p.append(readme_content_, 0, kReadmePreviewBytes);
      p += "...";
    } else {
      p += readme_content_;
    }
    p += "\n\n";
  }
  p += fmt::format("Area Information:\n- Area Name: {}\n- Area Type: {}\n- Relative Path: {}\n", area_name,
                   area_type, rel_path);
  if (!description.empty()) p += fmt::format("- Auto-Generated Description: {}\n", description);
  p += "\nRequirements:\n"
       "1. Generate a context prompt that a developer would use when working in this area\n"
       "2. The prompt should be specific to the project type and area\n"
       "3. Include best practices relevant to the technology stack\n"
       "4. Be concise (2-3 sentences max)\n"
       "5. Focus on actionable guidance\n"
       "6. Return ONLY the context prompt, no additional text or explanations\n"
       "\n"
       "Generate the context prompt now:";

  auto answer = askOnce(ctx, p, model_, api_key_, cli_path_);
  if (!answer) return base::Wrap(answer.error(), "failed to generate context");
  // Covers an answer of only white space, which askOnce has trimmed, and a query that the deadline
  // ended before any text came.
  if (answer->empty()) return base::Error("no response from Claude");
  return std::move(*answer);
}

std::unique_ptr<AIEvaluator> NewAIEvaluator(const std::string& api_key, const std::string& model,
                                            const std::string& readme, const std::string& project_type) {
  // The key is looked up once, here, so a later change to the environment does not affect an
  // evaluator that already exists.
  return std::make_unique<AIEvaluator>(keyOrEnv(api_key), model.empty() ? "haiku" : model, readme, project_type);
}

std::unique_ptr<AIContextGenerator> NewAIContextGenerator(const std::string& api_key, const std::string& model,
                                                          const std::string& readme,
                                                          const std::string& project_type) {
  // Uses the same key lookup and default model as NewAIEvaluator; a change to the default has to
  // be made in both.
  return std::make_unique<AIContextGenerator>(keyOrEnv(api_key), model.empty() ? "haiku" : model, readme,
                                              project_type);
}

}  // namespace rezaza::database::areas
